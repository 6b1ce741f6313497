// Ranked search of a room over a full index: two million synthetic files
// (20 shares of 100,000, 3 to 5 components, mixed ASCII and non-ASCII
// words, common extensions), one room of 20 sharers. Each query runs the
// whole search (coverage, candidates, scores, groups, hits); the median and
// the worst run are the counters. Beside them, in the same run: the bare
// Query::matches loop over the same entries, and `grep -F -c` on a file of
// the same folded paths (in the page cache).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "shares/index.hpp"
#include "shares/roomsearch.hpp"
#include "shares/shares_state.hpp"
#include "transfer/queue/engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pt_node;

const char* const kWords[] = {"music", "photos", "holiday", "report", "draft", "final",
                              "Übersicht", "café", "naïve", "Ελλάδα", "音楽", "фото",
                              "track", "live", "remix", "2019", "2023", "scan", "notes", "budget"};
const char* const kExts[] = {"mp3", "flac", "jpg", "png", "pdf", "txt", "mkv", "zip", "docx", "c"};

pt_proto::share::Manifest synthetic(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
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
        const std::uint64_t depth = 3 + rng() % 3;
        for (std::uint64_t i = 0; i + 1 < depth; ++i)
            parts.push_back(part());
        parts.push_back(part() + " " + std::to_string(rng() % 100000) + "." +
                        kExts[rng() % std::size(kExts)]);
        if (!seen.insert(parts).second)
            continue;
        pt_proto::share::ManifestEntry e;
        e.path = pt_proto::share::Path(parts);
        e.size = rng() % (50 << 20);
        e.hash.fill(0);
        for (int i = 0; i < 4; ++i) {
            const std::uint64_t r = rng();
            std::memcpy(e.hash.data() + 8 * i, &r, 8);
        }
        m.entries.push_back(std::move(e));
    }
    std::sort(m.entries.begin(), m.entries.end(), [](const auto& a, const auto& b) {
        return pt_proto::share::path_less(a.path, b.path);
    });
    return m;
}

// One node in a room of 20 sharers with the full index.
struct World {
    pt_node::testing::CoreFixture f{{.no_endpoint = true}};
    api::RoomId room;
    std::string folded_file;  // every folded path, one a line

    World() {
        room.bytes.fill(3);
        f.core->state.with([&](core::State& st) {
            st.rooms.emplace(room, pt_proto::room::RoomState(room, f.core->public_key));
        });
        for (std::uint8_t i = 0; i < 20; ++i) {
            pt_proto::sign::Seed seed;
            seed.fill(static_cast<std::uint8_t>(i + 1));
            auto key = pt_proto::sign::SecretKey::from_seed(seed);
            auto cert = pt_proto::room::make_cert(f.core->secret_key, room, key.public_key(), 0).value();
            f.core->state.with([&](core::State& st) { (void)st.rooms.at(room).apply(cert); });
            auto m = std::make_shared<const pt_proto::share::Manifest>(synthetic(i + 1));
            store::ShareRec r;
            r.id.fill(static_cast<std::uint8_t>(i + 1));
            r.room = room.bytes;
            r.from = key.public_key().bytes;
            r.name = "share " + std::to_string(i);
            r.count = static_cast<std::uint32_t>(m->entries.size());
            r.searchable = true;
            f.core->shares.records.with([&](auto& l) { l.push_back(r); });
            f.core->shares.presence.with([&](auto& p) {
                p[{room, key.public_key()}].seen = f.core->clock.now();
            });
            auto idx = shares::index::build_share(r.name, room, key.public_key(), m);
            f.core->shares.index.with(
                [&](shares::index::Index& ix) { ix.insert(r.id, std::move(idx)); });
        }
        folded_file = (fs::temp_directory_path() / ("pt_search_paths_" + std::to_string(::getpid()))).string();
        std::ofstream out(folded_file);
        f.core->shares.index.with([&](shares::index::Index& ix) {
            for (const auto& [id, s] : ix.shares)
                for (const auto& e : s.entries)
                    out << s.path(e) << '\n';
        });
    }
    ~World() { fs::remove(folded_file); }
};

World& world() {
    static World w;
    return w;
}

const char* const kQueries[] = {
    "12345",            // a rare word (a number in a few names)
    "music",            // a common word: far over 50,000 matches
    "holiday remix",    // two words
    "\"track live\"",   // a phrase
    "ext:mp3 remix",    // ext: with a word
    "in:budget scan",   // in: with a word
    "音楽",              // a non-ASCII word
};

void BM_Search(benchmark::State& state) {
    auto& w = world();
    const char* q = kQueries[state.range(0)];
    std::vector<double> ms;
    std::uint64_t matched = 0;
    // The queue is asked as the executor asks it.
    const shares::roomsearch::QueuedFiles queued = [&] {
        return transfer::queue::queued_all(*w.f.core);
    };
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = shares::roomsearch::search_blocking(*w.f.core, 1, w.room, q, 200, queued);
        const auto t1 = std::chrono::steady_clock::now();
        matched = r.matched;
        benchmark::DoNotOptimize(r);
        const double s = std::chrono::duration<double>(t1 - t0).count();
        ms.push_back(s * 1000);
        state.SetIterationTime(s);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["worst_ms"] = ms.back();
    state.counters["matched"] = static_cast<double>(matched);
    state.SetLabel(q);
}
BENCHMARK(BM_Search)->DenseRange(0, 6)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// The bare test of every entry, without scoring or grouping.
void BM_MatchesLoop(benchmark::State& state) {
    auto& w = world();
    const char* q = kQueries[state.range(0)];
    auto query = pt_proto::search::parse(q).value();
    std::uint64_t n = 0;
    for (auto _ : state) {
        n = 0;
        w.f.core->shares.index.with([&](shares::index::Index& ix) {
            for (const auto& [id, s] : ix.shares)
                for (const auto& e : s.entries)
                    n += query.matches(s.path(e), s.dir(e), s.ext(e), e.size) ? 1 : 0;
        });
        benchmark::DoNotOptimize(n);
    }
    state.counters["matched"] = static_cast<double>(n);
    state.SetLabel(q);
}
BENCHMARK(BM_MatchesLoop)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(5);

// grep -F -c of the folded word over the same folded paths.
void BM_GrepF(benchmark::State& state) {
    auto& w = world();
    const char* words[] = {"12345", "music", "音楽"};
    const std::string word = words[state.range(0)];
    const std::string cmd = "grep -F -c '" + word + "' " + w.folded_file + " > /dev/null";
    (void)std::system(cmd.c_str());  // page cache warm
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(cmd.c_str()));
    state.SetLabel(word);
}
BENCHMARK(BM_GrepF)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
