// Outboard computation next to plain BLAKE3 and b3sum, all on one file in the
// page cache (PT_BENCH_MIB MiB, 1024 by default), plus decode-and-verify into
// a part file. Run with --benchmark_filter to pick rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decoder.hpp"
#include "encoder.hpp"
#include "outboard.hpp"

// Measures how fast a file's hash tree is built and how fast an encoded stream is checked and
// written back. The outboard, BLAKE3 and b3sum rows read one temporary file that file() makes on
// first use, so their byte rates compare directly. The decode row makes its own data in memory,
// encodes it once untimed, then decodes that stream in each iteration. Every row reports wall time
// and sets its bytes processed from the iteration count.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The count is in MiB and the shift turns it into bytes in 64-bit arithmetic: 1024 << 20 is
// 1,073,741,824. Text that does not start with a number parses as 0 and gives an empty file.
std::uint64_t bench_bytes() {
    const char* mib = std::getenv("PT_BENCH_MIB");
    return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

// The shared input file, written once and read once so it sits in the cache.
struct BenchFile {
    fs::path path;
    std::uint64_t size;
    int fd = -1;

    // The process id in the name keeps two runs at the same time from overwriting each other's
    // file. A failed write or read aborts, as every rate would otherwise rest on a wrong size.
    BenchFile() : size(bench_bytes()) {
        path = fs::temp_directory_path() / ("pt_hashstream_bench_" + std::to_string(::getpid()));
        int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::uint8_t> buf(1 << 20);
        // The fixed seed gives the same bytes in every run, so results from different runs hash
        // the same content.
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
        // This descriptor stays open for the object's life. The rows that use it in this process
        // pass it to compute_outboard or read it with pread at explicit offsets.
        fd = ::open(path.c_str(), O_RDONLY);
        for (std::uint64_t off = 0; off < size; off += buf.size())
            if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off)) < 0)
                std::abort();
    }
    ~BenchFile() {
        ::close(fd);
        fs::remove(path);
    }
};

// A function-local static: the file is written when the first row asks for it, so a filter that
// picks only the decode row does not pay for it. The destructor removes it at normal exit, but not
// after std::abort.
BenchFile& file() {
    static BenchFile f;
    return f;
}

void BM_OutboardSingleThread(benchmark::State& state) {
    auto& f = file();
    for (auto _ : state) {
        auto r = pt_hash::compute_outboard(f.fd, {.threads = 1});
        if (!r)
            state.SkipWithError(r.error().full().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}
// Real time also matters for the rows below: work done in other threads or in a child process
// would not show in the benchmark thread's own CPU time.
BENCHMARK(BM_OutboardSingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutboardAllCores(benchmark::State& state) {
    auto& f = file();
    for (auto _ : state) {
        auto r = pt_hash::compute_outboard(f.fd, {.threads = 0});
        if (!r)
            state.SkipWithError(r.error().full().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
    // This is the machine's hardware thread count, not a number that compute_outboard reported.
    state.counters["threads"] = std::thread::hardware_concurrency();
}
BENCHMARK(BM_OutboardAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// The C library's own hasher over the same reads (1 MiB at a time).
void BM_PlainBlake3(benchmark::State& state) {
    auto& f = file();
    std::vector<std::uint8_t> buf(1 << 20);
    for (auto _ : state) {
        // A new hasher for each pass, because its state accumulates everything fed to it.
        blake3_hasher h;
        blake3_hasher_init(&h);
        for (std::uint64_t off = 0; off < f.size; off += buf.size()) {
            ssize_t n = ::pread(f.fd, buf.data(), buf.size(), static_cast<off_t>(off));
            // Zero counts as a failure too: the loop stays below the file's size, so reaching the
            // end here means the file is shorter than expected.
            if (n <= 0)
                std::abort();
            blake3_hasher_update(&h, buf.data(), static_cast<std::size_t>(n));
        }
        std::uint8_t out[32];
        blake3_hasher_finalize(&h, out, 32);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_PlainBlake3)->Unit(benchmark::kMillisecond)->UseRealTime();

// b3sum (Debian's package) on the same file; argument 1: one thread, 0: all.
void BM_B3sum(benchmark::State& state) {
    auto& f = file();
    // Checked before the loop, so a machine without the tool gets a skipped row with a clear
    // reason.
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) {
        state.SkipWithError("b3sum is not installed");
        return;
    }
    std::vector<std::string> args = {"b3sum"};
    if (state.range(0) == 1)
        args.insert(args.end(), {"--num-threads", "1"});
    args.push_back(f.path.string());
    // The pointers lead into the strings of args, so args must be complete before this point and
    // must outlive the last spawn. For argument 1 the command is b3sum --num-threads 1 and the
    // path.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The spawn call finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, so that its digest lines do not mix with the
    // benchmark's report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        // Each iteration starts a new process, so the time includes its start and exit as well as
        // the hashing.
        if (posix_spawnp(&pid, "b3sum", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start b3sum");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The exit code has a meaning only after a normal exit, so that is tested first; a child
        // killed by a signal counts as failed.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("b3sum failed");
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_B3sum)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"one_thread"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Decode-and-verify of a whole 256 MiB stream from memory into a part file.
void BM_DecodeIntoFile(benchmark::State& state) {
    // Fixed at 268,435,456 bytes; PT_BENCH_MIB does not change it.
    const std::uint64_t size = 256 << 20;
    std::vector<std::uint8_t> data(size);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t x = rng();
        std::memcpy(data.data() + i, &x, 8);
    }
    pt_hash::Outboard ob = pt_hash::outboard_of(data);
    std::vector<std::uint8_t> stream;
    // Room for the data plus the outboard's hash pairs, so that the appends below have little
    // reason to move a buffer this large.
    stream.reserve(size + ob.pairs.size());
    // The encoder and each Decoder get the same ranges, because the decoder has to expect just
    // what was encoded.
    auto all = pt_hash::ChunkRanges::from(0);
    auto enc = pt_hash::encode(
        [&](std::uint64_t off, std::span<std::uint8_t> b) -> pt_base::Result<std::size_t> {
            // Cuts the last read at the end of the data. The subtraction is unsigned, so off must
            // not exceed size.
            std::size_t n = std::min<std::size_t>(b.size(), size - off);
            std::memcpy(b.data(), data.data() + off, n);
            return n;
        },
        ob, all,
        [&](pt_hash::ByteView b) -> pt_base::Status {
            stream.insert(stream.end(), b.begin(), b.end());
            return {};
        });
    if (!enc) {
        state.SkipWithError(enc.error().full().c_str());
        return;
    }
    fs::path part =
        fs::temp_directory_path() / ("pt_hashstream_part_" + std::to_string(::getpid()));
    // Opened and truncated once: all iterations share this descriptor and sink, and the loop does
    // not empty the file between them.
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    pt_hash::FileSink sink(fd);
    for (auto _ : state) {
        // Rewinds the stream. The Decoder is made anew as well, since it follows one pass from the
        // root hash onwards.
        std::size_t pos = 0;
        pt_hash::Decoder dec(size, ob.root, all);
        auto r = pt_hash::decode(
            dec,
            [&](std::span<std::uint8_t> b) -> pt_base::Result<std::size_t> {
                // At the end of the stream this is 0, which tells the decoder that no more bytes
                // will come.
                std::size_t n = std::min(b.size(), stream.size() - pos);
                std::memcpy(b.data(), stream.data() + pos, n);
                pos += n;
                return n;
            },
            sink, nullptr);
        if (!r.ok())
            state.SkipWithError(r.error.full().c_str());
    }
    ::close(fd);
    fs::remove(part);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DecodeIntoFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
