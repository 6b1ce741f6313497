// Downloads without the network: the resume scan of a complete part file
// (what every attempt of a download does first) next to computing the same
// file's outboard on one thread, on PT_BENCH_MIB MiB (1024 by default) in the
// page cache. Goal: the scan within 1.25x of the outboard. The row
// MissingRangesComplete reports that ratio as `x_outboard`, measured
// interleaved with the outboard so both see the same cache and clock.
//
// (The loopback download rows join this file with the download engine.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "outboard.hpp"
#include "transfer/resume.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t bench_bytes() {
    const char* mib = std::getenv("PT_BENCH_MIB");
    return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

// A complete part file and its sidecar, written once and read once so both
// sit in the page cache.
struct PartFile {
    fs::path dir, part, sidecar;
    std::uint64_t size;
    pt_hash::Hash root{};
    int fd = -1;

    PartFile() : size(bench_bytes()) {
        dir = fs::temp_directory_path() / ("pt_transfer_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        part = dir / "k.part";
        sidecar = dir / "k.ptobd";
        int w = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::uint8_t> buf(1 << 20);
        std::mt19937_64 rng(42);
        for (std::uint64_t done = 0; done < size; done += buf.size()) {
            for (std::size_t i = 0; i < buf.size(); i += 8) {
                std::uint64_t x = rng();
                std::memcpy(buf.data() + i, &x, 8);
            }
            std::size_t n = std::min<std::uint64_t>(buf.size(), size - done);
            if (::write(w, buf.data(), n) != static_cast<ssize_t>(n))
                std::abort();
        }
        ::close(w);
        fd = ::open(part.c_str(), O_RDONLY);
        auto ob = pt_hash::compute_outboard(fd, {.threads = 0});
        if (!ob)
            std::abort();
        root = ob->root;
        int s = ::open(sidecar.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(s, ob->pairs.data(), ob->pairs.size()) !=
            static_cast<ssize_t>(ob->pairs.size()))
            std::abort();
        ::close(s);
    }
    ~PartFile() {
        ::close(fd);
        fs::remove_all(dir);
    }
};

PartFile& file() {
    static PartFile f;
    return f;
}

// The node's own call, as a download makes it: on the blocking pool, awaited.
pt_base::Result<pt_hash::ChunkRanges> scan(PartFile& f) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(
        io, pt_node::transfer::missing_ranges(f.part, f.sidecar, f.size, f.root),
        boost::asio::use_future);
    io.run();
    return fut.get();
}

double outboard_secs(PartFile& f) {
    auto t0 = Clock::now();
    auto r = pt_hash::compute_outboard(f.fd, {.threads = 1});
    benchmark::DoNotOptimize(r);
    if (!r)
        std::abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_MissingRangesComplete(benchmark::State& state) {
    auto& f = file();
    double scan_total = 0, outboard_total = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = scan(f);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!r || !r->empty()) {
            state.SkipWithError(r ? "the complete part file did not verify"
                                  : r.error().full().c_str());
            break;
        }
        state.SetIterationTime(secs);
        scan_total += secs;
        outboard_total += outboard_secs(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
    if (outboard_total > 0)
        state.counters["x_outboard"] = scan_total / outboard_total;
}
BENCHMARK(BM_MissingRangesComplete)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_OutboardSingleThread(benchmark::State& state) {
    auto& f = file();
    for (auto _ : state)
        state.SetIterationTime(outboard_secs(f));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_OutboardSingleThread)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
