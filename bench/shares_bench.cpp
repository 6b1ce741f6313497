// Sharing a folder and indexing shares.
//
// Scan + hash: scan, hash every file (as share creation does, 4 files at a
// time, big files with all processors) and build and encode the file list,
// on a 2 GiB folder (one 512 MiB file, four of 128 MiB, 64 of 8 MiB, 1,024
// of 256 KiB, 16,384 of 16 KiB) in the page cache, beside b3sum with all
// threads on the same files in the same run; the 16 KiB files alone give
// files per second. PT_BENCH_SHARE_DIR picks the folder's parent (default:
// the temporary folder); the folder is made once and removed at exit.
//
// Index: build_share of one 100,000-file share, of 20 such shares (two
// million files, the index budget) into one Index, and start-up indexing of
// the same 20 from stored file lists (read, verify, decode, build, insert),
// with the entries' own bytes per file and the resident growth per file
// with the file lists the index keeps alive.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blake3.hpp"
#include "shares/index.hpp"
#include "shares/records.hpp"
#include "shares/scanning.hpp"
#include "store/store.hpp"

// POSIX leaves this declaration to the program. BM_B3sum passes it on so that the child gets the
// same environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pt_node;

// Writes size random bytes in chunks of at most buf.size(). The caller owns the generator and
// buffer, so consecutive files continue one random sequence and share one allocation. A short
// write aborts, since a truncated file would falsify the byte totals.
void write_random(const fs::path& p, std::uint64_t size, std::mt19937_64& rng,
                  std::vector<std::uint8_t>& buf) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = std::min<std::uint64_t>(buf.size(), size - done);
        for (std::size_t i = 0; i < n; i += 8) {
            const std::uint64_t x = rng();
            // The last copy of a chunk may be partial: for n = 12 it copies 8 bytes and then 4,
            // staying within the n bytes to be written.
            std::memcpy(buf.data() + i, &x, std::min<std::size_t>(8, n - i));
        }
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n))
            std::abort();
        done += n;
    }
    ::close(fd);
}

// Creates the test files and remembers their paths and sizes. small is a subset of all, so a
// benchmark can hash either set and report matching totals. The five groups hold 512, 512, 512,
// 256 and 256 MiB, 2 GiB together.
struct Folder {
    fs::path root;
    std::vector<fs::path> all, small;
    std::uint64_t bytes = 0, small_bytes = 0;

    Folder() {
        const char* parent = std::getenv("PT_BENCH_SHARE_DIR");
        // The process id in the name keeps two runs at the same time out of each other's folder.
        root = fs::path(parent ? parent : fs::temp_directory_path().string()) /
               ("pt_shares_bench_" + std::to_string(::getpid()));
        // The fixed seed gives the same contents in every run.
        std::mt19937_64 rng(42);
        std::vector<std::uint8_t> buf(1 << 20);
        auto add = [&](const fs::path& dir, int count, std::uint64_t size, bool is_small) {
            fs::create_directories(dir);
            for (int i = 0; i < count; ++i) {
                const fs::path p = dir / ("f" + std::to_string(i) + ".bin");
                write_random(p, size, rng, buf);
                all.push_back(p);
                bytes += size;
                if (is_small) {
                    small.push_back(p);
                    small_bytes += size;
                }
            }
        };
        add(root / "big", 1, 512ull << 20, false);
        add(root / "large", 4, 128ull << 20, false);
        add(root / "mid", 64, 8ull << 20, false);
        // Files are spread over directories of 256: 4 x 256 makes 1,024 here and 64 x 256 makes
        // 16,384 below.
        for (int d = 0; d < 4; ++d)
            add(root / "quarter" / std::to_string(d), 256, 256 << 10, false);
        for (int d = 0; d < 64; ++d)
            add(root / "small" / std::to_string(d), 256, 16 << 10, true);
        // Runs after all files are written, so the first measured pass does not have to read from
        // disk.
        warm();
    }
    ~Folder() {
        // The overload with an error code does not throw, which matters in a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void warm() {
        std::vector<char> b(1 << 20);
        for (const auto& p : all) {
            std::ifstream in(p, std::ios::binary);
            // The final short read ends the loop, but its bytes have been read by then, so the
            // tail of the file is cached too.
            while (in.read(b.data(), static_cast<std::streamsize>(b.size())))
                ;
        }
    }
};

// Made on first use and destroyed at exit, which removes the folder. A run limited to the index
// benchmarks never creates it.
Folder& folder() {
    static Folder f;
    return f;
}

// Scan, hash and the encoded file list, as share creation does them.
std::size_t scan_and_hash(const fs::path& dir) {
    auto s = shares::scan(dir, false, std::nullopt);
    if (!s)
        std::abort();
    shares::HashSettings settings;
    // hardware_concurrency may return 0 when the count is unknown; the hashing then gets one
    // thread.
    settings.threads = std::max(1u, std::thread::hardware_concurrency());
    // Nothing here sets stop or reads finished; hash_files takes both as arguments.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> finished{0};
    auto slots = shares::hash_files(s->files, s->root, 4, settings, stop, finished);
    pt_proto::share::Manifest m;
    // Slot i belongs to scanned file i. An empty slot is left out of the list, so the returned
    // count can be lower than the number of files scanned.
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i])
            m.entries.push_back({pt_proto::share::Path(s->files[i].rel), slots[i]->size,
                                 slots[i]->hash});
    auto bytes = m.encode();
    benchmark::DoNotOptimize(bytes);
    return m.entries.size();
}

void BM_ScanHash(benchmark::State& state) {
    auto& f = folder();
    // Argument 1 scans only the 16 KiB files and 0 the whole folder; the byte total below must
    // follow the same choice.
    const fs::path dir = state.range(0) ? f.root / "small" : f.root;
    std::size_t files = 0;
    for (auto _ : state)
        files = scan_and_hash(dir);
    const std::uint64_t bytes = state.range(0) ? f.small_bytes : f.bytes;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // The count comes from the last iteration and is multiplied by the iterations; kIsRate then
    // divides it by the elapsed time.
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(files * state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanHash)->Arg(0)->Arg(1)->ArgName("small_only")->Unit(benchmark::kMillisecond)->UseRealTime();

// b3sum with all threads on the same files.
void BM_B3sum(benchmark::State& state) {
    auto& f = folder();
    // command is part of the shell, so the check goes through std::system. It runs once, ahead of
    // the timed loop.
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) {
        state.SkipWithError("b3sum is not installed");
        return;
    }
    const auto& files = state.range(0) ? f.small : f.all;
    std::vector<std::string> args = {"b3sum"};
    for (const auto& p : files)
        args.push_back(p.string());
    // The pointers refer to the strings in args, so args must be complete first: a later push_back
    // could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output, the list of hashes, to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        // All paths go to a single process, 17,477 of them for the whole folder, so they have to
        // fit the system's limit on argument size. posix_spawnp returns an error number, not -1,
        // hence the test against zero.
        if (posix_spawnp(&pid, "b3sum", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start b3sum");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The exit status is meaningful only if the child ended normally, so WIFEXITED is tested
        // first.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("b3sum failed");
    }
    posix_spawn_file_actions_destroy(&actions);
    const std::uint64_t bytes = state.range(0) ? f.small_bytes : f.bytes;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["files/s"] = benchmark::Counter(
        static_cast<double>(files.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_B3sum)->Arg(0)->Arg(1)->ArgName("small_only")->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- index ----

const char* const kWords[] = {"music", "photos", "holiday", "report", "draft", "final",
                              "Übersicht", "café", "naïve", "Ελλάδα", "音楽", "фото",
                              "track", "live", "remix", "2019", "2023", "scan", "notes", "budget"};
const char* const kExts[] = {"mp3", "flac", "jpg", "png", "pdf", "txt", "mkv", "zip", "docx", "c"};

// One share's file list: 100,000 files, 3 to 5 components of 1 to 3 words.
pt_proto::share::Manifest synthetic(std::uint64_t seed) {
    // The seed alone determines the list, so a given share has the same files in each run.
    std::mt19937_64 rng(seed);
    auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
    // Builds one path component: a word plus zero to two more, each joined by a space or an
    // underscore, such as "live_remix notes".
    auto part = [&] {
        std::string s = word();
        for (std::uint64_t n = rng() % 3; n > 0; --n)
            s += (rng() % 2 ? " " : "_") + word();
        return s;
    };
    pt_proto::share::Manifest m;
    std::set<std::vector<std::string>> seen;
    while (m.entries.size() < 100'000) {
        std::vector<std::string> parts;
        // A depth of 4 gives three folders from the loop and then the file name, which adds a
        // number and an extension.
        const std::uint64_t depth = 3 + rng() % 3;
        for (std::uint64_t i = 0; i + 1 < depth; ++i)
            parts.push_back(part());
        parts.push_back(part() + " " + std::to_string(rng() % 100000) + "." +
                        kExts[rng() % std::size(kExts)]);
        // Repeated paths are dropped and do not count towards the 100,000, so the list has no
        // duplicates.
        if (!seen.insert(parts).second)
            continue;
        pt_proto::share::ManifestEntry e;
        e.path = pt_proto::share::Path(parts);
        e.size = rng() % (50 << 20);
        // There are no files behind these entries; the hash is taken from the text of a random
        // number, just to get varied values.
        e.hash = pt_hash::hash(std::to_string(rng()));
        m.entries.push_back(std::move(e));
    }
    // The paths are generated in random order, so they are sorted by the protocol's own
    // comparison.
    std::sort(m.entries.begin(), m.entries.end(), [](const auto& a, const auto& b) {
        return pt_proto::share::path_less(a.path, b.path);
    });
    return m;
}

// Generates the 20 lists, two million entries, on the first call and keeps them until exit. They
// are shared and const, so the benchmarks pass pointers around instead of copying lists.
std::vector<std::shared_ptr<const pt_proto::share::Manifest>>& manifests() {
    static auto v = [] {
        std::vector<std::shared_ptr<const pt_proto::share::Manifest>> out;
        for (std::uint64_t i = 0; i < 20; ++i)
            out.push_back(std::make_shared<const pt_proto::share::Manifest>(synthetic(i + 1)));
        return out;
    }();
    return v;
}

// Only the first byte carries the number, so ids are distinct for i below 256; 256 would give the
// same id as 0.
shares::index::ShareId share_id(std::size_t i) {
    shares::index::ShareId id{};
    id[0] = static_cast<std::uint8_t>(i);
    return id;
}

// The first two fields of statm are the total and the resident size in pages, so the second is
// multiplied by the page size. If the file cannot be read, the result is 0.
std::uint64_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0, rss = 0;
    in >> size >> rss;
    return rss * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void BM_BuildShare100k(benchmark::State& state) {
    // Generating the lists happens here, before the timed loop.
    const auto& m = manifests()[0];
    for (auto _ : state) {
        auto idx = shares::index::build_share("share", {}, {}, m);
        benchmark::DoNotOptimize(idx);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m->entries.size()));
}
BENCHMARK(BM_BuildShare100k)->Unit(benchmark::kMillisecond);

void BM_BuildIndex2M(benchmark::State& state) {
    std::size_t own = 0, files = 0;
    for (auto _ : state) {
        // A new index each time, so every insert starts from empty. Its destruction at the end of
        // the iteration is part of the measured time.
        shares::index::Index idx;
        for (std::size_t i = 0; i < manifests().size(); ++i)
            if (!idx.insert(share_id(i),
                            shares::index::build_share("share", {}, {}, manifests()[i])))
                state.SkipWithError("refused");
        // Reset in each iteration, so the reported bytes per file describe one index and not the
        // sum over iterations.
        own = 0;
        for (const auto& [_, s] : idx.shares)
            own += s.own_bytes();
        files = idx.total;
        benchmark::DoNotOptimize(idx);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
    state.counters["entry_bytes/file"] = static_cast<double>(own) / static_cast<double>(files);
}
BENCHMARK(BM_BuildIndex2M)->Unit(benchmark::kMillisecond)->Iterations(2);

// Start-up indexing: 20 stored file lists read from disk, checked against
// their records, decoded, built and inserted. Also the resident growth of
// the finished index with the file lists it keeps (measured once, from an
// empty start: the lists are decoded afresh).
void BM_StartupIndexing(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("pt_index_bench_" + std::to_string(::getpid()));
    auto store = store::Store::open(dir).value();
    std::vector<store::ShareRec> recs;
    // Writes the lists and builds their records before timing starts. Each record holds the entry
    // count, total size and hash that check_manifest later gets along with the bytes read back.
    for (std::size_t i = 0; i < manifests().size(); ++i) {
        auto bytes = manifests()[i]->encode().value();
        store::ShareRec r;
        r.id = share_id(i);
        r.count = static_cast<std::uint32_t>(manifests()[i]->entries.size());
        r.total_size = manifests()[i]->total_size();
        // Taken over the same encoded bytes that are written below, not over the list in memory.
        r.manifest_root = pt_hash::hash(bytes);
        if (!store->write_manifest(r.id, bytes))
            state.SkipWithError("cannot store");
        recs.push_back(r);
    }
    double growth = 0;
    std::size_t files = 0;
    for (auto _ : state) {
        // Read before the index exists. The lists from manifests() are already resident and so
        // belong to the baseline, not to the growth.
        const std::uint64_t before = resident_bytes();
        shares::index::Index idx;
        for (const auto& r : recs) {
            auto bytes = store->read_manifest(r.id);
            auto m = shares::check_manifest(r, *bytes);
            if (!m)
                state.SkipWithError("bad list");
            // The decoded list is moved, not copied, into shared ownership and handed to the
            // index; the raw bytes are freed at the end of each round.
            auto shared = std::make_shared<const pt_proto::share::Manifest>(std::move(*m));
            idx.insert(r.id, shares::index::build_share("share", {}, {}, std::move(shared)));
        }
        files = idx.total;
        // Has to be measured while idx is alive. A growth of 300,000,000 bytes over two million
        // files would be reported as 150 per file.
        growth = static_cast<double>(resident_bytes() - before) / static_cast<double>(files);
        benchmark::DoNotOptimize(idx);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
    state.counters["resident_bytes/file"] = growth;
    // The store is released before its directory is deleted.
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}
// One iteration only: a second could reuse memory freed by the first and show too little growth.
BENCHMARK(BM_StartupIndexing)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
