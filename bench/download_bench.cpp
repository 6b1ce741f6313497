// A verified download on loopback QUIC, from the queue to the placed file:
// PT_BENCH_MIB MiB (1024 by default) of one share file, both nodes in this
// process (TestNet, real clock), the sharer's file in the page cache and its
// outboard already in the sharer's cache (a first, unmeasured download warms
// both). The clock runs from enqueue to Done, the final check, flush and
// rename included. This binary is built with net_bench.cpp, whose TCP and
// bare QUIC rows run first in the same process; each row reports its ratio
// to that QUIC stream as `x_quic`.
//
// Two rows: /disk with the sharer's folder, both data folders and the
// download folder on the machine's disk (PT_BENCH_DISK_DIR, /var/tmp unless
// set; the row fails when that is a tmpfs), and /tmpfs with all of them on
// /dev/shm.
//
// Counters: MB/s, x_quic, cpu_ns_per_byte (the whole process: both sides
// together), and the split from the queue item's progress, which the node
// reports every 250 ms (so each part is known to about a quarter second):
// to_data_ms (enqueue until the first verified bytes: planning, dial, the
// wait for Go), data_ms (until every byte was verified) and end_ms (final
// check, flush and rename until Done).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "outboard.hpp"
#include "share.hpp"
#include "shares/shares_state.hpp"
#include "test_net.hpp"
#include "transfer/part_files.hpp"
#include "transfer/queue/plan.hpp"
#include "transfer/transfer_state.hpp"

extern double pt_bench_quic_mbps;

namespace {

namespace fs = std::filesystem;
using namespace pt_node;
using Clock = std::chrono::steady_clock;

std::uint64_t bench_bytes() {
    const char* mib = std::getenv("PT_BENCH_MIB");
    return (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Timing {
    double total = 0, to_data = 0, data = 0, end = 0, cpu = 0;
    bool ok = false;
};

// A new folder below `base`, removed with everything in it when it goes.
struct Folder {
    fs::path path;
    explicit Folder(const fs::path& base) {
        std::string tmpl = (base / "pt-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("cannot make a folder below " + base.string());
        path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

bool on_tmpfs(const fs::path& p) {
    struct statfs st;
    return ::statfs(p.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

fs::path disk_dir() {
    const char* d = std::getenv("PT_BENCH_DISK_DIR");
    return d ? fs::path(d) : fs::path("/var/tmp");
}

struct World {
    // The nodes' data folders go below `base` too (TMPDIR while they start).
    Folder base;
    Folder outgoing{base.path}, incoming{base.path};
    pt_node::testing::TestNet net{{.real_clock = true, .threads_per_node = 4}};
    pt_node::testing::TestNode* ann = nullptr;
    pt_node::testing::TestNode* bob = nullptr;
    api::RoomId room;
    api::ShareId share{};
    std::uint64_t size = bench_bytes();

    explicit World(const fs::path& where) : base(where) {
        const char* old_tmp = std::getenv("TMPDIR");
        const std::string keep = old_tmp ? old_tmp : "";
        ::setenv("TMPDIR", base.path.c_str(), 1);
        ann = &net.add("ann");
        pt_node::testing::CoreFixture::Options o;
        o.download_override = incoming.path;
        bob = &net.add("bob", o);
        if (old_tmp)
            ::setenv("TMPDIR", keep.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        room = net.make_roommates({ann, bob});
        net.give_hints(*bob, *ann);

        // The file, written once: it stays in the page cache.
        const fs::path folder = outgoing.path / "big";
        fs::create_directories(folder);
        const fs::path file = folder / "big.bin";
        {
            int w = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<std::uint64_t> buf((1u << 20) / 8);
            std::uint64_t x = 0x9e3779b97f4a7c15ull;
            for (std::uint64_t done = 0; done < size; done += buf.size() * 8) {
                for (auto& v : buf) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    v = x;
                }
                const auto n = std::min<std::uint64_t>(buf.size() * 8, size - done);
                if (::write(w, buf.data(), n) != static_cast<ssize_t>(n))
                    std::abort();
            }
            ::close(w);
        }
        struct stat st;
        if (::lstat(file.c_str(), &st) != 0)
            std::abort();
        pt_proto::share::Manifest m;
        pt_proto::share::ManifestEntry e;
        e.path = pt_proto::share::Path(std::vector<std::string>{"big.bin"});
        e.size = size;
        e.hash = pt_hash::compute_outboard(
                     file, {.threads = 0, .cancel = nullptr, .length = std::nullopt})
                     .value()
                     .root;
        m.entries.push_back(e);
        const auto mt = transfer::mtime_of(st).value();
        const auto bytes = m.encode().value();

        store::ShareRec rec;
        rec.raw.fill(0x52);
        rec.id = pt_proto::share::effective_id(room, ann->key, rec.raw);
        rec.room = room.bytes;
        rec.from = ann->key.bytes;
        rec.name = "big";
        rec.count = 1;
        rec.total_size = size;
        rec.manifest_root = pt_hash::hash(pt_hash::ByteView(bytes));
        rec.manifest_size = bytes.size();
        rec.mine = true;
        rec.root_dir = folder;
        if (!ann->core->store->write_manifest(rec.id, bytes) ||
            !ann->core->store->write_local_meta(rec.id, {{size, mt.first, mt.second}}))
            std::abort();
        ann->core->shares.records.lock()->push_back(rec);
        rec.mine = false;
        rec.root_dir.reset();
        bob->core->shares.records.lock()->push_back(rec);
        share = rec.id;

        // The warm-up: the sharer hashes the file into its outboard cache.
        if (!download().ok)
            std::abort();
    }

    // One download of the file, then the placed file and the queue item go.
    Timing download() {
        Timing t;
        // The confirmation names the mark of the plan it confirms.
        auto plan = bob->run(transfer::queue::plan_data(bob->core, share, {0}));
        if (!plan)
            return t;
        const std::uint64_t mark = transfer::queue::plan_mark(*bob->core, *plan);
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        auto queued = bob->run(transfer::queue::enqueue(bob->core, share, {0}, mark));
        if (!queued)
            return t;
        std::optional<Clock::time_point> first, all;
        std::optional<fs::path> placed;
        bool failed = false;
        while (!placed && !failed && Clock::now() - t0 < std::chrono::minutes(10)) {
            {
                auto q = bob->core->transfer.queue.lock();
                if (!q->items.empty()) {
                    const auto& i = q->items.front();
                    if (!first && i.done > 0)
                        first = Clock::now();
                    if (!all && i.done >= size)
                        all = Clock::now();
                    if (auto* d = i.state.template as<transfer::queue::QS::Done>())
                        placed = d->path;
                    failed = i.state.template is<transfer::queue::QS::Failed>() ||
                             i.state.template is<transfer::queue::QS::Cancelled>();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto t1 = Clock::now();
        t.cpu = cpu_seconds() - c0;
        auto secs = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double>(b - a).count();
        };
        t.total = secs(t0, t1);
        if (!first)
            first = all ? all : std::optional(t1);
        if (!all)
            all = t1;
        t.to_data = secs(t0, *first);
        t.data = secs(*first, *all);
        t.end = secs(*all, t1);
        t.ok = placed.has_value() && fs::file_size(*placed) == size;
        if (placed)
            fs::remove(*placed);
        bob->core->transfer.queue.lock()->items.clear();
        return t;
    }
};

// One world per place, made at its row's first run.
World& world(bool tmpfs) {
    static std::unique_ptr<World> worlds[2];
    auto& w = worlds[tmpfs ? 1 : 0];
    if (!w)
        w = std::make_unique<World>(tmpfs ? fs::path("/dev/shm") : disk_dir());
    return *w;
}

void verified_download(benchmark::State& state, bool tmpfs) {
    const fs::path where = tmpfs ? fs::path("/dev/shm") : disk_dir();
    if (on_tmpfs(where) != tmpfs) {
        state.SkipWithError(
            (where.string() + (tmpfs ? " is not a tmpfs" : " is a tmpfs, not a disk")).c_str());
        return;
    }
    auto& w = world(tmpfs);
    for (auto _ : state) {
        const Timing t = w.download();
        if (!t.ok) {
            state.SkipWithError("the download did not finish byte-complete");
            return;
        }
        state.SetIterationTime(t.total);
        const double mbps = static_cast<double>(w.size) / 1e6 / t.total;
        state.counters["MB/s"] = mbps;
        if (pt_bench_quic_mbps > 0)
            state.counters["x_quic"] = mbps / pt_bench_quic_mbps;
        state.counters["cpu_ns_per_byte"] = t.cpu * 1e9 / static_cast<double>(w.size);
        state.counters["to_data_ms"] = t.to_data * 1e3;
        state.counters["data_ms"] = t.data * 1e3;
        state.counters["end_ms"] = t.end * 1e3;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.size));
}
void BM_VerifiedDownloadLoopback(benchmark::State& state, bool tmpfs) {
    verified_download(state, tmpfs);
}
BENCHMARK_CAPTURE(BM_VerifiedDownloadLoopback, disk, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifiedDownloadLoopback, tmpfs, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
