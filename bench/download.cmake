# net_bench.cpp first: its TCP and bare QUIC rows run before the download,
# which reports its ratio to that QUIC stream.
pt_bench(NAME bench_download SOURCES net_bench.cpp download_bench.cpp DEPS pt_node_testing pt_net)
