pt_bench(NAME bench_shares SOURCES shares_bench.cpp DEPS pt_node)
