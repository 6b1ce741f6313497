pt_bench(NAME bench_serve SOURCES serve_bench.cpp DEPS pt_node)
