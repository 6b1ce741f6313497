pt_bench(NAME bench_paths SOURCES paths_bench.cpp DEPS pt_net)
