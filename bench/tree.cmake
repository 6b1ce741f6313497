# The file tree overlay on a 100,000-entry file list (opening, keys, the
# first filter character, a frame) and the share picker on a large folder.
pt_bench(NAME bench_tree SOURCES tree_bench.cpp DEPS plumtrove_screen)
