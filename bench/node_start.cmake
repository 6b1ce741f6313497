pt_bench(NAME bench_node_start SOURCES node_start_bench.cpp DEPS pt_node)
