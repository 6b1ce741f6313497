pt_bench(NAME bench_store SOURCES store_bench.cpp DEPS pt_node)
