// Directory request handling on one core: a request frame in, the reply
// frame out, against a store of 100,000 records. The rate limits are lifted
// so that the handling itself is measured.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "server.hpp"

namespace {

using namespace pt_server;
using pt_proto::dir::DirRequest;

constexpr std::size_t kRecords = 100'000;
// Both the number of prepared Put frames and the iteration count of BM_Put, so each iteration has
// a name of its own.
constexpr std::size_t kPuts = 20'000;

// A seed of one repeated byte gives the same key in every run. Key 1 owns the stored records and
// key 2 the names that BM_Put publishes.
pt_proto::sign::SecretKey key_of(std::uint8_t n) {
    pt_proto::sign::Seed s;
    s.fill(n);
    return pt_proto::sign::SecretKey::from_seed(s);
}

pt_proto::dir::RoomRecord record(const pt_proto::sign::SecretKey& k, std::string name,
                                 std::uint64_t now) {
    pt_proto::dir::RoomRecord r;
    r.name = std::move(name);
    r.room.bytes.fill(1);
    r.owner = k.public_key();
    r.seq = 1;
    r.issued = now;
    // Expires a day (86,400 s) after it is issued, so records stay valid for the whole run.
    r.expires = now + 86400;
    r.listed = true;
    r.topic = "a room for the benchmark";
    return r;
}

struct World {
    std::unique_ptr<server::Shared> shared;
    std::vector<pt_proto::Bytes> puts;  // request frames, each a new name
    std::uint64_t now = server::now_unix();

    World() {
        server::ServerConfig cfg;
        cfg.request_rate = cfg.request_burst = 1e12;
        cfg.publish_rate = cfg.publish_burst = 1e12;
        // Both limits lie well above the 120,000 records the store holds once BM_Put has added its
        // 20,000.
        store::DirStore st(1'000'000, 1'000'000);
        const auto k = key_of(1);
        // Stored directly: the envelopes are signed once and reused, since
        // the store does not verify what it is given.
        auto proto = pt_proto::sign::sign_value(k, pt_proto::sign::RecordKind::RoomRecord,
                                                record(k, "room0", now))
                         .value();
        for (std::size_t i = 0; i < kRecords; ++i) {
            auto r = record(k, "room" + std::to_string(i), now);
            if (!st.put_verified(proto, r, now))
                std::abort();
        }
        // The store is moved into Shared, so it has to be filled before this point.
        shared = std::make_unique<server::Shared>(cfg, std::move(st), std::nullopt, nullptr);
        const auto p = key_of(2);
        for (std::size_t i = 0; i < kPuts; ++i) {
            // Unlike the stored records, each of these gets its own signature, because the request
            // path checks it. Signing here keeps that cost out of the timed loop.
            auto s = pt_proto::sign::sign_value(p, pt_proto::sign::RecordKind::RoomRecord,
                                                record(p, "new" + std::to_string(i), now))
                         .value();
            puts.push_back(frame(DirRequest{DirRequest::Put{std::move(s)}}));
        }
    }

    // Encodes in two layers: the request body, held to the server's size limit, and the wire frame
    // around it. A failure in either surfaces at value().
    static pt_proto::Bytes frame(const DirRequest& req) {
        auto body = pt_proto::dir::encode(req, server::kMaxRequestBody).value();
        return pt_proto::wire::encode(pt_proto::WireFrame{256, 0, std::move(body)}).value();
    }
};

// Built on the first call and shared by all benchmarks in the binary, so what BM_Put adds stays in
// the store for whatever runs after it.
World& world() {
    static World w;
    return w;
}

void run_frame(benchmark::State& state, const pt_proto::Bytes& req) {
    // Fetched before the loop, so building the records is not timed.
    auto& w = world();
    std::size_t out = 0;
    for (auto _ : state) {
        auto f = server::decode_request_frame(req).value();
        auto reply = w.shared->answer_frame(f).value();
        out += reply.size();
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["reply_bytes"] =
        benchmark::Counter(static_cast<double>(out) / static_cast<double>(state.iterations()));
}

void BM_Info(benchmark::State& state) {
    run_frame(state, World::frame(DirRequest{DirRequest::Info{}}));
}
void BM_Resolve(benchmark::State& state) {
    // The stored name is room54321 with a small r, so finding it depends on the lookup ignoring
    // case.
    run_frame(state, World::frame(DirRequest{DirRequest::Resolve{"Room54321"}}));
}
void BM_ListFirstPage(benchmark::State& state) {
    run_frame(state, World::frame(DirRequest{DirRequest::List{"room5", ""}}));
}
void BM_Put(benchmark::State& state) {
    auto& w = world();
    std::size_t i = 0;
    for (auto _ : state) {
        // The index runs from 0 to 19,999 with the registered iteration count, so the wrap-around
        // is not reached.
        auto f = server::decode_request_frame(w.puts[i++ % w.puts.size()]).value();
        auto reply = w.shared->answer_frame(f).value();
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Info);
BENCHMARK(BM_Resolve);
// BM_Put is registered after these three, so in the default order they run against the 100,000
// stored records alone.
BENCHMARK(BM_ListFirstPage);
// Each iteration publishes a new name (signature check included).
BENCHMARK(BM_Put)->Iterations(kPuts);

}  // namespace
