// Latency of one chat-size frame between two nodes on an open loopback
// connection, from send_uni on one node to its dispatch on the other (the
// frame is read, admitted, checked and rejected, which the other node
// reports as a notice; the notice's arrival ends the measurement). Beside
// it, in the same run, a bare one-way stream of the same size between two
// endpoints: open, write, finish, and the receiver's accept and read to the
// end. Counters: p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "conn/conns.hpp"
#include "conn/io.hpp"
#include "node_testing.hpp"
#include "test_net.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using pt_node::testing::TestNet;

constexpr std::size_t kChatBody = 300;

void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_SendUniToDispatch(benchmark::State& state) {
    TestNet net({.real_clock = true});
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    net.make_roommates({&ann, &bob});
    net.give_hints(ann, bob);
    if (!ann.run(pt_node::conn::ensure_conn(ann.core, bob.key))) {
        state.SkipWithError("no connection");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bob.collect();
    // A chat frame whose body is no signed record: read, admitted and
    // rejected by the checks.
    const pt_node::core::Bytes body(kChatBody, 0xff);
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto sent = ann.run(pt_node::conn::send_uni(ann.core, bob.key, 32, body));
        if (!sent) {
            state.SkipWithError("send failed");
            return;
        }
        for (;;) {
            if (auto e = bob.fixture->events.try_recv(); e && e->as<pt_node::api::Event::Notice>())
                break;
            std::this_thread::yield();
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, us);
}
BENCHMARK(BM_SendUniToDispatch)->Iterations(2000)->UseRealTime();

void BM_BareUniStream(benchmark::State& state) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
        ts.emplace_back([&] { io.run(); });
    auto pair = asio::co_spawn(io, pt_node::testing::linked_pair(), asio::use_future).get();
    if (!pair) {
        state.SkipWithError("no connection");
        guard.reset();
        io.stop();
        for (auto& t : ts)
            t.join();
        return;
    }
    const std::vector<std::uint8_t> frame(kChatBody + 8, 0xff);
    std::vector<double> us;
    auto one = [&]() -> asio::awaitable<void> {
        auto send = [&]() -> asio::awaitable<void> {
            auto s = co_await pair->a_conn.open_uni();
            (void)co_await s->write_all(frame);
            (void)s->finish();
        };
        auto recv = [&]() -> asio::awaitable<void> {
            auto r = co_await pair->b_conn.accept_uni();
            (void)co_await r->read_to_end(1 << 20);
        };
        co_await (send() && recv());
    };
    for (auto _ : state) {
        const auto t0 = Clock::now();
        asio::co_spawn(io, one(), asio::use_future).get();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, us);
    guard.reset();
    io.stop();
    for (auto& t : ts)
        t.join();
}
BENCHMARK(BM_BareUniStream)->Iterations(2000)->UseRealTime();

}  // namespace
