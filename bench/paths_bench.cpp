// 256 MiB over one QUIC stream on loopback, three ways in one run: a
// connection made through a relay that then moved to a direct path by hole
// punching, a direct connection, and a relay-only one. The moved connection
// also reports how long after its handshake the move took. The relay runs in
// this process on plain HTTP with a rate limit high enough not to matter.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "endpoint.hpp"
#include "relay_server.hpp"
#include "relay_url.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using pt_net::Task;
using Clock = std::chrono::steady_clock;

// Measures stream throughput between two endpoints in one process, with the path between them
// chosen by Mode. copy_once binds both ends, connects them, for Mode::moved waits until both are
// on a direct path, and only then times send_all against recv_all. Each benchmark passes its
// Results through add into a Sums and reports the means in finish. The direct benchmark has to run
// first, because it sets direct_mbps, which the others divide by. The total must be a whole number
// of blocks (here 256), or the sender would overshoot it.
constexpr std::size_t total = std::size_t(256) << 20;
constexpr std::size_t block = std::size_t(1) << 20;

enum class Mode { moved, direct, relay_only };

// The defaults mean failure, so copy_once can return an untouched Result from any early exit.
struct Result {
    double mbps = 0;      // 0 on failure
    double move_ms = -1;  // handshake to the move (moved only)
};

double direct_mbps = 0;

// Takes the connection by value so that the coroutine frame holds its own handle. After finish()
// it also waits on stopped(), and that wait counts in the measured time, because the copy ends
// when both halves have returned.
Task<bool> send_all(pt_net::Connection c) {
    auto s = co_await c.open_uni();
    if (!s)
        co_return false;
    std::vector<std::uint8_t> buf(block, 0x5a);
    for (std::size_t sent = 0; sent < total; sent += block)
        if (!co_await s->write_all(buf))
            co_return false;
    (void)s->finish();
    auto done = co_await s->stopped();
    co_return done.has_value();
}

// A read error and the end of the stream both end the loop. The caller tells them apart by
// comparing the count with total.
Task<std::size_t> recv_all(pt_net::Connection c) {
    auto s = co_await c.accept_uni();
    if (!s)
        co_return 0;
    std::vector<std::uint8_t> buf(block);
    std::size_t got = 0;
    for (;;) {
        auto n = co_await s->read(buf);
        if (!n || *n == 0)
            break;
        got += *n;
    }
    co_return got;
}

Task<pt_base::Result<pt_net::Connection>> accept_one(pt_net::Endpoint ep) {
    auto in = co_await ep.accept();
    if (!in)
        co_return std::unexpected(in.error());
    co_return co_await in->accept();
}

// Waits (at most 10 s) until both ends run on a direct path.
Task<bool> moved(pt_net::Connection c) {
    auto ex = co_await asio::this_coro::executor;
    // Set once outside the loop, so several path changes share the same ten seconds rather than
    // each starting a new wait.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    auto known = c.paths();
    // Only the first path is looked at. If it is direct already, the loop is skipped and the move
    // time comes out near zero.
    while (known.empty() || !known[0].is_direct()) {
        asio::steady_timer t(ex, deadline);
        // Races the next change from the known paths against the timer, and the loser is
        // cancelled. Index 0 means the change came first; a timeout or a failed wait gives false.
        auto r = co_await (c.path_change(known) || t.async_wait(asio::use_awaitable));
        if (r.index() != 0 || !std::get<0>(r))
            co_return false;
        known = *std::get<0>(r);
    }
    co_return true;
}

pt_net::Endpoint bind(std::vector<std::string> relays, bool relay_only) {
    pt_net::EndpointConfig c;
    c.alpns = {"bench/1"};
    // Port 0 lets the system pick a free port, so both ends can sit on the same loopback address.
    c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
    c.transport = pt_net::node_transport_config();
    c.relays = std::move(relays);
    c.relay_only = relay_only;
    return *pt_net::Endpoint::bind(std::move(c));
}

Result copy_once(Mode mode, const std::string& url) {
    bool relayed = mode != Mode::direct;
    auto relays = relayed ? std::vector<std::string>{url} : std::vector<std::string>{};
    // Only the dialling end is bound as relay-only; b is bound the same way as for a moved
    // connection.
    auto a = bind(relays, mode == Mode::relay_only);
    auto b = bind(relays, false);
    asio::io_context io;
    auto body = [&]() -> Task<Result> {
        Result r;
        // This is the plain &&, so the waits run one after the other, up to 5 s each, and a
        // failure of the first skips the second. Both ends must be online, since the dial below
        // has only a key to go by.
        if (relayed && !(co_await a.wait_online(std::chrono::seconds(5)) &&
                         co_await b.wait_online(std::chrono::seconds(5))))
            co_return r;
        // The moved case dials by key alone, so the handshake goes through
        // the relay; the dial that races a direct address is the tests'.
        pt_net::NodeAddr to = relayed ? pt_net::NodeAddr{b.key(), {}, {}} : b.node_addr();
        // Here && runs both coroutines at the same time: the accepting side has to answer while
        // connect waits for the handshake.
        auto [dial, acc] = co_await (a.connect(to, "bench/1") && accept_one(b));
        if (!dial || !acc)
            co_return r;
        if (mode == Mode::moved) {
            auto t = Clock::now();
            auto [d, c] = co_await (moved(*dial) && moved(*acc));
            if (!d || !c)
                co_return r;
            r.move_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        }
        // Started after any wait for the move and read before the closes, so neither counts in the
        // rate.
        auto t0 = Clock::now();
        auto [ok, got] = co_await (send_all(*dial) && recv_all(*acc));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        co_await a.close();
        co_await b.close();
        // A rate is given only if the sender succeeded and each byte arrived. 256 MiB is 268.4 MB,
        // so half a second gives about 537 MB/s.
        if (ok && got == total)
            r.mbps = static_cast<double>(total) / 1e6 / wall;
        co_return r;
    };
    // The coroutine is queued before the threads enter run(), so they find work; this thread is
    // the second one. run() returns once the work is done.
    auto fut = asio::co_spawn(io, body(), asio::use_future);
    std::thread t([&] { io.run(); });
    io.run();
    t.join();
    return fut.get();
}

// One relay serves all iterations of a benchmark. It listens on port 0, so the URL can only be
// built from the address the started server reports.
struct BenchRelay {
    pt_net::RelayServer srv;
    std::string url;
    BenchRelay() {
        auto fd = pt_net::listen_tcp(pt_net::SocketAddr::v4({127, 0, 0, 1}, 0));
        pt_net::RelayServerConfig cfg;
        cfg.http_fd = *fd;
        cfg.rate = 0xffffffffu;
        cfg.burst = 0xffffffffu;
        cfg.queue_bytes = 4 << 20;
        srv = *pt_net::RelayServer::start(std::move(cfg));
        url = pt_net::relay_url_for(srv.http_addr()->to_string(), false);
    }
    ~BenchRelay() { srv.shutdown(); }
};

// Sums over the iterations; the counters show their means.
struct Sums {
    // moved is set once an iteration reports a move, so move_ms is shown only for the benchmark
    // that has one.
    double mbps = 0, move_ms = 0;
    bool moved = false;
};

void add(benchmark::State& state, Sums& sums, const Result& r) {
    if (r.mbps == 0)
        state.SkipWithError("copy failed");
    // Turns the rate back into seconds, as manual timing needs: 268.4 MB at 537 MB/s is 0.5 s. The
    // lower bound keeps a failed copy's rate of 0 from dividing.
    state.SetIterationTime(static_cast<double>(total) / 1e6 / std::max(r.mbps, 1e-9));
    sums.mbps += r.mbps;
    if (r.move_ms >= 0) {
        sums.moved = true;
        sums.move_ms += r.move_ms;
    }
}

void finish(benchmark::State& state, const Sums& sums) {
    using C = benchmark::Counter;
    state.counters["MB/s"] = C(sums.mbps, C::kAvgIterations);
    // Left out when no direct rate was measured, for example when a filter skips that benchmark.
    // For the direct one it comes to 1: rates of 400, 500 and 600 sum to 1500, over a mean of 500
    // gives 3, and averaged over three iterations 1.
    if (direct_mbps > 0)
        state.counters["vs_direct"] = C(sums.mbps / direct_mbps, C::kAvgIterations);
    if (sums.moved)
        state.counters["move_ms"] = C(sums.move_ms, C::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_Direct256MiB(benchmark::State& state) {
    Sums sums;
    for (auto _ : state)
        add(state, sums, copy_once(Mode::direct, ""));
    // Set before finish, which reads it.
    direct_mbps =
        sums.mbps / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    finish(state, sums);
}

void BM_RelayedThenDirect256MiB(benchmark::State& state) {
    BenchRelay relay;
    Sums sums;
    for (auto _ : state)
        add(state, sums, copy_once(Mode::moved, relay.url));
    finish(state, sums);
}

void BM_RelayOnly256MiB(benchmark::State& state) {
    BenchRelay relay;
    Sums sums;
    for (auto _ : state)
        add(state, sums, copy_once(Mode::relay_only, relay.url));
    finish(state, sums);
}

}  // namespace

// Benchmarks run in the order they are registered, so this one must stay ahead of the two that
// compare against it.
BENCHMARK(BM_Direct256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayedThenDirect256MiB)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayOnly256MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
