pt_bench(NAME bench_text SOURCES text_bench.cpp DEPS pt_text)
