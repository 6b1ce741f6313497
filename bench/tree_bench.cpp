// The file tree overlay at its limits: a share's file list of 100,000
// entries (100 folders of 10 folders of 100 files) opened, moved through,
// ticked into the cart, filtered and drawn at 200x60 through the terminal
// layer; and the share picker listing a local folder of 100,000 files,
// which it cuts at 5,000.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/api_channels.hpp"
#include "app/app.hpp"
#include "app/frame_layout.hpp"
#include "app/panels.hpp"
#include "app/tree.hpp"
#include "config/theme.hpp"
#include "screen/screen.hpp"
#include "terminal.hpp"
#include "time.hpp"

namespace {

namespace app = plumtrove::app;
namespace api = pt_node::api;
namespace tree = plumtrove::tree;
using pt_tui::Key;
using pt_tui::KeyCode;

struct NullSink final : pt_tui::Sink {
    pt_base::Status write(std::string_view) override { return {}; }
};

std::vector<api::ManifestRow> big_list() {
    std::vector<api::ManifestRow> rows;
    rows.reserve(100'000);
    std::uint32_t n = 0;
    for (int a = 0; a < 100; ++a)
        for (int b = 0; b < 10; ++b)
            for (int c = 0; c < 100; ++c, ++n)
                rows.push_back(
                    api::ManifestRow{{"Album " + std::to_string(a), "Disc " + std::to_string(b),
                                      "track " + std::to_string(c) + ".flac"},
                                     1'000'000u + n,
                                     n,
                                     n % 13 == 0});
    return rows;
}

struct Bench {
    pt_rt::ManualClock clock;
    api::CommandRx rx;
    std::unique_ptr<app::App> app;
    api::ShareId share{};
    NullSink sink;
    pt_tui::Size size{200, 60};
    pt_tui::Terminal term{sink, size, [this]() -> pt_base::Result<pt_tui::Size> { return size; }};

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
        api::RoomInfo info;
        info.id.bytes.fill(7);
        info.name = "friends";
        app->rooms[info.id] = info;
        app->switch_to(app->insert_window(
            app::Buffer{.name = "#friends", .kind = {app::BufferKind::Room{info.id}}}));
        share[0] = 1;
        api::ShareInfo s;
        s.id = share;
        s.room = info.id;
        s.from_nick = "bob";
        s.name = "Music";
        s.count = 100'000;
        app->panels->catalogue.list(s);
        app->panels->catalogue.set_manifest(share, plumtrove::panels::Manifest::make(big_list()));
        app->open_tree(share, std::nullopt);
        frame();  // sets the page size
    }
    tree::TreeView& view() {
        return *app->panels->overlay->as<plumtrove::panels::Overlay::Tree>()->view;
    }
    void frame() {
        auto st = term.draw([&](pt_tui::Frame& f) {
            app->before_frame();
            app->after_frame(plumtrove::screen::draw(*app, f));
        });
        benchmark::DoNotOptimize(st);
    }
};

void BM_TreeOpen(benchmark::State& state) {
    Bench b;
    for (auto _ : state)
        b.app->open_tree(b.share, std::nullopt);
    state.counters["nodes"] = static_cast<double>(b.view().tree.nodes.size());
}
BENCHMARK(BM_TreeOpen)->Unit(benchmark::kMillisecond);

// One key (or, for the pairs, two keys that undo each other) on the open
// tree; the cursor starts on the first folder.
void BM_TreeKey(benchmark::State& state) {
    static const struct {
        const char* name;
        Key first;
        std::optional<Key> second;
    } kKeys[] = {
        {"Down/Up", Key::of(KeyCode::Down), Key::of(KeyCode::Up)},
        {"PgDn/PgUp", Key::of(KeyCode::PageDown), Key::of(KeyCode::PageUp)},
        {"Space on the top folder (tick, untick)", Key::chr(U' '), Key::chr(U' ')},
        {"a/n (tick all, untick all)", Key::chr(U'a'), Key::chr(U'n')},
        {"i/i (invert twice)", Key::chr(U'i'), Key::chr(U'i')},
        {"n (nothing ticked)", Key::chr(U'n'), std::nullopt},
        {"Left/Right (collapse, expand)", Key::of(KeyCode::Left), Key::of(KeyCode::Right)},
    };
    const auto& k = kKeys[state.range(0)];
    state.SetLabel(k.name);
    Bench b;
    for (auto _ : state) {
        b.app->handle_key(k.first);
        if (k.second)
            b.app->handle_key(*k.second);
    }
    state.counters["cart"] = static_cast<double>(b.app->panels->cart.count);
    // The first key once more: the cart must hold the tree's ticks as they
    // are, in tree order, with their entries sorted beside them.
    b.app->handle_key(k.first);
    auto files = tree::selected_with_sizes(b.view().tree);
    const auto& cart = b.app->panels->cart;
    std::vector<std::uint32_t> sorted;
    for (const auto& f : files)
        sorted.push_back(f.first);
    std::sort(sorted.begin(), sorted.end());
    const bool same = files.empty()
                          ? cart.shares.empty()
                          : cart.shares.size() == 1 && cart.shares[0].files == files &&
                                cart.shares[0].entries == sorted && cart.count == files.size();
    if (!same)
        state.SkipWithError("the cart differs from the tree's ticks");
}
BENCHMARK(BM_TreeKey)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// The first filter character folds every name once.
void BM_TreeFirstFilterChar(benchmark::State& state) {
    Bench b;
    for (auto _ : state) {
        state.PauseTiming();
        b.view().tree.fold_cache.clear();
        b.view().tree.filter.clear();
        b.view().editing = true;
        state.ResumeTiming();
        b.app->handle_key(Key::chr(U'7'));
    }
    state.counters["rows"] = static_cast<double>(b.view().tree.visible.size());
}
BENCHMARK(BM_TreeFirstFilterChar)->Unit(benchmark::kMillisecond);

// A whole frame with the tree open: drawing, then the diff with nothing to
// send.
void BM_TreeFrame(benchmark::State& state) {
    Bench b;
    for (auto _ : state)
        b.frame();
}
BENCHMARK(BM_TreeFrame)->Unit(benchmark::kMicrosecond);

// The share picker listing a folder of 100,000 files (cut at 5,000), with
// the folder in the page cache.
void BM_PickerListing(benchmark::State& state) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("pt-bench-picker-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 100'000; ++i)
        std::ofstream(dir / ("file-" + std::to_string(i) + ".jpg"));
    (void)tree::local(dir);
    for (auto _ : state) {
        tree::Tree t = tree::local(dir);
        benchmark::DoNotOptimize(t.nodes.data());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PickerListing)->Unit(benchmark::kMillisecond);

}  // namespace
