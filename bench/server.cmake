pt_bench(NAME bench_server SOURCES server_bench.cpp DEPS pt_server_lib)
