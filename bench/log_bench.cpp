// Logging costs: an event the filter refuses (the price every disabled debug
// line pays), the filter's own answer without the call-site cache, and
// admitted events through the JSON formatter into a background writer that
// appends to a daily file. "dropped" counts lines the full queue refused.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "dispatch.hpp"

namespace {

std::shared_ptr<pt_log::BackgroundWriter> g_writer;

// The file benchmarks write some hundreds of MB: the folder goes when the
// program ends, once the writer has written what it still held (the
// installed dispatch keeps the writer, so its file may stay open until
// exit; the space is freed then).
struct BenchDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("pt_log_bench_" + std::to_string(::getpid()));
    BenchDir() { std::filesystem::create_directories(path); }
    ~BenchDir() {
        if (g_writer)
            g_writer->flush(std::chrono::seconds(30));
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void set_up_once() {
    static BenchDir bench_dir;
    static bool done = [] {
        const auto& dir = bench_dir.path;
        auto out = pt_log::DailyFileOutput::open(dir, "bench", 7, pt_log::system_clock());
        if (!out)
            std::abort();
        g_writer = std::make_shared<pt_log::BackgroundWriter>(std::move(*out));
        std::vector<pt_log::Sink> sinks;
        sinks.push_back({.format = pt_log::Format::Json, .only_target = "", .writer = g_writer});
        auto d = std::make_shared<pt_log::Dispatch>(
            *pt_log::Filter::parse("error,pt_node=info,pt_proto=info,plumtrove=info,audit=trace"),
            std::move(sinks));
        return pt_log::install(d);
    }();
    (void)done;
}

void BM_RefusedEvent(benchmark::State& state) {
    set_up_once();
    std::uint64_t n = 0;
    for (auto _ : state) {
        PT_DEBUG("pt_node::core", "dial attempt", {"n", n});
        ++n;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RefusedEvent);
BENCHMARK(BM_RefusedEvent)->Threads(4);

void BM_FilterWithoutCache(benchmark::State& state) {
    set_up_once();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pt_log::enabled(pt_log::Level::Debug, "pt_node::core::dial"));
    }
}
BENCHMARK(BM_FilterWithoutCache);

void BM_JsonEventToFile(benchmark::State& state) {
    set_up_once();
    const std::uint64_t dropped_before = g_writer->dropped();
    std::uint64_t n = 0;
    for (auto _ : state) {
        PT_INFO("pt_node::core", "connection established", {"peer", "3f9a1c2e"}, {"member", true},
                {"n", n});
        ++n;
    }
    // What the writer thread has not written yet still counts.
    g_writer->flush(std::chrono::seconds(30));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    const auto dropped = static_cast<double>(g_writer->dropped() - dropped_before);
    state.counters["dropped"] = dropped;
    // Lines that reached the file, per second of the run.
    state.counters["written"] = benchmark::Counter(
        static_cast<double>(state.iterations()) - dropped, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JsonEventToFile);
BENCHMARK(BM_JsonEventToFile)->Threads(4);

}  // namespace

namespace {

// The formatting share of an admitted event, without queue or thread.
void BM_JsonFormatOnly(benchmark::State& state) {
    const pt_log::Field fields[] = {{"peer", "3f9a1c2e"}, {"member", true}, {"n", 12345u}};
    std::string line;
    for (auto _ : state) {
        line.clear();
        pt_log::format_event(line, pt_log::Format::Json,
                             pt_log::Event{.time = std::chrono::system_clock::now(),
                                           .level = pt_log::Level::Info,
                                           .target = "pt_node::core",
                                           .message = "connection established",
                                           .fields = fields});
        benchmark::DoNotOptimize(line.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_JsonFormatOnly);

}  // namespace
