// Serving an unhashed file: what the first fetch of it waits for before Go
// is the node's hash_file (open with the checks, outboard on the blocking
// pool, awaited), on PT_BENCH_MIB MiB (1024 by default) in the page cache.
// Beside it, in the same run: compute_outboard with the same threads (one
// per processor) and b3sum with all cores. Goal: hash_file within 1.2x of
// b3sum; the rows report `x_outboard` and `x_b3sum`, each measured
// interleaved so both sides see the same cache and clock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "outboard.hpp"
#include "transfer/single_flight.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t bench_bytes() {
    const char* mib = std::getenv("PT_BENCH_MIB");
    return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

struct SharedFile {
    fs::path dir, path;
    std::uint64_t size;

    SharedFile() : size(bench_bytes()) {
        dir = fs::temp_directory_path() / ("pt_serve_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        path = dir / "shared.bin";
        int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::uint8_t> buf(1 << 20);
        std::mt19937_64 rng(7);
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
    }
    ~SharedFile() { fs::remove_all(dir); }
};

SharedFile& file() {
    static SharedFile f;
    return f;
}

double hash_file_secs(SharedFile& f) {
    boost::asio::io_context io;
    auto t0 = Clock::now();
    auto fut = boost::asio::co_spawn(io, pt_node::transfer::hash_file(f.path, f.size),
                                     boost::asio::use_future);
    io.run();
    auto r = fut.get();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r)
        std::abort();
    return secs;
}

double outboard_secs(SharedFile& f) {
    auto t0 = Clock::now();
    auto r = pt_hash::compute_outboard(f.path, {.threads = 0});
    benchmark::DoNotOptimize(r);
    if (!r)
        std::abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// b3sum on the same file with all cores; 0 when it is not installed.
double b3sum_secs(SharedFile& f) {
    const std::string cmd = "b3sum --no-names '" + f.path.string() + "' >/dev/null 2>&1";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0)
        return 0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_HashFileUnhashed(benchmark::State& state) {
    auto& f = file();
    (void)outboard_secs(f);  // into the page cache
    double ours = 0, outboard = 0, b3 = 0;
    for (auto _ : state) {
        const double secs = hash_file_secs(f);
        state.SetIterationTime(secs);
        ours += secs;
        outboard += outboard_secs(f);
        b3 += b3sum_secs(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
    if (outboard > 0)
        state.counters["x_outboard"] = ours / outboard;
    if (b3 > 0)
        state.counters["x_b3sum"] = ours / b3;
}
BENCHMARK(BM_HashFileUnhashed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
