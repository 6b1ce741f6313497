pt_bench(NAME bench_proto_codec SOURCES proto_codec_bench.cpp DEPS pt_proto)
pt_bench(NAME bench_proto_names SOURCES proto_names_bench.cpp DEPS pt_proto pt_text)
