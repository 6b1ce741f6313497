// What one keystroke or one event costs the application core with a full
// window: the find bar's recompute over 2000 mixed-text lines (every edit of
// the search text; the first search after opening also folds every line)
// and push at the 2000-line cap (every line that arrives), also with the
// find bar open on that window, where dropping the oldest line searches
// again. The 200x60 frame of tui_bench.cpp runs in the same binary
// for comparison; together they should stay well under 5 ms a keystroke.

#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api/api_channels.hpp"
#include "app/app.hpp"
#include "app/panels.hpp"
#include "config/theme.hpp"
#include "time.hpp"

namespace {

namespace app = plumtrove::app;
namespace api = pt_node::api;

const char* const kTexts[] = {
    "did you get the photos from saturday? the big folder is in the share now",
    "yes, caf\xc3\xa9 pictures are great \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd downloading the rest",
    "\xe6\x88\x91\xe4\xb9\x9f\xe6\x83\xb3\xe8\xa6\x81\xe8\xbf\x99\xe4\xba\x9b\xe7\x85\xa7\xe7\x89"
    "\x87 thanks!",
    "carol shared 1,204 files (38.2 GB) in Holiday 2026 \xe2\x86\x93 42% \xe2\x80\xa6",
};
const char* const kNicks[] = {"alice", "bob", "\xe7\x8e\x8b\xe5\xb0\x8f\xe6\x98\x8e", "carol"};

struct Bench {
    pt_rt::ManualClock clock;
    api::CommandRx rx;
    std::unique_ptr<app::App> app;
    std::size_t room = 0;

    Bench() {
        auto [tx, r] = api::command_channel();
        rx = std::move(r);
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        plumtrove::clip::ClipManager clip(
            std::make_unique<plumtrove::clip::Osc52>(null_fd, plumtrove::clip::Wrap::None),
            std::make_unique<plumtrove::clip::Osc52>(null_fd, plumtrove::clip::Wrap::None));
        app = std::make_unique<app::App>(
            app::AppInit{.themes = plumtrove::theme::builtin(), .cmd_tx = std::move(tx)},
            app::AppEnv{.clock = clock, .clip = std::move(clip)});
        api::RoomId id;
        id.bytes.fill(7);
        room = app->insert_window(
            app::Buffer{.name = "#friends", .kind = {app::BufferKind::Room{id}}});
        for (std::size_t i = 0; i < app::Buffer::kMaxLines; ++i)
            push_one(i);
        app->switch_to(room);
    }

    void push_one(std::size_t i) {
        if (i % 5 == 4)
            app->push(room, {app::LineKind::Notice{app::NoticeLevel::Info, kTexts[i % 4]}},
                      app::Activity::Low);
        else
            app->push(room,
                      {app::LineKind::Chat{false, false, i % 12, kNicks[i % 4], kTexts[i % 4]}},
                      app::Activity::Medium);
    }
};

// One edit of the search text: the whole window is searched again.
void BM_FindRecompute(benchmark::State& state, const char* query) {
    Bench b;
    b.app->open_find(query);
    for (auto _ : state) {
        b.app->recompute_find();
        benchmark::DoNotOptimize(b.app->find->matches.data());
    }
    state.counters["matches"] = static_cast<double>(b.app->find->matches.size());
}
BENCHMARK_CAPTURE(BM_FindRecompute, ascii, "photos")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FindRecompute, accented, "cafe")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FindRecompute, cjk, "\xe7\x85\xa7\xe7\x89\x87")->Unit(benchmark::kMicrosecond);

// The first search after the bar opens: every line is folded once.
void BM_FindFirstSearch(benchmark::State& state) {
    Bench b;
    b.app->open_find("photos");
    for (auto _ : state) {
        b.app->find->folded.clear();
        b.app->recompute_find();
        benchmark::DoNotOptimize(b.app->find->matches.data());
    }
}
BENCHMARK(BM_FindFirstSearch)->Unit(benchmark::kMicrosecond);

// One arriving line in a full window: the oldest is dropped.
void BM_PushAtCap(benchmark::State& state) {
    Bench b;
    std::size_t i = 0;
    for (auto _ : state)
        b.push_one(i++);
}
BENCHMARK(BM_PushAtCap)->Unit(benchmark::kMicrosecond);

// The same with the find bar open on the window.
void BM_PushAtCapWithFind(benchmark::State& state) {
    Bench b;
    b.app->open_find("photos");
    std::size_t i = 0;
    for (auto _ : state)
        b.push_one(i++);
}
BENCHMARK(BM_PushAtCapWithFind)->Unit(benchmark::kMicrosecond);

}  // namespace
