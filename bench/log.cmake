pt_bench(NAME bench_log SOURCES log_bench.cpp DEPS pt_log)
