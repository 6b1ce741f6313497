// Event::QueueItem on a queue of 100,000 entries in one share, as the App
// handles it: a progress update (the share's group row refreshed in
// place), a file finishing (the rows marked for a rebuild, the share's
// finished test from its running sums), and the rebuild of the rows that
// follows a finish.

#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api/api_channels.hpp"
#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/queue.hpp"
#include "config/theme.hpp"
#include "time.hpp"

namespace {

namespace app = plumtrove::app;
namespace api = pt_node::api;

constexpr std::uint64_t kEntries = 100'000;

// An App with the full queue already loaded and its rows built. Members are destroyed in reverse
// order, so app goes first, while the clocks and the command receiver still exist.
struct Bench {
    pt_rt::ManualClock clock;
    std::shared_ptr<pt_log::ManualClock> wall = std::make_shared<pt_log::ManualClock>(
        pt_log::TimePoint(std::chrono::seconds(1'700'000'000)));
    api::CommandRx rx;
    std::unique_ptr<app::App> app;

    Bench() {
        auto [tx, r] = api::command_channel();
        // The receiving end is kept in the struct so that it lives as long as the App holding the
        // sender; nothing here reads from it.
        rx = std::move(r);
        // Both clipboard writers share this descriptor, so whatever they write is discarded and
        // does not reach the terminal running the benchmark.
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        plumtrove::clip::ClipManager clip(
            std::make_unique<plumtrove::clip::Osc52>(null_fd, plumtrove::clip::Wrap::None),
            std::make_unique<plumtrove::clip::Osc52>(null_fd, plumtrove::clip::Wrap::None));
        app = std::make_unique<app::App>(
            app::AppInit{.themes = plumtrove::theme::builtin(), .cmd_tx = std::move(tx)},
            app::AppEnv{.clock = clock, .wall = wall, .clip = std::move(clip)});
        app->me = app::Me{"me", "fp", api::PeerKey{}};
        std::vector<api::QueueEntry> entries;
        entries.reserve(kEntries);
        for (std::uint64_t id = 1; id <= kEntries; ++id)
            entries.push_back(entry(id, api::QueueState::Waiting{}, 0));
        app->handle_event(api::Event::Queue{std::move(entries)});
        // Builds the rows for the freshly loaded queue during setup, so that the first timed pass
        // does not pay for it.
        app->panels->queue.ensure_rows();
    }

    // Share id, name and sender are the same for every id, which puts all entries in one share.
    // The path and position follow from the id alone: id 1 is "img1.jpg" at position 0. An event
    // built with an existing id therefore describes the same file, with only its state and done
    // bytes changed.
    static api::QueueEntry entry(std::uint64_t id, api::QueueState st, std::uint64_t done) {
        api::QueueEntry e;
        e.id = id;
        e.share[0] = 1;
        e.share_name = "holiday photos";
        e.from_nick = "bob";
        e.path = {"2026", "img" + std::to_string(id) + ".jpg"};
        e.size = 1 << 20;
        e.done = done;
        e.position = id - 1;
        e.state = std::move(st);
        return e;
    }
};

void BM_QueueItemProgress(benchmark::State& state) {
    Bench b;
    // The entry was loaded as Waiting. Making it Active and refreshing the rows here keeps that
    // state change out of the loop, which then sends progress only.
    b.app->handle_event(api::Event::QueueItem{Bench::entry(1, api::QueueState::Active{}, 0)});
    b.app->panels->queue.ensure_rows();
    std::uint64_t done = 0;
    for (auto _ : state) {
        // Steps of 4,096 through 1,048,576 bytes: after 255 steps done is 1,044,480, and the next
        // step wraps to 0. It never equals the file's size, so no update looks like a completed
        // file.
        done = (done + 4096) % (1 << 20);
        b.app->handle_event(
            api::Event::QueueItem{Bench::entry(1, api::QueueState::Active{}, done)});
    }
    // The loop makes no ensure_rows call, so one look at the end covers all its updates. A dirty
    // mark means the in-place refresh was not taken and the figure measures something else.
    if (b.app->panels->queue.rows_dirty())
        state.SkipWithError("a progress update marked the rows for a rebuild");
}
BENCHMARK(BM_QueueItemProgress)->Unit(benchmark::kMicrosecond);

// Two events per iteration: the file finishes, then it is running again.
void BM_QueueItemDoneAndBack(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        // ensure_rows is not called in this loop, so the figure covers handling the two events and
        // leaves out the row rebuild, which BM_RowsRebuildAfterDone times.
        b.app->handle_event(
            api::Event::QueueItem{Bench::entry(1, api::QueueState::Done{"/dl/img1.jpg"}, 1 << 20)});
        b.app->handle_event(api::Event::QueueItem{Bench::entry(1, api::QueueState::Active{}, 0)});
    }
    // A rate divides the count by the elapsed time, and kInvert turns that into time per event: 2
    // events in 10 µs show as 5 µs.
    state.counters["events"] =
        benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueItemDoneAndBack)->Unit(benchmark::kMicrosecond);

void BM_RowsRebuildAfterDone(benchmark::State& state) {
    Bench b;
    bool finished = false;
    for (auto _ : state) {
        // The entry starts as Waiting, so the first pass sends Done and the next sends Waiting
        // again. Each pass is thus a real change of state, not a repeat of the last one.
        finished = !finished;
        b.app->handle_event(api::Event::QueueItem{
            finished ? Bench::entry(1, api::QueueState::Done{"/dl/img1.jpg"}, 1 << 20)
                     : Bench::entry(1, api::QueueState::Waiting{}, 0)});
        b.app->panels->queue.ensure_rows();
    }
}
BENCHMARK(BM_RowsRebuildAfterDone)->Unit(benchmark::kMillisecond);

}  // namespace
