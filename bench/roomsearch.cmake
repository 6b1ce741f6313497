pt_bench(NAME bench_roomsearch SOURCES roomsearch_bench.cpp DEPS pt_node_testing)
