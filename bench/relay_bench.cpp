// One QUIC stream through a relay on loopback next to the same stream on
// the direct path, in the same run: 256 MiB each. The relay runs in this
// process on plain HTTP with a rate limit high enough not to matter, so the
// figure is the relay's own cost (TCP hop, framing, forwarding). Counters:
// MB/s, the CPU the process used (in cores) and MB per CPU-second.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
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

constexpr std::size_t total = std::size_t(256) << 20;
// total must stay a multiple of block: send_all writes whole blocks, here 256 of them, and
// copy_once accepts a copy only if the received count equals total exactly.
constexpr std::size_t block = std::size_t(1) << 20;

// Written by the direct benchmark and read by the relayed one for its vs_direct counter. It stays
// 0 if the direct benchmark did not run or failed, and the counter is then left out.
double direct_mbps = 0;

// User plus system time of all threads in the process so far, in seconds. Only the difference
// between two calls is meaningful.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// One copy's figures; mbps is 0 on failure.
struct Copy {
    double mbps = 0;
    double cpu_cores = 0;  // CPU of the whole process (both nodes and the relay) per wall second
    double mb_per_cpu_s = 0;
};

void set_counters(benchmark::State& state, const Copy& c) {
    state.counters["MB/s"] = c.mbps;
    state.counters["cpu_cores"] = c.cpu_cores;
    state.counters["MB/cpu_s"] = c.mb_per_cpu_s;
}

// Success needs more than handing over the last block: after finish() the coroutine waits on
// stopped(), and its result decides the return value.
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

// Returns the bytes received. End of stream and a read error both end the loop, so a broken
// transfer shows up only as a count below total, which the caller checks.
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

// Runs beside the dialling side: it waits for one incoming attempt, then completes it. The
// endpoint is taken by value, so the coroutine frame holds its own handle while suspended.
Task<pt_base::Result<pt_net::Connection>> accept_one(pt_net::Endpoint ep) {
    auto in = co_await ep.accept();
    if (!in)
        co_return std::unexpected(in.error());
    co_return co_await in->accept();
}

pt_net::Endpoint bind(std::vector<std::string> relays, bool relay_only) {
    pt_net::EndpointConfig c;
    c.alpns = {"bench/1"};
    // Port 0 lets the system pick a free port, so both endpoints can be bound on loopback
    // together.
    c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
    c.transport = pt_net::node_transport_config();
    c.relays = std::move(relays);
    c.relay_only = relay_only;
    return *pt_net::Endpoint::bind(std::move(c));
}

Copy copy_once(bool relayed, const std::string& url) {
    // In a relayed copy only the dialling end is set to relay_only; b knows the relay but is not
    // restricted to it.
    auto a = bind(relayed ? std::vector<std::string>{url} : std::vector<std::string>{}, relayed);
    auto b = bind(relayed ? std::vector<std::string>{url} : std::vector<std::string>{}, false);
    asio::io_context io;
    // The closure holds references to this function's locals, and the coroutine uses them through
    // it. body must therefore outlive the coroutine, which it does because both run() calls return
    // before copy_once does.
    auto body = [&]() -> Task<Copy> {
        if (relayed && !(co_await a.wait_online(std::chrono::seconds(5)) &&
                         co_await b.wait_online(std::chrono::seconds(5))))
            co_return Copy{};
        // For the relayed copy the address holds b's key and nothing else, so the dialler is told
        // no socket address for b. The direct copy passes b's full node address.
        pt_net::NodeAddr to = relayed ? pt_net::NodeAddr{b.key(), {}, {}} : b.node_addr();
        // Both sides have to make progress together; awaiting connect alone would leave nobody
        // accepting.
        auto [dial, acc] = co_await (a.connect(to, "bench/1") && accept_one(b));
        if (!dial || !acc)
            co_return Copy{};
        // Started once the connection is up and read again before the closes, so set-up and
        // teardown count in neither figure.
        auto t0 = std::chrono::steady_clock::now();
        double c0 = cpu_seconds();
        auto [ok, got] = co_await (send_all(*dial) && recv_all(*acc));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = cpu_seconds() - c0;
        co_await a.close();
        co_await b.close();
        if (!ok || got != total)
            co_return Copy{};
        double mb = static_cast<double>(total) / 1e6;
        // Megabytes are decimal here: 256 MiB is about 268.4 MB. A copy taking 0.5 s of wall time
        // and 1 s of CPU gives about 537 MB/s, 2 cores and 268 MB per CPU-second.
        co_return Copy{mb / wall, cpu / wall, cpu > 0 ? mb / cpu : 0};
    };
    // Spawned before run(), which would return at once on a context without work. Two threads then
    // drive the context, and get() returns the result or rethrows what the coroutine threw.
    auto fut = asio::co_spawn(io, body(), asio::use_future);
    std::thread t([&] { io.run(); });
    io.run();
    t.join();
    return fut.get();
}

void BM_DirectStream256MiB(benchmark::State& state) {
    for (auto _ : state) {
        auto c = copy_once(false, "");
        direct_mbps = c.mbps;
        if (direct_mbps == 0)
            state.SkipWithError("direct copy failed");
        // Turns the speed back into the seconds of the copy alone, leaving out binding and
        // connecting. The lower bound avoids dividing by zero after a failed copy.
        state.SetIterationTime(static_cast<double>(total) / 1e6 / std::max(direct_mbps, 1e-9));
        set_counters(state, c);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_RelayedStream256MiB(benchmark::State& state) {
    auto fd = pt_net::listen_tcp(pt_net::SocketAddr::v4({127, 0, 0, 1}, 0));
    pt_net::RelayServerConfig cfg;
    cfg.http_fd = *fd;
    cfg.rate = 0xffffffffu;
    cfg.burst = 0xffffffffu;
    cfg.queue_bytes = 4 << 20;
    auto srv = pt_net::RelayServer::start(std::move(cfg));
    // The listener was bound to port 0, so the URL is made from the address the running server
    // reports.
    auto url = pt_net::relay_url_for(srv->http_addr()->to_string(), false);
    for (auto _ : state) {
        auto c = copy_once(true, url);
        if (c.mbps == 0)
            state.SkipWithError("relayed copy failed");
        state.SetIterationTime(static_cast<double>(total) / 1e6 / std::max(c.mbps, 1e-9));
        set_counters(state, c);
        // The relayed speed as a fraction of the direct one: 400 MB/s against 800 gives 0.5.
        if (direct_mbps > 0)
            state.counters["vs_direct"] = c.mbps / direct_mbps;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
    srv->shutdown();
}

}  // namespace

// Manual time makes the library use the SetIterationTime values, and one iteration means one 256
// MiB copy. The direct benchmark is registered first so that direct_mbps is set when the relayed
// one reads it.
BENCHMARK(BM_DirectStream256MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayedStream256MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
