// 1 GiB over one QUIC stream between two endpoints on loopback, three ways
// in the same run: the bare stream copy (as bench_net does it), the same
// bytes as 1 MiB frames (write_frame / read_frame_capped), and those frames
// written through CountW and ThrottledW at rate 0 (the serving path with no
// limit). Counters: the median MB/s of each way over five rounds, and the
// frame ways' ratios to the bare copy (the goal is within 5%: 0.95 or more).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "conn/io.hpp"
#include "conn/limit.hpp"
#include "endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = std::size_t(1) << 30;
constexpr std::size_t kBody = pt_proto::wire::kMaxBody;  // 1 MiB frames: 1 MiB - 4 of body
constexpr std::size_t kBlock = std::size_t(1) << 20;

enum class Way { bare, frames, counted_throttled };

// Sends kTotal bytes one way and receives them; returns the bytes received
// and the seconds the copy took.
std::pair<std::size_t, double> copy(Way way) {
    auto make = [] {
        pt_net::EndpointConfig c;
        c.alpns = {"plumtrove/1"};
        c.transport = pt_net::node_transport_config();
        c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
        c.address_discovery = false;
        return pt_net::Endpoint::bind(std::move(c));
    };
    auto a = make(), b = make();
    if (!a || !b)
        return {0, 0};
    asio::io_context io;
    double secs = 0;
    auto body = [&]() -> asio::awaitable<std::size_t> {
        auto accept = [&]() -> asio::awaitable<pt_base::Result<pt_net::Connection>> {
            auto in = co_await b->accept();
            if (!in)
                co_return std::unexpected(in.error());
            co_return co_await in->accept();
        };
        pt_net::NodeAddr to{b->key(), b->bound_sockets(), {}};
        auto [dial, acc] = co_await (a->connect(to, "plumtrove/1") && accept());
        if (!dial || !acc)
            co_return 0;
        const auto t0 = Clock::now();
        auto send = [&]() -> asio::awaitable<void> {
            auto s = co_await dial->open_uni();
            if (!s)
                co_return;
            std::vector<std::uint8_t> buf(way == Way::bare ? kBlock : kBody, 0x5a);
            pt_node::conn::limit::Limiter unlimited(0, pt_rt::steady_clock());
            pt_node::conn::io::CountW counted(*s, pt_node::conn::io::make_counter());
            pt_node::conn::limit::ThrottledW throttled(counted, unlimited);
            for (std::size_t sent = 0; sent < kTotal; sent += buf.size()) {
                bool ok = false;
                if (way == Way::bare)
                    ok = (co_await s->write_all(buf)).has_value();
                else if (way == Way::frames)
                    ok = (co_await pt_node::conn::io::write_frame(*s, 66, buf)).has_value();
                else
                    ok = (co_await pt_node::conn::io::write_frame(throttled, 66, buf)).has_value();
                if (!ok)
                    co_return;
            }
            (void)s->finish();
        };
        auto recv = [&]() -> asio::awaitable<std::size_t> {
            auto r = co_await acc->accept_uni();
            if (!r)
                co_return 0;
            std::size_t got = 0;
            if (way == Way::bare) {
                std::vector<std::uint8_t> buf(kBlock);
                for (;;) {
                    auto n = co_await r->read(buf);
                    if (!n || *n == 0)
                        break;
                    got += *n;
                }
            } else {
                const auto cap = pt_node::conn::io::cap_of(kBody);
                for (;;) {
                    auto f = co_await pt_node::conn::io::read_frame_capped(*r, cap);
                    if (!f)
                        break;  // the end of the stream, inside the next header
                    got += f->body.size();
                }
            }
            co_return got;
        };
        auto got = co_await (send() && recv());
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        dial->close(0, "");
        co_return got;
    };
    auto fut = asio::co_spawn(io, body(), asio::use_future);
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    t1.join();
    t2.join();
    return {fut.get(), secs};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The three ways take turns, round after round (each round in a rotated
// order), so that load from elsewhere on the machine falls on all of them
// alike; the counters are the medians.
void BM_StreamCopies1GiB(benchmark::State& state) {
    constexpr int kRounds = 5;
    constexpr Way ways[] = {Way::bare, Way::frames, Way::counted_throttled};
    std::vector<double> rates[3];
    for (auto _ : state) {
        double total = 0;
        for (int round = 0; round < kRounds; ++round) {
            for (int k = 0; k < 3; ++k) {
                const int w = (round + k) % 3;
                auto [got, secs] = copy(ways[w]);
                if (got < kTotal - kBody || secs <= 0) {
                    state.SkipWithError("short copy");
                    return;
                }
                rates[w].push_back(static_cast<double>(got) / 1e6 / secs);
                total += secs;
            }
        }
        state.SetIterationTime(total);
    }
    const double bare = median(rates[0]), frames = median(rates[1]), throttled = median(rates[2]);
    state.counters["bare_MB/s"] = bare;
    state.counters["frames_MB/s"] = frames;
    state.counters["counted_throttled_MB/s"] = throttled;
    state.counters["frames_vs_bare"] = frames / bare;
    state.counters["counted_throttled_vs_bare"] = throttled / bare;
}

BENCHMARK(BM_StreamCopies1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
