// Searching a room's file index: Query::matches over a million folded names,
// and fold() itself over ASCII and non-ASCII names.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "search.hpp"

namespace {

using pt_proto::search::fold;

// Times query matching over a million generated file entries, and also folding and parsing by
// themselves. index() builds the entries once with folded text and folder, so the match loops
// don't pay for folding. Both match benchmarks scan that same list in full on each iteration,
// which makes their times comparable.
struct Candidate {
    std::string text;
    std::string folder;
    std::string ext;
    std::uint64_t size;
};

// Built on the first call and kept until exit. Callers fetch it before their loops, so the build
// is not timed.
const std::vector<Candidate>& index() {
    static const std::vector<Candidate> idx = [] {
        std::vector<Candidate> v;
        v.reserve(1'000'000);
        const char* words[] = {"holiday", "report",    "Final",  "draft", "Photos",
                               "music",   "Caf\u00e9", "budget", "notes", "scan"};
        const char* exts[] = {"jpg", "pdf", "flac", "txt", "docx", "mkv"};
        char buf[128];
        for (int i = 0; i < 1'000'000; ++i) {
            // For i = 123 this gives "draft 26/Final_report-123", with extension txt and size
            // 123000. The running number keeps each name unique.
            std::snprintf(buf, sizeof buf, "%s %d/%s_%s-%d", words[i % 10], i % 97,
                          words[(i / 10) % 10], words[(i / 100) % 10], i);
            // The folder is the part before the slash, while the text holds the whole path. The
            // extension is stored apart and is not in the text.
            std::string folder = fold(std::string(buf).substr(0, std::string(buf).find('/')));
            std::string text = fold(buf);
            v.push_back({std::move(text), std::move(folder), exts[i % 6],
                         static_cast<std::uint64_t>(i) * 1000});
        }
        return v;
    }();
    return idx;
}

void BM_QueryMatches(benchmark::State& state) {
    const auto& idx = index();
    // Sizes run from 0 to 999,999,000 in steps of 1000, so both size bounds fall inside the data,
    // and the listed extensions are three of the six in use.
    const auto q =
        pt_proto::search::parse("report -draft ext:pdf,docx,flac size:1k..900mb in:holiday");
    std::size_t hits = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter shows the hits of one scan whatever the number of
        // iterations.
        hits = 0;
        for (const Candidate& c : idx)
            hits += q->matches(c.text, c.folder, c.ext, c.size) ? 1 : 0;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * idx.size()));
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_QueryMatches)->Unit(benchmark::kMillisecond);

// A single word without filters, to set beside the mixed query above. The word is one of the ten
// that the names are made from.
void BM_QueryMatchesWord(benchmark::State& state) {
    const auto& idx = index();
    const auto q = pt_proto::search::parse("budget");
    for (auto _ : state) {
        std::size_t hits = 0;
        for (const Candidate& c : idx)
            hits += q->matches(c.text, c.folder, c.ext, c.size) ? 1 : 0;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * idx.size()));
}
BENCHMARK(BM_QueryMatchesWord)->Unit(benchmark::kMillisecond);

void BM_FoldAscii(benchmark::State& state) {
    const std::string name = "Holiday Photos 2024/IMG_2041-Final (edited).JPG";
    for (auto _ : state) {
        auto f = fold(name);
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}
BENCHMARK(BM_FoldAscii);

void BM_FoldUnicode(benchmark::State& state) {
    // Mixes accented letters, a long dash, a sharp s and the word "File" in full-width letters.
    const std::string name =
        "Cr\u00e8me Br\u00fbl\u00e9e \u2014 Stra\u00dfe/\uff26\uff49\uff4c\uff45.pdf";
    for (auto _ : state) {
        auto f = fold(name);
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * name.size()));
}
BENCHMARK(BM_FoldUnicode);

// Covers a plain word, an excluded one, a quoted phrase and two filters in one query. Only the
// time per parse is reported.
void BM_Parse(benchmark::State& state) {
    for (auto _ : state) {
        auto q = pt_proto::search::parse("holiday -draft \"two words\" type:photos size:>2MB");
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_Parse);

}  // namespace
