pt_bench(NAME bench_tui SOURCES tui_bench.cpp DEPS pt_tui)
