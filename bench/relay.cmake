pt_bench(NAME bench_relay SOURCES relay_bench.cpp DEPS pt_net)
