pt_bench(NAME bench_node_io SOURCES node_io_bench.cpp DEPS pt_node)
