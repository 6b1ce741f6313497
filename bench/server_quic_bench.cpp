// The directory server over QUIC on loopback: server::run in process with its
// rate limits lifted, and clients that send Info or Put either eight to a
// connection or one connection per request (what a node does). Reports
// requests per second and the median and 99th-percentile latency of one
// request (for a connection per request: dial, handshake, request, reply).
// bench_server's in-process handler is the anchor: run both in one session.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "dir_client.hpp"
#include "run.hpp"
#include "sign.hpp"
#include "task.hpp"

namespace {

namespace asio = boost::asio;
using namespace pt_server;
using namespace pt_server::testing;
using Clock = std::chrono::steady_clock;

// Must be at least the largest argument in PT_QUIC_BENCH, because batch indexes the client
// endpoints by worker number without a check.
constexpr std::size_t kMaxWorkers = 16;
constexpr int kPerConn = 8;

pt_proto::sign::SecretKey owner_key() {
    pt_proto::sign::Seed s;
    s.fill(7);
    return pt_proto::sign::SecretKey::from_seed(s);
}

// Server and clients have separate pools of four threads, so client work does not take the
// server's threads. The pools are declared first and so are destroyed last, after the endpoints
// and the server.
struct World {
    std::filesystem::path dir;
    asio::thread_pool server_pool{4};
    asio::thread_pool client_pool{4};
    std::optional<server::RunningServer> srv;
    pt_net::NodeAddr addr;
    std::vector<pt_net::Endpoint> clients;
    // Put requests, each a new name, signed before the clock runs.
    std::vector<DirRequest> puts;
    // Atomic because workers on several pool threads draw from it at once.
    std::atomic<std::size_t> next_put{0};

    World() {
        // mkdtemp writes the final name into its argument, so this has to be a modifiable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/pt-bench-server-XXXXXX";
        dir = mkdtemp(tmpl);
        server::ServerConfig cfg;
        cfg.data_dir = dir;
        cfg.offline = true;
        // One key signs all the Put records, so the limit per owner has to be lifted along with
        // the total.
        cfg.max_records = cfg.max_names_per_owner = 1'000'000'000;
        cfg.request_rate = cfg.request_burst = 1e12;
        cfg.publish_rate = cfg.publish_burst = 1e12;
        auto ex = server_pool.get_executor();
        // Blocks the main thread until the server is up; the coroutine itself runs on the server
        // pool.
        auto started = asio::co_spawn(ex, server::run(cfg, ex), asio::use_future).get();
        if (!started) {
            std::fprintf(stderr, "server: %s\n", started.error().full().c_str());
            std::abort();
        }
        srv = std::move(*started);
        // The port is taken from the socket the server actually bound, joined with the loopback
        // address.
        addr = {srv->id,
                {pt_net::SocketAddr::v4({127, 0, 0, 1}, srv->endpoint.bound_sockets()[0].port())},
                {}};
        for (std::size_t i = 0; i < kMaxWorkers; ++i)
            clients.push_back(dir_client());
        const auto k = owner_key();
        const auto now = server::now_unix();
        // Enough that no name is published twice in a full run: three iterations each of 500,
        // 4,000, 250 and 2,000 puts come to 20,250.
        for (int i = 0; i < 30'000; ++i) {
            pt_proto::dir::RoomRecord r;
            r.name = "bench" + std::to_string(i);
            r.room.bytes.fill(3);
            r.owner = k.public_key();
            r.seq = 1;
            r.issued = now;
            r.expires = now + 86400;
            r.listed = true;
            auto s = pt_proto::sign::sign_value(k, pt_proto::sign::RecordKind::RoomRecord, r);
            puts.push_back(DirRequest{DirRequest::Put{std::move(*s)}});
        }
    }

    // Clients close first, then the server shuts down and is released, and only then is its data
    // directory deleted. Each step is waited for, and the pools must still be running.
    void stop() {
        auto ex = server_pool.get_executor();
        for (auto& c : clients)
            asio::co_spawn(client_pool.get_executor(), c.close(), asio::use_future).get();
        asio::co_spawn(ex, srv->shutdown(), asio::use_future).get();
        srv.reset();
        std::filesystem::remove_all(dir);
    }
};

// Set by main before the benchmarks run; the helpers below use it without a null check.
World* g_world = nullptr;

enum class Kind { info, put };
enum class Mode { eight_per_connection, connection_per_request };

// Collects latencies from all workers of a run. Adding takes the lock; run() reads the vector
// without it, after every batch has finished.
struct Samples {
    std::mutex mu;
    std::vector<double> us;
    std::atomic<std::uint64_t> failures{0};
    void add(Clock::duration d) {
        std::lock_guard lk(mu);
        us.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
};

DirRequest request(Kind kind) {
    if (kind == Kind::info)
        return DirRequest{DirRequest::Info{}};
    const std::size_t i = g_world->next_put.fetch_add(1);
    return g_world->puts[i % g_world->puts.size()];
}

// A reply of the wrong kind counts as a failure just as a transport error does.
bool ok(const pt_base::Result<DirReply>& r, Kind kind) {
    if (!r)
        return false;
    return kind == Kind::info ? std::holds_alternative<DirReply::Info>(r->value)
                              : std::holds_alternative<DirReply::Stored>(r->value);
}

// Sends its share of requests one after another, reconnecting after each batch. samples must
// outlive the coroutine, which holds because run() blocks until the batch is done.
asio::awaitable<void> worker(pt_net::Endpoint ep, Kind kind, Mode mode, int requests,
                             Samples* samples) {
    const pt_net::NodeAddr to = g_world->addr;
    int done = 0;
    while (done < requests) {
        const auto t0 = Clock::now();
        auto c = co_await ep.connect(to, "plumtrove-dir/1");
        if (!c) {
            // A failed dial uses up one request, so the loop ends even when no connection
            // succeeds. It leaves no latency sample.
            ++samples->failures;
            ++done;
            continue;
        }
        const int batch = mode == Mode::eight_per_connection ? kPerConn : 1;
        // The last connection may carry fewer: 500 requests per worker make 62 connections of
        // eight and one of four.
        for (int i = 0; i < batch && done < requests; ++i, ++done) {
            // With a connection per request, timing starts before the dial. With eight, it starts
            // at each request, so the dial is in no sample.
            const auto t1 = i == 0 && mode == Mode::connection_per_request ? t0 : Clock::now();
            const DirRequest req = request(kind);
            auto reply = co_await ask(*c, req);
            if (!ok(reply, kind))
                ++samples->failures;
            // Failed replies are sampled as well, so the percentiles should be read together with
            // the failures counter.
            samples->add(Clock::now() - t1);
        }
        c->close(0, "done");
    }
}

asio::awaitable<void> batch(Kind kind, Mode mode, int requests, std::size_t workers,
                            Samples* samples) {
    auto ex = g_world->client_pool.get_executor();
    std::vector<pt_rt::Task<void>> tasks;
    // Integer division: the request count must be a multiple of the workers, or fewer are sent
    // than reported. 8,000 over 16 gives 500 each.
    const int each = requests / static_cast<int>(workers);
    // All workers are started before the first join, so that they run at the same time.
    for (std::size_t w = 0; w < workers; ++w)
        tasks.push_back(pt_rt::spawn(ex, worker(g_world->clients[w], kind, mode, each, samples)));
    for (auto& t : tasks)
        (void)co_await t.join();
}

// state.range(0): clients at once. With one, the latency is a request's
// own; with many, it includes the wait behind the others.
void run(benchmark::State& state, Kind kind, Mode mode, int requests) {
    Samples samples;
    const auto workers = static_cast<std::size_t>(state.range(0));
    // A lone client sends an eighth of the requests, 8,000 becoming 1,000, to keep the run short.
    // The item count below uses the reduced number.
    if (workers == 1)
        requests /= 8;
    for (auto _ : state)
        asio::co_spawn(g_world->client_pool.get_executor(),
                       batch(kind, mode, requests, workers, &samples), asio::use_future)
            .get();
    state.SetItemsProcessed(state.iterations() * requests);
    auto& v = samples.us;
    std::sort(v.begin(), v.end());
    if (!v.empty()) {
        state.counters["median_us"] = v[v.size() / 2];
        // For 750 sorted samples the median is index 375 and the 99th percentile index 742.
        state.counters["p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    }
    state.counters["failures"] = static_cast<double>(samples.failures.load());
}

void BM_QuicInfo_EightPerConnection(benchmark::State& s) {
    run(s, Kind::info, Mode::eight_per_connection, 8000);
}
void BM_QuicInfo_ConnectionPerRequest(benchmark::State& s) {
    run(s, Kind::info, Mode::connection_per_request, 2000);
}
void BM_QuicPut_EightPerConnection(benchmark::State& s) {
    run(s, Kind::put, Mode::eight_per_connection, 4000);
}
void BM_QuicPut_ConnectionPerRequest(benchmark::State& s) {
    run(s, Kind::put, Mode::connection_per_request, 2000);
}

#define PT_QUIC_BENCH(fn) \
    BENCHMARK(fn)->Arg(1)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond)
PT_QUIC_BENCH(BM_QuicInfo_EightPerConnection);
PT_QUIC_BENCH(BM_QuicInfo_ConnectionPerRequest);
PT_QUIC_BENCH(BM_QuicPut_EightPerConnection);
PT_QUIC_BENCH(BM_QuicPut_ConnectionPerRequest);

}  // namespace

// World lives in main and not in a static, so that stop() can shut everything down in order while
// the pools still have their threads.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    World w;
    g_world = &w;
    benchmark::RunSpecifiedBenchmarks();
    w.stop();
    benchmark::Shutdown();
    return 0;
}
