// The Unicode layer over long texts: the cost under every display_safe,
// file-name and width call. Mixed text is Latin with accents, CJK, emoji
// sequences and combining marks; ASCII shows the fast paths.
#include <benchmark/benchmark.h>

#include <string>

#include "text.hpp"

namespace {

std::string make_text(bool ascii, std::size_t bytes) {
    const std::string piece =
        ascii ? std::string("The quick brown fox jumps over the lazy dog. ")
              : pt_text::to_utf8(
                    U"Cr\u00E8me br\u00FBl\u00E9e \u4E2D\u6587 \U0001F468\u200D\U0001F469\u200D"
                    U"\U0001F467 \U0001F44D\U0001F3FD e\u0301\u0302 \U0001F1E9\U0001F1EA "
                    U"\u2764\uFE0F ");
    std::string s;
    while (s.size() < bytes)
        s += piece;
    return s;
}

void run(benchmark::State& state, auto fn) {
    const std::string text = make_text(state.range(0) == 0, 1 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Validate(benchmark::State& s) {
    run(s, [](const std::string& t) { return pt_text::is_valid_utf8(t); });
}
void BM_Graphemes(benchmark::State& s) {
    run(s, [](const std::string& t) { return pt_text::count_graphemes(t); });
}
void BM_Width(benchmark::State& s) {
    run(s, [](const std::string& t) { return pt_text::width(t); });
}
void BM_Nfc(benchmark::State& s) {
    run(s, [](const std::string& t) { return pt_text::nfc(t); });
}
void BM_Nfkd(benchmark::State& s) {
    run(s, [](const std::string& t) { return pt_text::nfkd(t); });
}
void BM_ToLower(benchmark::State& s) {
    run(s, [](const std::string& t) { return pt_text::to_lower(t); });
}

// Argument 0: ASCII, 1: mixed scripts and emoji.
BENCHMARK(BM_Validate)->Arg(0)->Arg(1);
BENCHMARK(BM_Graphemes)->Arg(0)->Arg(1);
BENCHMARK(BM_Width)->Arg(0)->Arg(1);
BENCHMARK(BM_Nfc)->Arg(0)->Arg(1);
BENCHMARK(BM_Nfkd)->Arg(0)->Arg(1);
BENCHMARK(BM_ToLower)->Arg(0)->Arg(1);

}  // namespace
