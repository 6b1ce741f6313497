pt_bench(NAME bench_room SOURCES room_bench.cpp DEPS pt_proto)
