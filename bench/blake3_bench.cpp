// Single-threaded BLAKE3 throughput over 1 MiB and 1 GiB buffers;
// scripts/run-benchmarks.sh prints b3sum's figures for the same sizes.
#include <benchmark/benchmark.h>

#include <vector>

#include "blake3.hpp"

namespace {

void BM_Blake3Hash(benchmark::State& state) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31);
    for (auto _ : state) {
        auto h = pt_hash::hash(data);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3Hash)->Arg(1 << 20)->Arg(1 << 30)->Unit(benchmark::kMillisecond);

}  // namespace
