pt_bench(NAME bench_room_sync SOURCES room_sync_bench.cpp DEPS pt_node_testing)
