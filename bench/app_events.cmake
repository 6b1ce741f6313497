# The client's handling of node events (a full snapshot, a room update),
# with the 200x60 frame of tui_bench.cpp linked in for comparison.
pt_bench(NAME bench_app_events SOURCES app_events_bench.cpp tui_bench.cpp DEPS plumtrove_app)
