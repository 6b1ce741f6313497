pt_bench(NAME bench_transfer SOURCES transfer_bench.cpp DEPS pt_node)
