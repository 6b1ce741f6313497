pt_bench(NAME bench_server SOURCES server_bench.cpp DEPS pt_server_lib)
pt_bench(NAME bench_server_quic SOURCES server_quic_bench.cpp DEPS pt_server_testing)
