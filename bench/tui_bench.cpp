// A full 200x60 frame of mixed text (ASCII, accents, CJK, emoji, styles)
// drawn into the cell buffer and diffed into escape sequences: the first
// frame (every cell written) and an unchanged frame (no cell written).

#include <benchmark/benchmark.h>

#include "terminal.hpp"

namespace {

struct NullSink final : pt_tui::Sink {
    std::size_t bytes = 0;
    pt_base::Status write(std::string_view b) override {
        bytes += b.size();
        return {};
    }
};

const char* const kLines[] = {
    "12:01 <alice> did you get the photos from saturday? the big folder is in the share now",
    "12:02 <bob> yes, caf\xc3\xa9 pictures are great \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd downloading "
    "the rest",
    "12:02 <\xe7\x8e\x8b\xe5\xb0\x8f\xe6\x98\x8e> "
    "\xe6\x88\x91\xe4\xb9\x9f\xe6\x83\xb3\xe8\xa6\x81\xe8\xbf\x99\xe4\xba\x9b\xe7\x85\xa7\xe7\x89"
    "\x87 thanks!",
    "12:03 * carol shared 1,204 files (38.2 GB) in Holiday 2026 \xe2\x86\x93 42% \xe2\x80\xa6",
};

void draw_frame(pt_tui::Frame& f) {
    auto& b = f.buffer();
    const pt_tui::Rect a = f.area();
    const pt_tui::Style base = pt_tui::Style{}
                                   .with_fg(pt_tui::Color::rgb(220, 220, 220))
                                   .with_bg(pt_tui::Color::rgb(20, 20, 30));
    const pt_tui::Style nick =
        pt_tui::Style{}.with_fg(pt_tui::colors::LightCyan).add_modifier(pt_tui::modifier::Bold);
    const pt_tui::Style dim = pt_tui::Style{}.with_fg(pt_tui::Color::indexed(244));
    b.set_style(a, base);
    for (std::uint16_t y = 0; y < a.height; ++y) {
        const char* line = kLines[y % 4];
        std::uint16_t x = b.set_stringn(0, y, std::string_view(line, 5), 5, dim);
        x = b.set_stringn(x, y, " ", 1, base);
        // The rest of the row, repeated to fill the width.
        while (x < a.width) {
            std::uint16_t nx = b.set_stringn(x, y, line + 6, a.width - x, (y & 1) ? nick : base);
            if (nx == x)
                break;
            x = nx;
        }
    }
    f.set_cursor(10, a.height - 1);
}

// The first frame after a clear (start-up, resize, Ctrl-L): every cell written.
void BM_FirstFrame(benchmark::State& state) {
    NullSink sink;
    const pt_tui::Size size{200, 60};
    pt_tui::Terminal term(sink, size, [&]() -> pt_base::Result<pt_tui::Size> { return size; });
    for (auto _ : state) {
        (void)term.clear();
        auto st = term.draw(draw_frame);
        benchmark::DoNotOptimize(st);
    }
    state.counters["bytes/frame"] =
        static_cast<double>(sink.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMicrosecond);

void BM_UnchangedFrame(benchmark::State& state) {
    NullSink sink;
    const pt_tui::Size size{200, 60};
    pt_tui::Terminal term(sink, size, [&]() -> pt_base::Result<pt_tui::Size> { return size; });
    (void)term.draw(draw_frame);
    sink.bytes = 0;
    for (auto _ : state) {
        auto st = term.draw(draw_frame);
        benchmark::DoNotOptimize(st);
    }
    state.counters["bytes/frame"] =
        static_cast<double>(sink.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UnchangedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Only filling the cell buffer, for comparison: the rest of a frame's time
// is the diff and the output.
void BM_DrawOnly(benchmark::State& state) {
    pt_tui::Buffer buf(pt_tui::Rect{0, 0, 200, 60});
    for (auto _ : state) {
        buf.reset();
        pt_tui::Frame f(buf);
        draw_frame(f);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_DrawOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
