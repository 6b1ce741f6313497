# The client's main screen drawn from App state, with the layer-only frames
# of tui_bench.cpp in the same binary as the anchor.
pt_bench(NAME bench_screen SOURCES screen_bench.cpp tui_bench.cpp DEPS plumtrove_screen)
