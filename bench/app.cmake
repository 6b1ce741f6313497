# The client's application core, with the 200x60 frame of tui_bench.cpp
# linked in so that one run shows a keystroke's work beside a redraw.
pt_bench(NAME bench_app SOURCES app_bench.cpp tui_bench.cpp DEPS plumtrove_app)
