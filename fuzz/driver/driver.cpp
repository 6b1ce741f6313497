// The seeded mutation driver: runs a target's seeds and any saved inputs,
// then mutated inputs until its time or input budget is spent, keeping the
// mutants that reach new coverage (when the build is instrumented). The
// first failure saves the input as crash-<target>.bin and ends the run.
//
//   fuzz_<name> [--time S] [--runs N] [--seed N] [--timeout S]
//               [--artifacts DIR] [--corpus DIR] [FILE or DIR]...
//
// FILEs and DIRs are replayed first (regression inputs). --corpus adds a
// folder's inputs to the start and saves new finds into it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coverage.hpp"
#include "fuzz.hpp"

// Runs one program per target: main replays files and seeds through Runner, which calls the target
// and compares the coverage map with all it has seen, then feeds Mutator's edits of the corpus
// back through Runner. The globals below describe the input in progress, so that a failed check,
// an oversized allocation, a fatal signal or the timeout thread can save it. Each of those paths
// first swaps g_running to false, and the one that gets true back does the saving. Runner must
// therefore set pointer, length and start time before it raises the flag.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*)(void));

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the input being run, for the failure paths ----

std::atomic<const std::uint8_t*> g_input{nullptr};
std::atomic<std::size_t> g_input_len{0};
// True only while the target's run function is working. It also switches on the allocation limit
// and the timeout, so the driver's own work between inputs is exempt from both.
std::atomic<bool> g_running{false};
std::atomic<std::int64_t> g_started_ns{0};
// A fixed buffer, filled before the signal handlers are installed, because a handler cannot build
// a string.
char g_crash_path[4096] = "crash.bin";
// Stays at SIZE_MAX, which no request exceeds, until main sets the target's limit.
std::size_t g_max_alloc = SIZE_MAX;

// Async-signal-safe: open, write, close only.
void save_input() {
    const std::uint8_t* p = g_input.load();
    std::size_t n = g_input_len.load();
    int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // write may take only part of the data, so the loop moves on by what was taken. An empty input
    // skips the loop and leaves an empty file.
    while (p && n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            break;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    ::close(fd);
    const char msg[] = "fuzz: the failing input is saved in ";
    (void)!::write(2, msg, sizeof msg - 1);
    (void)!::write(2, g_crash_path, std::strlen(g_crash_path));
    (void)!::write(2, "\n", 1);
}

// Reached from the sanitizer's callback and from on_signal. If a sanitizer report ends in SIGABRT
// both may fire, and the second finds the flag already down and saves nothing.
void on_death() {
    if (g_running.exchange(false))
        save_input();
}

// Raises the signal again under its default action, so the process still ends by that signal and
// its parent sees which one.
void on_signal(int sig) {
    on_death();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// ---- inputs ----

pt_fuzz::Bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return pt_fuzz::Bytes(std::istreambuf_iterator<char>(f), {});
}

// Takes the regular files directly inside a folder, without descending, in whatever order the file
// system lists them. A path that does not exist adds nothing, which lets --corpus name a folder
// that is only created at the first find.
void collect(const fs::path& p, std::vector<fs::path>& out) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        for (auto& e : fs::directory_iterator(p, ec))
            if (e.is_regular_file())
                out.push_back(e.path());
    } else if (fs::is_regular_file(p, ec)) {
        out.push_back(p);
    }
}

struct Stats {
    std::uint64_t runs = 0;
    // Counts map slots hit at least once; a new bucket on a known slot does not add to it.
    std::size_t edges = 0;
};

// Hit counts in buckets (1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+), as one
// bit each: an input that reaches an edge a new number of times is new too.
std::uint8_t bucket(std::uint8_t n) {
    if (n == 0)
        return 0;
    if (n <= 3)
        return static_cast<std::uint8_t>(1u << (n - 1));
    if (n < 8)
        return 8;
    if (n < 16)
        return 16;
    if (n < 32)
        return 32;
    if (n < 128)
        return 64;
    return 128;
}

class Runner {
  public:
    explicit Runner(const pt_fuzz::Target& t) : t_(t), seen_(pt_fuzz::detail::coverage_size) {}

    // Runs one input; true when it reached something new.
    bool run(const pt_fuzz::Bytes& in) {
        pt_fuzz::detail::coverage_reset();
        // Only borrowed: the caller's bytes must stay in place until run returns, since a failure
        // path reads them through this pointer.
        g_input = in.data();
        g_input_len = in.size();
        g_started_ns = now_ns();
        // Raised last, so the timeout thread cannot pair this input's flag with the previous
        // input's start time.
        g_running = true;
        t_.run(pt_fuzz::ByteView(in.data(), in.size()));
        g_running = false;
        ++stats.runs;
        const std::uint8_t* map = pt_fuzz::detail::coverage_map();
        bool fresh = false;
        for (std::size_t i = 0; i < seen_.size(); ++i) {
            if (!map[i])
                continue;
            std::uint8_t b = bucket(map[i]);
            // Example: a slot first hit 5 times stores 8 and counts as an edge. A later input
            // hitting it twice has bucket 2, so the slot becomes 10 and the input is fresh, but
            // edges stays the same. Without instrumentation the map stays zero and no input is
            // ever fresh.
            if ((seen_[i] & b) != b) {
                if (!seen_[i])
                    ++stats.edges;
                seen_[i] |= b;
                fresh = true;
            }
        }
        return fresh;
    }

    Stats stats;

  private:
    const pt_fuzz::Target& t_;
    // One entry per map slot, holding every bucket bit reached so far in this process; bits are
    // only added.
    std::vector<std::uint8_t> seen_;
};

// ---- mutation ----

class Mutator {
  public:
    Mutator(std::uint64_t seed, const pt_fuzz::Target& t) : rng_(seed), t_(t) {}

    // Works on a copy of one corpus entry. The corpus must not be empty, because pick(0) gives 0
    // and would index past its end; main adds an empty input for that case.
    pt_fuzz::Bytes mutate(const std::vector<pt_fuzz::Bytes>& corpus) {
        pt_fuzz::Bytes b = corpus[pick(corpus.size())];
        // The inner pick chooses a bound of 1, 2, 4 or 8 and the outer one draws below it, giving
        // 1 to 8 edits with small numbers the likeliest.
        const int edits = 1 + static_cast<int>(pick(1u << pick(4)) % 8);
        for (int e = 0; e < edits; ++e)
            edit(b, corpus);
        // Cut after the edits, since inserting, splicing and overwriting can all grow the input.
        // Seeds and replayed files do not pass here and run at full length.
        if (b.size() > t_.max_len)
            b.resize(t_.max_len);
        return b;
    }

    std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  private:
    void edit(pt_fuzz::Bytes& b, const std::vector<pt_fuzz::Bytes>& corpus) {
        // The position may equal the size, so insertions and overwrites can also append. Edits
        // that need an existing byte test `some` and otherwise do nothing, as on an empty input.
        const std::size_t at = pick(b.size() + 1);
        const bool some = !b.empty() && at < b.size();
        switch (pick(12)) {
            case 0:  // flip a bit
                if (some)
                    b[at] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 1:  // a random byte
                if (some)
                    b[at] = static_cast<std::uint8_t>(rng_());
                break;
            case 2: {  // an edge value
                static const std::uint8_t edge[] = {0, 1, 0x7f, 0x80, 0xff, 0x20, '0', 'z'};
                if (some)
                    b[at] = edge[pick(sizeof edge)];
                break;
            }
            case 3: {  // a forged length: LEB128 of a telling value
                static const std::uint64_t lens[] = {0,       1,       31,       32,         127,
                                                     128,     255,     256,      65535,      65536,
                                                     1 << 20, 1 << 24, 1u << 31, ~0ull >> 1, ~0ull};
                std::uint64_t v = lens[pick(std::size(lens))];
                pt_fuzz::Bytes enc;
                // Seven bits per byte, lowest first, with the top bit set on all but the last: 255
                // becomes ff 01, and 128 becomes 80 01.
                while (v >= 0x80) {
                    enc.push_back(static_cast<std::uint8_t>(v | 0x80));
                    v >>= 7;
                }
                enc.push_back(static_cast<std::uint8_t>(v));
                overwrite(b, at, enc);
                break;
            }
            case 4: {  // a 32-bit big-endian length
                static const std::uint32_t lens[] = {0, 1, 31, 32, 65535, 65567, 1 << 20, ~0u};
                std::uint32_t v = lens[pick(std::size(lens))];
                // Most significant byte first: 65567 is written as 00 01 00 1f.
                overwrite(b, at,
                          {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
                break;
            }
            case 5: {  // insert random bytes
                std::size_t n = 1 + pick(8);
                pt_fuzz::Bytes r(n);
                for (auto& x : r)
                    x = static_cast<std::uint8_t>(rng_());
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), r.begin(), r.end());
                break;
            }
            case 6:  // delete a range
                if (some) {
                    std::size_t n = 1 + pick(std::min<std::size_t>(b.size() - at, 16));
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                            b.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
                break;
            case 7:  // repeat a range
                if (some) {
                    std::size_t n = 1 + pick(std::min<std::size_t>(b.size() - at, 64));
                    // Copied out first, because a vector may not insert a range of its own
                    // elements. The copy can land anywhere, not just beside the original.
                    pt_fuzz::Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at),
                                         b.begin() + static_cast<std::ptrdiff_t>(at + n));
                    std::size_t to = pick(b.size() + 1);
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), piece.begin(),
                             piece.end());
                }
                break;
            case 8: {  // splice with another input
                const pt_fuzz::Bytes& o = corpus[pick(corpus.size())];
                std::size_t from = pick(o.size() + 1);
                // Keeps the first `at` bytes and appends the other input's tail. b is a copy, so
                // shortening it leaves o intact even when both came from the same entry.
                b.resize(at);
                b.insert(b.end(), o.begin() + static_cast<std::ptrdiff_t>(from), o.end());
                break;
            }
            case 9:  // cut the end
                b.resize(at);
                break;
            case 10:  // a token of the target
                if (!t_.tokens.empty()) {
                    const std::string& tok = t_.tokens[pick(t_.tokens.size())];
                    if (pick(2))
                        overwrite(b, at, pt_fuzz::Bytes(tok.begin(), tok.end()));
                    else
                        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), tok.begin(),
                                 tok.end());
                }
                break;
            case 11:  // swap two bytes
                if (b.size() > 1)
                    std::swap(b[pick(b.size())], b[pick(b.size())]);
                break;
        }
    }

    // Writes over the bytes from `at` on and lengthens the input when they do not fit: 4 bytes at
    // position 4 of a 5-byte input give 8 bytes.
    static void overwrite(pt_fuzz::Bytes& b, std::size_t at, const pt_fuzz::Bytes& with) {
        if (b.size() < at + with.size())
            b.resize(at + with.size());
        std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // The single source of random choices, so equal seeds need equal corpora as well to give the
    // same mutants.
    std::mt19937_64 rng_;
    const pt_fuzz::Target& t_;
};

std::string hex64(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Exits with 2, apart from the 1 that a failing input gives.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "fuzz: %s\nusage: fuzz_%s [--time S] [--runs N] [--seed N] [--timeout S] "
                 "[--artifacts DIR] [--corpus DIR] [FILE or DIR]...\n",
                 why, pt_fuzz::target.name);
    std::exit(2);
}

}  // namespace

// Every allocation passes the target's limit while an input runs.
void* operator new(std::size_t n) {
    if (n > g_max_alloc && g_running.load(std::memory_order_relaxed)) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "an allocation of %zu bytes, over the target's limit", n);
        pt_fuzz::fail(msg);
    }
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
// Goes through the throwing form so that the limit covers it too; running out of memory comes back
// as null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
// GCC cannot see that these pair with the malloc-based operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace pt_fuzz {

// Ends with _Exit, which skips static destructors and exit handlers, so a target's threads and
// state are not taken down in the middle of an input. That also skips flushing, hence the explicit
// fflush.
void fail(std::string_view what, std::source_location where) {
    std::fprintf(stderr, "fuzz %s: %.*s (%s:%u)\n", target.name, static_cast<int>(what.size()),
                 what.data(), where.file_name(), static_cast<unsigned>(where.line()));
    if (g_running.exchange(false))
        save_input();
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace pt_fuzz

int main(int argc, char** argv) {
    const pt_fuzz::Target& t = pt_fuzz::target;
    // Negative means no time limit, just as a run limit of 0 means no count limit.
    double time_limit = -1;
    std::uint64_t run_limit = 0;
    std::uint64_t seed = static_cast<std::uint64_t>(now_ns());
    double input_timeout = 10;
    fs::path artifacts = ".";
    std::optional<fs::path> corpus_dir;
    std::vector<fs::path> replay;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the value, so the loop does not read it as the next argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        try {
            if (a == "--time")
                time_limit = std::stod(value());
            else if (a == "--runs")
                run_limit = std::stoull(value());
            else if (a == "--seed")
                seed = std::stoull(value());
            else if (a == "--timeout")
                input_timeout = std::stod(value());
            else if (a == "--artifacts")
                artifacts = value();
            else if (a == "--corpus")
                corpus_dir = value();
            else if (a.starts_with("--"))
                usage(("unknown option " + a).c_str());
            else
                collect(a, replay);
        } catch (const std::logic_error&) {
            usage(("bad number for " + a).c_str());
        }
    }
    // Without a budget: replay only, as a regression run.
    if (time_limit < 0 && run_limit == 0)
        time_limit = 0;

    std::snprintf(g_crash_path, sizeof g_crash_path, "%s/crash-%s.bin", artifacts.string().c_str(),
                  t.name);
    // The symbol is weak, so its address is null unless a sanitizer runtime provides it.
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(on_death);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        ::signal(sig, on_signal);
    // Polls every 50 ms, so an overlong input is stopped slightly after its limit. The thread is
    // detached and runs until the process ends.
    std::thread([input_timeout] {
        const auto limit = static_cast<std::int64_t>(input_timeout * 1e9);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (g_running.load() && now_ns() - g_started_ns.load() > limit &&
                g_running.exchange(false)) {
                std::fprintf(stderr, "fuzz %s: one input ran longer than %g s\n",
                             pt_fuzz::target.name, input_timeout);
                save_input();
                std::_Exit(1);
            }
        }
    }).detach();

    // Our own limits hold for the seeds and saved inputs too.
    g_max_alloc = t.max_alloc;
    Runner runner(t);
    const auto start = Clock::now();
    std::vector<pt_fuzz::Bytes> corpus;
    for (auto& p : replay) {
        corpus.push_back(read_file(p));
        runner.run(corpus.back());
    }
    for (auto& s : t.seeds()) {
        runner.run(s);
        corpus.push_back(std::move(s));
    }
    if (corpus_dir) {
        std::vector<fs::path> saved;
        collect(*corpus_dir, saved);
        for (auto& p : saved) {
            corpus.push_back(read_file(p));
            runner.run(corpus.back());
        }
    }
    const std::size_t start_inputs = corpus.size();
    if (corpus.empty())
        corpus.emplace_back();

    Mutator mut(seed, t);
    constexpr std::size_t max_corpus = 8192;
    std::uint64_t mutated = 0;
    auto more = [&] {
        // Counts mutants only, while the time limit runs from before the replay. With both budgets
        // set, whichever is spent first ends the loop.
        if (run_limit && mutated >= run_limit)
            return false;
        return time_limit < 0 ||
               std::chrono::duration<double>(Clock::now() - start).count() < time_limit;
    };
    while (more()) {
        auto in = mut.mutate(corpus);
        ++mutated;
        if (runner.run(in) && corpus.size() < max_corpus) {
            if (corpus_dir) {
                std::error_code ec;
                fs::create_directories(*corpus_dir, ec);
                // The file name is a hash of the content, so finding the same bytes again rewrites
                // one file instead of adding another.
                std::uint64_t h = 1469598103934665603ull;
                for (auto c : in)
                    h = (h ^ c) * 1099511628211ull;
                std::ofstream(*corpus_dir / hex64(h), std::ios::binary)
                    .write(reinterpret_cast<const char*>(in.data()),
                           static_cast<std::streamsize>(in.size()));
            }
            corpus.push_back(std::move(in));
        }
    }
    // Measured before finish, so taking the target down does not lower the reported rate.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (t.finish)
        t.finish();
    std::printf(
        "fuzz %s: %llu inputs in %.1f s (%.0f/s), %zu to start, corpus %zu, %s, seed %llu\n",
        t.name, static_cast<unsigned long long>(runner.stats.runs), secs,
        secs > 0 ? static_cast<double>(runner.stats.runs) / secs : 0.0, start_inputs, corpus.size(),
        pt_fuzz::detail::coverage_active()
            ? (std::to_string(runner.stats.edges) + " coverage edges").c_str()
            : "no coverage (blind mutation)",
        static_cast<unsigned long long>(seed));
    return 0;
}
