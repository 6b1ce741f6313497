pt_bench(NAME bench_conn SOURCES conn_bench.cpp DEPS pt_node_testing)
