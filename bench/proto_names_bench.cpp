// Text cleaning over long inputs: a long chat line of mixed scripts and emoji,
// and long file names.
#include <benchmark/benchmark.h>

#include "names.hpp"

namespace {

// Times three text cleaners from pt_proto::names on long UTF-8 input. mixed_text repeats a fixed
// set of pieces up to a wanted size, and each benchmark builds its input before the loop and
// counts the real length of it, which can be a little over the size asked for.
std::string mixed_text(std::size_t bytes) {
    // Beyond plain words, the pieces hold an emoji with a skin tone, a family joined by zero-width
    // joiners, stacked combining marks, a zero-width space and a right-to-left override.
    const char* pieces[] = {"hello world, ",
                            "gr\u00FC\u00DFe ",
                            "\u043F\u0440\u0438\u0432\u0435\u0442 ",
                            "\u0928\u092E\u0938\u094D\u0924\u0947 ",
                            "\U0001F44D\U0001F3FD ",
                            "\U0001F468\u200D\U0001F469\u200D\U0001F467 ",
                            "e\u0301\u0301 ",
                            "\u200Bzero\u202Ewidth ",
                            "\u4F60\u597D "};
    std::string s;
    // Pieces are added whole, so no character is cut in half. One cycle is 110 bytes; asking for
    // 64 stops after the sixth piece, at 81.
    for (std::size_t i = 0; s.size() < bytes; ++i)
        s += pieces[i % std::size(pieces)];
    return s;
}

void BM_DisplaySafe(benchmark::State& state) {
    const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The second argument, 2^30, is about 1024 times the longest text used here.
        auto out = pt_proto::names::display_safe(text, 1u << 30);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DisplaySafe)->Arg(4 << 10)->Arg(1 << 20);

void BM_CleanText(benchmark::State& state) {
    const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto out = pt_proto::names::clean_text(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CleanText)->Arg(1 << 20);

void BM_SafeFilename(benchmark::State& state) {
    // The directory in front and the double extension add 16 bytes, so the smallest case is 97
    // bytes long.
    const std::string name =
        "some/dir/" + mixed_text(static_cast<std::size_t>(state.range(0))) + ".tar.gz";
    for (auto _ : state) {
        auto out = pt_proto::names::safe_filename(name);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}
BENCHMARK(BM_SafeFilename)->Arg(64)->Arg(4 << 10)->Arg(64 << 10);

}  // namespace
