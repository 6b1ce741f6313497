// Run-time kit: channel throughput across threads and the cost of a notify
// round trip, next to Asio's own concurrent_channel doing the same work.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channel.hpp"
#include "notify.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Counts the calling thread too: run_threads starts three more and runs the context on the caller
// as the fourth.
constexpr int kThreads = 4;
constexpr int kProducers = 4;
// One iteration moves 4 x 50,000 = 200,000 messages, the figure SetItemsProcessed is given.
constexpr int kPerProducer = 50000;

// Runs the context until it has no work left. The coroutines must be spawned before the call,
// since run() returns at once on a context without work.
void run_threads(asio::io_context& ctx) {
    std::vector<std::thread> ts;
    for (int i = 1; i < kThreads; ++i)
        ts.emplace_back([&] { ctx.run(); });
    ctx.run();
    // The threads hold ctx by reference, so they must end before the caller's iteration destroys
    // it.
    for (auto& t : ts)
        t.join();
}

void BM_RtChannelThroughput(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context ctx(kThreads);
        auto [tx, rx] = pt_rt::channel<int>();
        // The coroutine lambdas capture nothing and take what they need as parameters: the closure
        // is a temporary that is gone before the coroutine runs, while parameters are kept in its
        // frame.
        for (int p = 0; p < kProducers; ++p)
            asio::co_spawn(
                ctx,
                [](pt_rt::Sender<int> tx) -> awaitable<void> {
                    // There is no co_await on send, so a producer never suspends and puts all its
                    // messages in within one turn on one thread.
                    for (int i = 0; i < kPerProducer; ++i)
                        (void)tx.send(i);
                    co_return;
                }(tx),
                asio::detached);
        // The producers hold their own copies of the sender, and none has run yet, because nothing
        // runs the context before run_threads.
        tx.close();
        asio::co_spawn(
            ctx,
            [](pt_rt::Receiver<int> rx) -> awaitable<void> {
                long sum = 0;
                // Tests whether a value came, not the value itself, so the 0 that each producer
                // sends first does not end the loop.
                while (auto v = co_await rx.recv())
                    sum += *v;
                benchmark::DoNotOptimize(sum);
            }(std::move(rx)),
            asio::detached);
        run_threads(ctx);
    }
    state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}
// Wall time is the base for the rates, because the work is spread over threads whose processor
// time the main thread's clock would not show.
BENCHMARK(BM_RtChannelThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AsioConcurrentChannelThroughput(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context ctx(kThreads);
        // Holds up to 1,024 messages; when it is full, a producer's async_send suspends until the
        // receiver makes room.
        AsioChannel ch(ctx, 1024);
        std::atomic<int> left = kProducers;
        for (int p = 0; p < kProducers; ++p)
            asio::co_spawn(
                ctx,
                [](AsioChannel& ch, std::atomic<int>& left) -> awaitable<void> {
                    for (int i = 0; i < kPerProducer; ++i)
                        co_await ch.async_send(boost::system::error_code{}, i, asio::use_awaitable);
                    // The atomic decrement lets exactly one producer see zero, and only after all
                    // have finished sending. Messages still buffered at the close are received
                    // before the receiver gets the error.
                    if (--left == 0)
                        ch.close();
                }(ch, left),
                asio::detached);
        asio::co_spawn(
            ctx,
            [](AsioChannel& ch) -> awaitable<void> {
                long sum = 0;
                for (;;) {
                    // as_tuple hands the error over as a value, so the close ends the loop through
                    // ec instead of an exception.
                    auto [ec, v] = co_await ch.async_receive(asio::as_tuple(asio::use_awaitable));
                    if (ec)
                        break;
                    sum += v;
                }
                benchmark::DoNotOptimize(sum);
            }(ch),
            asio::detached);
        run_threads(ctx);
    }
    state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}
BENCHMARK(BM_AsioConcurrentChannelThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kRoundTrips = 20000;

void BM_RtNotifyRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context ctx(2);
        pt_rt::Notify ping, pong;
        asio::co_spawn(
            ctx,
            [](pt_rt::Notify& ping, pt_rt::Notify& pong) -> awaitable<void> {
                for (int i = 0; i < kRoundTrips; ++i) {
                    // This side waits first and the other notifies first; if both waited first,
                    // neither would go on. The exchange also needs a notify that comes before the
                    // wait to be kept.
                    co_await ping.notified();
                    pong.notify_one();
                }
            }(ping, pong),
            asio::detached);
        asio::co_spawn(
            ctx,
            [](pt_rt::Notify& ping, pt_rt::Notify& pong) -> awaitable<void> {
                for (int i = 0; i < kRoundTrips; ++i) {
                    ping.notify_one();
                    co_await pong.notified();
                }
            }(ping, pong),
            asio::detached);
        // Together with the caller this makes two threads, matching the context's concurrency
        // hint.
        std::thread t([&] { ctx.run(); });
        ctx.run();
        t.join();
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_RtNotifyRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AsioChannelRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context ctx(2);
        // With room for one message, a send into an empty channel completes without waiting for
        // the receiver, so each channel acts as a one-place signal.
        AsioChannel ping(ctx, 1), pong(ctx, 1);
        asio::co_spawn(
            ctx,
            [](AsioChannel& ping, AsioChannel& pong) -> awaitable<void> {
                for (int i = 0; i < kRoundTrips; ++i) {
                    (void)co_await ping.async_receive(asio::use_awaitable);
                    co_await pong.async_send(boost::system::error_code{}, i, asio::use_awaitable);
                }
            }(ping, pong),
            asio::detached);
        asio::co_spawn(
            ctx,
            [](AsioChannel& ping, AsioChannel& pong) -> awaitable<void> {
                for (int i = 0; i < kRoundTrips; ++i) {
                    co_await ping.async_send(boost::system::error_code{}, i, asio::use_awaitable);
                    (void)co_await pong.async_receive(asio::use_awaitable);
                }
            }(ping, pong),
            asio::detached);
        std::thread t([&] { ctx.run(); });
        ctx.run();
        t.join();
    }
    state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_AsioChannelRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
