# The client's handling of download-queue events on a queue of 100,000
# entries in one share.
pt_bench(NAME bench_queue_events SOURCES queue_events_bench.cpp DEPS plumtrove_app)
