// Share file lists at their limit: encode, decode (bounded reader plus
// validation) and validate of 100,000 entries, and download path planning
// over the same list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include "share.hpp"
#include "share_plan.hpp"

namespace {

using pt_proto::share::Manifest;
using pt_proto::share::ManifestEntry;

// A realistic tree: 100 top folders, 10 subfolders each, 100 files per
// subfolder, mixed case and some non-ASCII names, in path order.
Manifest big_list() {
    Manifest m;
    // The loops below make 100 × 10 × 100 = 100,000 entries, so this one reservation covers the
    // whole list and no push_back reallocates.
    m.entries.reserve(100'000);
    char buf[64];
    for (int a = 0; a < 100; ++a) {
        for (int b = 0; b < 10; ++b) {
            for (int c = 0; c < 100; ++c) {
                ManifestEntry e;
                std::snprintf(buf, sizeof buf, "Album %03d", a);
                e.path.emplace_back(buf);
                std::snprintf(buf, sizeof buf, "disc-%d", b);
                e.path.emplace_back(buf);
                // c stays below 100, so c % 100 equals c and the two-digit prefix is unique within
                // a subfolder. Multiples of 7, 0 included, get the non-ASCII suffix: c = 7 gives
                // "07 Track name 7 (Café live).flac".
                std::snprintf(buf, sizeof buf, "%02d Track name %d%s.flac", c % 100, c,
                              c % 7 == 0 ? " (Caf\u00e9 live)" : "");
                e.path.emplace_back(buf);
                e.size = 30'000'000ull + static_cast<std::uint64_t>(c);
                // One byte value fills the whole hash, so hashes repeat across files: a = 1, b =
                // 1, c = 0 gives 0, the same as a = b = c = 0.
                e.hash.fill(static_cast<std::uint8_t>(a ^ b ^ c));
                m.entries.push_back(std::move(e));
            }
        }
    }
    // path_less defines the list's order; the order in which the loops produce names is not relied
    // on.
    std::sort(m.entries.begin(), m.entries.end(), [](const auto& x, const auto& y) {
        return pt_proto::share::path_less(x.path, y.path);
    });
    return m;
}

// Built on the first call and then shared read-only by the benchmarks here. Each of them calls it
// before its timing loop, so generating and sorting the list is not part of a measured pass.
const Manifest& list() {
    static const Manifest m = big_list();
    return m;
}

void BM_ManifestEncode(benchmark::State& state) {
    const Manifest& m = list();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto b = m.encode();
        bytes = b->size();
        benchmark::DoNotOptimize(b);
    }
    // Every pass encodes the same list, so the size seen in the last pass times the iteration
    // count is the total.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["entries"] = static_cast<double>(m.entries.size());
}
BENCHMARK(BM_ManifestEncode)->Unit(benchmark::kMillisecond);

void BM_ManifestDecode(benchmark::State& state) {
    // Encoded once, ahead of the loop, so that only decoding is timed.
    const pt_proto::Bytes bytes = *list().encode();
    for (auto _ : state) {
        auto m = Manifest::decode(bytes);
        // SkipWithError marks the run as failed but does not leave the loop body; the rest of this
        // pass still runs.
        if (!m)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ManifestDecode)->Unit(benchmark::kMillisecond);

void BM_ManifestValidate(benchmark::State& state) {
    const Manifest& m = list();
    for (auto _ : state) {
        auto v = m.validate();
        if (!v)
            state.SkipWithError("validate failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.entries.size()));
}
BENCHMARK(BM_ManifestValidate)->Unit(benchmark::kMillisecond);

void BM_PlanDestinations(benchmark::State& state) {
    const Manifest& m = list();
    for (auto _ : state) {
        // Takes the entries directly, with no encoding or decoding in the timed part.
        // DoNotOptimize keeps the compiler from dropping the otherwise unused plan.
        auto plan = pt_proto::share::plan_destinations("My music collection", m.entries);
        benchmark::DoNotOptimize(plan);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m.entries.size()));
}
BENCHMARK(BM_PlanDestinations)->Unit(benchmark::kMillisecond);

}  // namespace
