// 1 GiB over one QUIC stream between two endpoints on loopback, next to a
// plain TCP copy of the same size in the same run. Counters: MB/s, the CPU
// the process used (in cores: 1.0 is one core busy for the whole copy), MB
// per CPU-second and, for QUIC, the ratio to the TCP figure measured just
// before.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "endpoint.hpp"
#include "endpoint_testing.hpp"

// The bare QUIC stream's MB/s of the last run, for benchmarks built with this
// file that compare against it (bench_download).
double pt_bench_quic_mbps = 0;

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Exactly 1024 blocks of 1 MiB. The QUIC sender counts in whole blocks, so total must stay a
// multiple of block or it would send too much.
constexpr std::size_t total = std::size_t(1) << 30;
constexpr std::size_t block = std::size_t(1) << 20;

// Set by the TCP row and read by the QUIC row. It stays 0 when a filter leaves the TCP row out,
// and vs_tcp is then not reported.
double tcp_mbps = 0;

// User plus system time of all threads in the process, so both ends of a copy are counted
// together.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// The wall clock and CPU clock start when the object is made, so where it is constructed decides
// what a row measures: both rows do so once their connection stands.
struct Measure {
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    double c0 = cpu_seconds();
    // Sets the counters; returns MB/s.
    double finish(benchmark::State& state, std::size_t bytes) {
        // For 1 GiB in 0.5 s of wall time and 1 s of CPU time: 1073.7 MB / 0.5 s is about 2147
        // MB/s, cpu_cores is 2 and MB/cpu_s about 1074. MB here means 10^6 bytes.
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = cpu_seconds() - c0;
        // The rows use manual time, so this value is the time the library reports for the
        // iteration.
        state.SetIterationTime(wall);
        double mbps = static_cast<double>(bytes) / 1e6 / wall;
        state.counters["MB/s"] = mbps;
        state.counters["cpu_cores"] = cpu / wall;
        // MB moved per second of CPU the whole process used: the cost per
        // byte, whatever share of the machine the run got.
        state.counters["MB/cpu_s"] = cpu > 0 ? static_cast<double>(bytes) / 1e6 / cpu : 0;
        return mbps;
    }
};

// One thread writes while the benchmark's own thread reads, over blocking sockets. The sockets are
// made anew for each iteration, before the clock starts.
void BM_TcpLoopback1GiB(benchmark::State& state) {
    for (auto _ : state) {
        int ls = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        // The port in the address is 0, so the kernel picks a free one; getsockname writes it back
        // into the same struct, which connect then uses.
        if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(ls, 1) != 0 || getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
            state.SkipWithError("could not set up a TCP listener");
            return;
        }
        // Connecting before accepting works on one thread because the kernel completes the
        // handshake for a listening socket and queues the connection.
        int cs = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(cs, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            state.SkipWithError("could not connect over TCP");
            return;
        }
        int rs = ::accept(ls, nullptr, nullptr);
        Measure m;
        // Needs its own thread: a blocking write stops once the socket buffers are full and goes
        // on only when the other end reads.
        std::thread writer([cs] {
            std::vector<std::uint8_t> buf(block, 0x5a);
            std::size_t sent = 0;
            while (sent < total) {
                // A write may take fewer bytes than asked, so the count returned moves the
                // position and the minimum cuts the last piece.
                ssize_t n = ::write(cs, buf.data(), std::min(block, total - sent));
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(cs, SHUT_WR);
        });
        std::vector<std::uint8_t> buf(block);
        std::size_t got = 0;
        // Reads until end of stream, which the writer's shutdown brings about. It shuts down after
        // a failed write too, so the reader does not wait forever and the byte count shows the
        // shortfall.
        for (;;) {
            ssize_t n = ::read(rs, buf.data(), buf.size());
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        writer.join();
        tcp_mbps = m.finish(state, got);
        ::close(rs);
        ::close(cs);
        ::close(ls);
        if (got != total)
            state.SkipWithError("short TCP copy");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_QuicLoopback1GiB(benchmark::State& state) {
    const std::string proto = "plumtrove/1";
    auto make = [&] {
        pt_net::EndpointConfig c;
        c.alpns = {proto};
        c.transport = pt_net::node_transport_config();
        // Port 0 gives each endpoint a free port of its own; the dialler learns the real one
        // through bound_sockets().
        c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
        return pt_net::Endpoint::bind(std::move(c));
    };
    // The endpoints are bound once and serve every iteration, outside the measured time.
    auto a = make(), b = make();
    if (!a || !b) {
        state.SkipWithError("could not bind the endpoints");
        return;
    }
    for (auto _ : state) {
        asio::io_context io;
        // Empty until both sides are connected. It lies outside the coroutine so that finish can
        // run after the threads have ended.
        std::optional<Measure> m;
        std::size_t packet = 0;  // the size the dialler's path settled on
        auto body = [&]() -> pt_net::Task<std::size_t> {
            auto accept = [&]() -> pt_net::Task<pt_base::Result<pt_net::Connection>> {
                auto in = co_await b->accept();
                if (!in)
                    co_return std::unexpected(in.error());
                co_return co_await in->accept();
            };
            pt_net::NodeAddr to{b->key(), b->bound_sockets(), {}};
            // Dialling and accepting have to run at the same time, as the handshake needs both
            // ends; the operator waits for both results.
            auto [dial, acc] = co_await (a->connect(to, proto) && accept());
            // Returning 0 fails the comparison with total below, which turns a failed connection
            // into a skipped row.
            if (!dial || !acc)
                co_return 0;
            m.emplace();
            // A coroutine made from a lambda reaches its captures through the lambda object, so
            // send and recv are named locals that live until both have finished.
            auto send = [&]() -> pt_net::Task<void> {
                auto s = co_await dial->open_uni();
                if (!s)
                    co_return;
                std::vector<std::uint8_t> buf(block, 0x5a);
                for (std::size_t sent = 0; sent < total; sent += block)
                    if (!co_await s->write_all(buf))
                        co_return;
                (void)s->finish();
            };
            auto recv = [&]() -> pt_net::Task<std::size_t> {
                auto r = co_await acc->accept_uni();
                if (!r)
                    co_return 0;
                std::vector<std::uint8_t> buf(block);
                std::size_t got = 0;
                for (;;) {
                    // An error and the end of the stream both stop the loop; the byte count tells
                    // them apart later.
                    auto n = co_await r->read(buf);
                    if (!n || *n == 0)
                        break;
                    got += *n;
                }
                co_return got;
            };
            // send yields no value, so the combined result is just the byte count from recv.
            auto got = co_await (send() && recv());
            // Asked while the connection is still open, before the close on the next line.
            packet = pt_net::test_packet_size(*dial);
            dial->close(0, "");
            co_return got;
        };
        // Spawned before the threads start, because run() returns at once when a context has no
        // work. The future carries the byte count, or an exception, out of the coroutine.
        auto fut = asio::co_spawn(io, body(), asio::use_future);
        // Two threads serve the one context, so that sending and receiving can progress at the
        // same time. Both are joined before packet and m are read here.
        std::thread t1([&] { io.run(); });
        std::thread t2([&] { io.run(); });
        t1.join();
        t2.join();
        std::size_t got = fut.get();
        if (got != total || !m) {
            state.SkipWithError("short QUIC copy");
            return;
        }
        // The clock stops here, so the measured time also holds the close and the end of both
        // threads.
        double mbps = m->finish(state, got);
        // Published for the download benchmark, which leaves out its x_quic counter while this is
        // 0.
        pt_bench_quic_mbps = mbps;
        state.counters["packet"] = static_cast<double>(packet);
        // For example, 1500 MB/s here after 3000 MB/s over TCP gives 0.5.
        if (tcp_mbps > 0)
            state.counters["vs_tcp"] = mbps / tcp_mbps;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// TCP first: the QUIC run reports its ratio to it.
BENCHMARK(BM_TcpLoopback1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicLoopback1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
