# The client's start: its first frames in a pseudo-terminal.
pt_bench(NAME bench_client SOURCES client_start_bench.cpp DEPS)
target_compile_definitions(bench_client PRIVATE PT_CLIENT_EXE="$<TARGET_FILE:plumtrove>")
add_dependencies(bench_client plumtrove)
