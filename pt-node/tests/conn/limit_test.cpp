/*
 * Checks a token-bucket rate limiter and the stream wrappers that draw on it. The first tests
 * drive the limiter directly: a take is answered with granted bytes or with a wait, and a manual
 * clock decides how many tokens accrue in between. The later ones put the wrappers around small
 * in-memory streams inside coroutines, where the clock may only move once the writers are asleep.
 */
#include "conn/limit.hpp"

#include <gtest/gtest.h>

#include "node_testing.hpp"
#include "task.hpp"

namespace pt_node::conn::limit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pt_node::testing::run_co;

// The -1 ns stands for an answer that isn't a wait and can't match an expected one.
std::chrono::nanoseconds wait_of(const Answer& a) {
    auto* w = std::get_if<Wait>(&a);
    return w ? w->wait : std::chrono::nanoseconds(-1);
}
// A wait also comes out as 0, so 0 alone doesn't tell it from a grant of nothing.
std::uint64_t granted(const Answer& a) {
    auto* g = std::get_if<Granted>(&a);
    return g ? g->bytes : 0;
}

TEST(Limiter, Shapes) {
    // The bucket holds a quarter of a second's bytes, but at least 16,384. The step is a quarter
    // of the rate rounded down, at least 1, and stays at 4,096 for the 100,000 B/s used below.
    EXPECT_EQ(burst(0), 16384.0);
    EXPECT_EQ(burst(100'000), 25'000.0);
    EXPECT_EQ(step(0), 1u);
    EXPECT_EQ(step(3), 1u);
    EXPECT_EQ(step(4), 1u);
    EXPECT_EQ(step(1000), 250u);
    EXPECT_EQ(step(16'383), 4095u);
    EXPECT_EQ(step(16'384), 4096u);
}

TEST(Limiter, UnlimitedGrantsEverything) {
    pt_rt::ManualClock clock;
    Limiter l(0, clock);
    EXPECT_EQ(granted(l.take(5'000'000)), 5'000'000u);
    l.refund(100);
    // The bucket is still exactly full after a huge take and a refund, so unlimited takes cost no
    // tokens and a refund can't overfill it.
    EXPECT_EQ(l.tokens(), 16384.0);
    EXPECT_EQ(granted(l.take(0)), 0u);
}

TEST(Limiter, BurstThenStep) {
    pt_rt::ManualClock clock;
    Limiter l(100'000, clock);
    EXPECT_EQ(l.tokens(), 25'000.0);
    EXPECT_EQ(granted(l.take(100'000)), 25'000u);
    EXPECT_EQ(wait_of(l.take(100'000)), 40'960'000ns);  // 4,096 tokens at 100,000 B/s
    clock.advance(10ms);                                // 1,000 tokens accrue
    // The wait covers only what is missing: (4,096 - 1,000) / 100,000 s = 30.96 ms.
    EXPECT_EQ(wait_of(l.take(100'000)), 30'960'000ns);
    clock.advance(31ms);
    EXPECT_EQ(granted(l.take(100'000)), 4'100u);  // anything from the step to the bucket
}

TEST(Limiter, SlowRatesMoveSmallPieces) {
    pt_rt::ManualClock clock;
    Limiter l(2, clock);
    EXPECT_EQ(granted(l.take(16'384)), 16'384u);
    // step(2) is 1, so the wait is for a single token at 2 per second, not for all 10.
    EXPECT_EQ(wait_of(l.take(10)), 500ms);
    clock.advance(500ms);
    EXPECT_EQ(granted(l.take(10)), 1u);

    Limiter k(1000, clock);
    EXPECT_EQ(granted(k.take(16'384 - 200)), 16'184u);
    EXPECT_EQ(wait_of(k.take(1000)), 50ms);  // 250 needed, 200 there
    EXPECT_EQ(granted(k.take(100)), 100u);   // asking for less needs less
}

TEST(Limiter, TinyWaitsBecomeAMillisecond) {
    pt_rt::ManualClock clock;
    Limiter l(100'000, clock);
    // 25,000 - 20,905 leaves 4,095 tokens, one short of the step.
    EXPECT_EQ(granted(l.take(20'905)), 20'905u);
    EXPECT_EQ(wait_of(l.take(4096)), 1ms);  // 10 µs computed
}

TEST(Limiter, RateChangesNeverTopUp) {
    pt_rt::ManualClock clock;
    Limiter l(200'000, clock);
    EXPECT_EQ(granted(l.take(20'000)), 20'000u);
    EXPECT_EQ(l.tokens(), 30'000.0);
    l.set_rate(0);
    // At rate 0 the bucket holds 16,384, so the 30,000 are cut down to that. Going back to the
    // higher rate doesn't restore them.
    EXPECT_EQ(l.tokens(), 16'384.0);
    clock.advance(1s);  // not credited: the refill starts at the next rate change
    l.set_rate(200'000);
    EXPECT_EQ(l.tokens(), 16'384.0);
    clock.advance(100ms);
    EXPECT_EQ(granted(l.take(1)), 1u);
    EXPECT_EQ(l.tokens(), 16'384.0 + 20'000.0 - 1);
}

// A reader that delivers at most `max` bytes per read.
struct ShortReader {
    std::size_t max;
    io::Task<io::StreamResult<std::size_t>> read(std::span<std::uint8_t> buf) {
        co_return std::min(max, buf.size());
    }
};

// Takes everything it is given.
struct Sink {
    std::uint64_t bytes = 0;
    io::Task<io::StreamResult<std::size_t>> write(io::ByteView data) {
        bytes += data.size();
        co_return data.size();
    }
};

TEST(Throttled, ReadRefundsWhatItDidNotUse) {
    run_co(
        []() -> asio::awaitable<void> {
            pt_rt::ManualClock clock;
            Limiter l(100'000, clock);
            ShortReader inner{300};
            ThrottledR r(inner, l);
            std::vector<std::uint8_t> buf(4096);
            auto n = co_await r.read(buf);
            EXPECT_EQ(n.value_or(0), 300u);
            EXPECT_EQ(l.tokens(), 25'000.0 - 300);  // 4,096 granted, 3,796 back
        },
        30s, 1);
}

// Two streams share 100,000 B/s: 1 MB takes the 25,000-byte burst, then
// 9.75 s at the rate, give or take one step.
TEST(Throttled, TwoWritersShareTheRate) {
    run_co(
        []() -> asio::awaitable<void> {
            pt_rt::ManualClock clock;
            const auto start = clock.now();
            Limiter shared(100'000, clock);
            Sink a, b;
            auto ex = co_await asio::this_coro::executor;
            // The coroutines reach sink's limiter and the clock through this lambda's captures
            // after each suspension, so it has to outlive both tasks. The joins below see to that.
            auto send = [&](Sink& sink) -> asio::awaitable<pt_rt::Instant> {
                ThrottledW w(sink, shared);
                std::vector<std::uint8_t> data(500'000, 1);
                auto r = co_await io::write_all(w, data);
                EXPECT_TRUE(r.has_value());
                co_return clock.now();
            };
            auto ta = pt_rt::spawn(ex, send(a));
            auto tb = pt_rt::spawn(ex, send(b));
            // Virtual time moves only when both writers sleep.
            while (!ta.is_finished() || !tb.is_finished()) {
                const std::size_t running = !ta.is_finished() + !tb.is_finished();
                co_await testing::settle([&] {
                    const std::size_t now_running = !ta.is_finished() + !tb.is_finished();
                    return clock.pending() == running || now_running < running;
                });
                // Advancing while a writer still runs would move time on before it has asked for
                // its next tokens, and the measured duration would be off. If a writer finished
                // during settle, the loop counts again first.
                if (clock.pending() == running)
                    clock.advance_to_next();
            }
            const auto ea = (co_await ta.join()).value();
            const auto eb = (co_await tb.join()).value();
            const double secs = std::chrono::duration<double>(std::max(ea, eb) - start).count();
            EXPECT_EQ(a.bytes + b.bytes, 1'000'000u);
            // One step is 4,096 / 100,000 = 0.04096 s, which sets the tolerance.
            EXPECT_NEAR(secs, 9.75, 0.041) << secs;
        },
        60s, 1);
}

// A stream asleep on a slow limit picks up a removed limit within a second.
TEST(Throttled, NewRateReachesASleepingStream) {
    run_co(
        []() -> asio::awaitable<void> {
            pt_rt::ManualClock clock;
            Limiter l(1, clock);
            EXPECT_EQ(granted(l.take(16'384)), 16'384u);
            Sink sink;
            ThrottledW w(sink, l);
            auto ex = co_await asio::this_coro::executor;
            auto t = pt_rt::spawn(ex, [&]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> data(1'000'000, 1);
                (void)co_await io::write_all(w, data);
            }());
            // The bucket is empty by now, so a pending timer means the writer sleeps at the old
            // rate, where one token takes 1 s.
            PT_CO_ASSERT(co_await testing::settle([&] { return clock.pending() == 1; }));
            l.set_rate(0);
            clock.advance(1s);
            PT_CO_ASSERT(co_await testing::settle([&] { return t.is_finished(); }));
            EXPECT_EQ(sink.bytes, 1'000'000u);
        },
        30s, 1);
}

}  // namespace
}  // namespace pt_node::conn::limit
