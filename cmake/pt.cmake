# Helpers shared by every library's CMakeLists.txt.

# pt_library(NAME <target> SOURCES ... [DEPS ...])
# A static library; callers include its headers by file name ("error.hpp"),
# since each library's src folder is on their include path.
function(pt_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(A_DEPS)
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  endif()
endfunction()

# pt_test(NAME <target> SOURCES ... [DEPS ...] [PROPERTIES <ctest property> <value> ...])
# A GoogleTest binary registered with CTest. Tests find the public test
# vectors through PT_VECTORS_DIR and their fixtures through PT_TESTDATA_DIR.
function(pt_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE
    PT_VECTORS_DIR="${PT_VECTORS_DIR}"
    PT_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/testdata"
    PT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${A_PROPERTIES})
endfunction()
