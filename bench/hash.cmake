pt_bench(NAME bench_blake3 SOURCES blake3_bench.cpp DEPS pt_hash)
pt_bench(NAME bench_hashstream SOURCES hashstream_bench.cpp DEPS pt_hash)
