# pt-server as a process under connection attacks; see dir_attack_bench.cpp.
pt_bench(NAME bench_dir_attack SOURCES dir_attack_bench.cpp DEPS pt_server_testing)
target_include_directories(bench_dir_attack PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
target_compile_definitions(bench_dir_attack PRIVATE PT_SERVER_EXE="$<TARGET_FILE:pt-server>")
add_dependencies(bench_dir_attack pt-server)
