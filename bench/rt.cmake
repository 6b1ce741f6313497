pt_bench(NAME bench_rt SOURCES rt_bench.cpp DEPS pt_rt)
