pt_bench(NAME bench_net SOURCES net_bench.cpp DEPS pt_net)
