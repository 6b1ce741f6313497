pt_bench(NAME bench_proto_share SOURCES proto_share_bench.cpp DEPS pt_proto)
pt_bench(NAME bench_proto_search SOURCES proto_search_bench.cpp DEPS pt_proto)
