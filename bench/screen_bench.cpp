// The main screen drawn from App state at 200x60: a room of 2,000 mixed
// lines (the texts of tui_bench.cpp and long wrapped ones), 12 windows with
// activity, 40 members, a full status bar and the cart line. Measured: a
// new line then redraw and diff, an unchanged redraw, the first frame after
// a clear, and the same with a 100,000-entry queue behind the status bar.
// The layer-only frames of tui_bench.cpp run in the same binary.

#include <fcntl.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api/api_channels.hpp"
#include "app/app.hpp"
#include "app/frame_layout.hpp"
#include "app/panels.hpp"
#include "app/queue.hpp"
#include "config/theme.hpp"
#include "screen/screen.hpp"
#include "terminal.hpp"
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

// Counts what the terminal writes and reports success, so the frames are measured without the cost
// of a real device.
struct NullSink final : pt_tui::Sink {
    std::size_t bytes = 0;
    pt_base::Status write(std::string_view b) override {
        bytes += b.size();
        return {};
    }
};

// Declaration order matters: term is built from sink and size, so both must come before it. Its
// callback captures this, so a Bench has to stay where it was constructed.
struct Bench {
    pt_rt::ManualClock clock;
    // A hand-driven clock with a fixed start keeps the time of day the same from run to run.
    std::shared_ptr<pt_log::ManualClock> wall = std::make_shared<pt_log::ManualClock>(
        pt_log::TimePoint(std::chrono::seconds(1'700'000'000)));
    // Keeps the receiving end of the command channel for as long as the app holds the sending end;
    // nothing here reads from it.
    api::CommandRx rx;
    std::unique_ptr<app::App> app;
    std::size_t room = 0;
    std::size_t pushed = 0;
    NullSink sink;
    pt_tui::Size size{200, 60};
    // The size callback returns the same 200x60 each time, so no frame is drawn for a changed
    // size.
    pt_tui::Terminal term{sink, size, [this]() -> pt_base::Result<pt_tui::Size> { return size; }};

    explicit Bench(std::size_t queue_entries) {
        auto [tx, r] = api::command_channel();
        rx = std::move(r);
        // Both clipboard writers get this descriptor, so whatever they emit is discarded and stays
        // out of the sink's byte count.
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        plumtrove::clip::ClipManager clip(
            std::make_unique<plumtrove::clip::Osc52>(null_fd, plumtrove::clip::Wrap::None),
            std::make_unique<plumtrove::clip::Osc52>(null_fd, plumtrove::clip::Wrap::None));
        app = std::make_unique<app::App>(
            app::AppInit{.themes = plumtrove::theme::builtin(), .cmd_tx = std::move(tx)},
            app::AppEnv{.clock = clock, .wall = wall, .clip = std::move(clip)});
        app->me = app::Me{"me", "fp", api::PeerKey{}};

        api::RoomInfo info;
        info.id.bytes.fill(7);
        info.name = "friends";
        info.topic = "photos from saturday";
        // Every fifth member is offline, which leaves 32 of 40 online. Member 0 is the user's own
        // entry and falls among the offline ones, since 0 % 5 is 0.
        for (std::uint8_t i = 0; i < 40; ++i) {
            api::PeerInfo p;
            p.id.bytes[0] = i;
            p.nick = std::string(kNicks[i % 4]) + std::to_string(i);
            p.tag = "t" + std::to_string(i);
            p.color = i;
            p.online = i % 5 != 0;
            p.path = static_cast<std::uint8_t>(i % 3);
            p.me = i == 0;
            info.members.push_back(p);
        }
        app->rooms[info.id] = info;
        // The returned index is kept because push_one addresses the window by it.
        room = app->insert_window(
            app::Buffer{.name = "#friends", .kind = {app::BufferKind::Room{info.id}}});
        // Room ids are filled with 20 to 28, apart from the 7 of the main room, so no two windows
        // share a room. Activity cycles through four levels and unread grows by three: window 5
        // gets activity 1 and 15 unread.
        for (int w = 0; w < 9; ++w) {
            api::RoomId other;
            other.bytes.fill(static_cast<std::uint8_t>(20 + w));
            const auto i = app->insert_window(app::Buffer{.name = "#room" + std::to_string(w),
                                                          .kind = {app::BufferKind::Room{other}}});
            app->buffers[i].activity = static_cast<app::Activity>(w % 4);
            app->buffers[i].unread = static_cast<std::uint32_t>(w * 3);
        }
        app->switch_to(room);
        // Gives the room its maximum number of lines up front, so the measured pushes meet a full
        // buffer and not a growing one.
        for (std::size_t i = 0; i < app::Buffer::kMaxLines; ++i)
            push_one();

        // The totals below are set by hand and have to agree with this share: one file of 1,000
        // bytes.
        app->panels->cart.shares.push_back(plumtrove::cart::CartShare{
            .name = "music", .nick = "bob", .files = {{1, 1000}}, .entries = {1}});
        app->panels->cart.count = 1;
        app->panels->cart.bytes = 1000;
        app->panels->down_bps = 1'000'000;
        app->panels->up_bps = 200'000;
        app->relay.relay_only_active = true;

        plumtrove::queue::QueueMap q;
        // With an argument of 0 the loop does not run and an empty map goes in. With 100,000,
        // every tenth entry is active at rate 1000 and the rest wait at 0, giving 10,000 active
        // ones.
        for (std::uint64_t id = 1; id <= queue_entries; ++id) {
            api::QueueEntry e;
            e.id = id;
            // Spreads the entries over 50 share ids, although they all carry the same share name.
            e.share[0] = static_cast<std::uint8_t>(id % 50);
            e.share_name = "share";
            e.from_nick = "bob";
            e.path = {"folder", "file" + std::to_string(id)};
            e.size = 1 << 20;
            e.position = id;
            e.state = id % 10 == 0 ? api::QueueState{api::QueueState::Active{}}
                                   : api::QueueState{api::QueueState::Waiting{}};
            e.rate = id % 10 == 0 ? 1000 : 0;
            q.emplace(id, std::move(e));
        }
        app->panels->queue.replace(std::move(q));
    }

    void push_one() {
        const std::size_t i = pushed++;
        std::string text = kTexts[i % 4];
        if (i % 7 == 3)
            text = text + " " + text + " " + text + " " + text;  // wraps over two or three rows
        app->push(room,
                  {app::LineKind::Chat{false, i % 11 == 0, i, kNicks[i % 4], std::move(text)}},
                  app::Activity::Medium);
    }

    // Draws one frame in the order the app needs: before_frame, then the draw, whose result goes
    // to after_frame. All of it happens inside the terminal's draw call and is therefore timed
    // with the diff.
    void frame() {
        auto st = term.draw([&](pt_tui::Frame& f) {
            app->before_frame();
            app->after_frame(plumtrove::screen::draw(*app, f));
        });
        benchmark::DoNotOptimize(st);
    }
};

// before is the sink's count when measuring started, so bytes from earlier frames are left out of
// the average.
void report(benchmark::State& state, const Bench& b, std::size_t before) {
    state.counters["bytes/frame"] =
        static_cast<double>(b.sink.bytes - before) / static_cast<double>(state.iterations());
}

void BM_ScreenNewLine(benchmark::State& state) {
    Bench b(static_cast<std::size_t>(state.range(0)));
    // The first frame paints the whole screen. Drawing it before the loop leaves only the
    // differences to be measured.
    b.frame();
    const std::size_t before = b.sink.bytes;
    for (auto _ : state) {
        b.push_one();
        b.frame();
    }
    report(state, b, before);
}
// The argument is the number of queue entries, so the two rows show what a long queue adds to a
// frame.
BENCHMARK(BM_ScreenNewLine)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_ScreenUnchanged(benchmark::State& state) {
    Bench b(static_cast<std::size_t>(state.range(0)));
    b.frame();
    const std::size_t before = b.sink.bytes;
    // Nothing is pushed between frames, so this is the cost of drawing and comparing a screen
    // whose content stays the same.
    for (auto _ : state)
        b.frame();
    report(state, b, before);
}
BENCHMARK(BM_ScreenUnchanged)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Needs no frame before the loop, because the clear in each iteration makes the next frame a full
// repaint. The clear is inside the timed part.
void BM_ScreenFirstFrame(benchmark::State& state) {
    Bench b(static_cast<std::size_t>(state.range(0)));
    const std::size_t before = b.sink.bytes;
    for (auto _ : state) {
        (void)b.term.clear();
        b.frame();
    }
    report(state, b, before);
}
BENCHMARK(BM_ScreenFirstFrame)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
