/*
 * Runs the node's background tasks on a clock that the tests move by hand: the saver of
 * state.json, the periodic task and the ticker. A test spawns the task on its own executor, waits
 * until a pending timer shows that the task has gone to sleep, and then advances the clock. At the
 * end it raises the shutdown and waits for the task to finish. Writes are counted by the files the
 * fixture saw being opened, and contents are checked by loading the state from the store.
 */
#include "lib/tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "core_fixture.hpp"
#include "lib_testing.hpp"
#include "node_testing.hpp"
#include "task.hpp"

namespace pt_node::lib {
namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;
using testing::eventually;

// Counts the openings of the temporary files named ".state.json.", so a write that fails after its
// file was opened counts as well; the retry test relies on that.
std::size_t state_writes(CoreFixture& f) {
    std::size_t n = 0;
    for (const auto& name : f.ops->opened)
        n += name.starts_with(".state.json.") ? 1 : 0;
    return n;
}

// Reads the nick from the disk, not from the state in memory. A failed load and a missing state
// both give "(none)", so it can be polled before the first save.
std::string saved_nick(CoreFixture& f) {
    auto loaded = f.core->store->load_state();
    return loaded && *loaded ? (*loaded)->nick : std::string("(none)");
}

TEST(StateSaverTest, ABurstOfRequestsWritesAtMostTwiceAndKeepsTheLast) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    testing::run_co([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto saver = pt_rt::spawn(ex, state_saver(core, core->shutdown.subscribe()));
        // 100 changes, each asking for a save, spread over the saver's pause.
        for (int i = 0; i < 100; ++i) {
            core->state.with([&](core::State& s) { s.persist.nick = "n" + std::to_string(i); });
            core->request_save();
            // The clock may move only once the saver sleeps on its timer. Otherwise the first
            // steps would pass before its pause had begun.
            if (i == 0)
                PT_CO_ASSERT(
                    co_await eventually([&] { return f.clock.pending() == 1; }, "one timer"));
            f.clock.advance(2ms);
        }
        f.clock.advance(250ms);
        PT_CO_ASSERT(
            co_await eventually([&] { return saved_nick(f) == "n99"; }, "the last nick saved"));
        // A second pass may follow for requests made while the first ran;
        // the saver may also take that wake-up before the shutdown.
        core->shutdown.send(true);
        pt_rt::testing::VirtualTime vt(f.clock);
        // The saver may be in another pause, which ends only when the clock moves, so the clock is
        // stepped until the task is done; merely joining it could wait for good.
        PT_CO_ASSERT(co_await vt.co_run_until([&] { return saver.is_finished(); },
                                              "the saver's end", {.step = 250ms}));
    });
    EXPECT_GE(state_writes(f), 1u);
    // The 100 requests share one write; a second is allowed for requests that came while the first
    // was running.
    EXPECT_LE(state_writes(f), 2u);
    EXPECT_EQ(saved_nick(f), "n99");
}

// The shutdown rises after the request was taken up but before its pause is over, when nothing has
// been written yet. The change must still reach the disk.
TEST(StateSaverTest, APassUnderWayWhenTheShutdownRisesIsFinished) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    testing::run_co([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto saver = pt_rt::spawn(ex, state_saver(core, core->shutdown.subscribe()));
        core->state.with([](core::State& s) { s.persist.nick = "late"; });
        core->request_save();
        // The pending timer proves that the saver has taken the request. Without this wait the
        // shutdown could come first, and the test would show something else.
        PT_CO_ASSERT(co_await eventually([&] { return f.clock.pending() == 1; }, "one timer"));
        core->shutdown.send(true);
        f.clock.advance(kStateSaveDelay);
        auto ended = co_await saver.join();
        PT_CO_ASSERT(ended.has_value());
    });
    EXPECT_EQ(state_writes(f), 1u);
    EXPECT_EQ(saved_nick(f), "late");
}

// Draining empties the channel, so each notice is returned once and other events are dropped; a
// caller that polls has to collect the texts.
std::vector<std::string> notice_texts(CoreFixture& f) {
    std::vector<std::string> out;
    for (const auto& e : f.drain())
        if (const auto* n = e.as<api::Event::Notice>())
            out.push_back(n->text);
    return out;
}

// A write refused by a full disk is made again by the saver on its own, once
// there is room, with no further change asking for it; the user hears once
// that saving fails and once that it works again.
TEST(StateSaverTest, AFailedWriteIsRetriedUntilItGoesThrough) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    std::vector<std::string> notices;
    testing::run_co([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto saver = pt_rt::spawn(ex, state_saver(core, core->shutdown.subscribe()));
        f.ops->fail_write = ENOSPC;
        core->state.with([](core::State& s) { s.persist.nick = "while full"; });
        // This save fails at once, and the test never calls request_save, so every later attempt
        // comes from the saver itself.
        core->save();  // as a command saves before it answers
        const std::size_t failed_writes = state_writes(f);
        // Several retries fail while the disk stays full.
        pt_rt::testing::VirtualTime vt(f.clock);
        PT_CO_ASSERT(co_await vt.co_run_until([&] { return state_writes(f) >= failed_writes + 3; },
                                              "three retries", {.step = 250ms}));
        f.ops->fail_write = 0;
        PT_CO_ASSERT(co_await vt.co_run_until([&] { return saved_nick(f) == "while full"; },
                                              "the retried write", {.step = 250ms}));
        // The notice follows the write.
        PT_CO_ASSERT(co_await eventually(
            [&] {
                // Gathers over several polls, since the two notices may not arrive in the same
                // one.
                for (auto& t : notice_texts(f))
                    notices.push_back(std::move(t));
                return notices.size() >= 2;
            },
            "the two notices"));
        // Then the retries stop: a minute passes with nothing more written
        // (the wake-ups the failures left give at most one empty pass).
        const std::size_t settled = state_writes(f);
        PT_CO_ASSERT(co_await vt.co_run_for(60s, {.step = 250ms}));
        PT_CO_ASSERT(state_writes(f) == settled);
        core->shutdown.send(true);
        PT_CO_ASSERT(co_await vt.co_run_until([&] { return saver.is_finished(); },
                                              "the saver's end", {.step = 250ms}));
    });
    // At least four writes failed, the first save and three retries, yet the failure is reported
    // once.
    EXPECT_EQ(notices, (std::vector<std::string>{"could not save state: No space left on device",
                                                 "state saved again: nothing was lost"}));
}

TEST(TaskShapeTest, APeriodicTaskThatOverranCatchesUp) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    auto passes = std::make_shared<std::atomic<int>>(0);
    auto* clock = &f.clock;
    // The lambda and the counter it shares are kept outside the coroutine, because a running pass
    // reads its captures from the lambda object.
    Pass pass = [passes, clock](std::shared_ptr<core::Core>) -> boost::asio::awaitable<void> {
        // The first pass takes three and a half periods.
        if (passes->fetch_add(1) == 0)
            clock->advance(3500ms);
        co_return;
    };
    testing::run_co([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = pt_rt::spawn(ex, run_periodic(core, core->shutdown.subscribe(), 1s, pass));
        // The ticks of 1, 2 and 3 s are delivered at once, then it waits for 4 s.
        PT_CO_ASSERT(co_await eventually([&] { return f.clock.pending() == 1; }, "one timer"));
        // One pass at once and one each for the ticks of 1, 2 and 3 s, which went by during the
        // first: missed ticks are made up for, not dropped.
        EXPECT_EQ(passes->load(), 4);
        // The clock goes from 3.5 s to 4 s, so the fifth pass keeps to the original beat instead
        // of counting a full period from the late one.
        f.clock.advance(500ms);
        PT_CO_ASSERT(co_await eventually([&] { return passes->load() == 5; }, "the fifth pass"));
        core->shutdown.send(true);
        (void)co_await task.join();
    });
}

TEST(TaskShapeTest, TheTickerRunsOneSweepPerWakeUp) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    const auto t0 = f.clock.now();
    auto seen = std::make_shared<std::vector<std::string>>();
    auto* clock = &f.clock;
    // Makes a pass that notes its name and the milliseconds since t0, such as "a@2000". All passes
    // write to one list, so their order shows too.
    auto sweep = [seen, clock, t0](std::string name) -> Pass {
        return
            [seen, clock, t0, name](std::shared_ptr<core::Core>) -> boost::asio::awaitable<void> {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0);
                seen->push_back(name + "@" + std::to_string(ms.count()));
                co_return;
            };
    };
    testing::run_co([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = pt_rt::spawn(
            ex, run_ticker(core, core->shutdown.subscribe(), {{2s, sweep("a")}, {3s, sweep("b")}}));
        for (;;) {
            // Both sweeps share a single timer. Once it is pending, the sweeps that were due have
            // run and the clock can jump to the next deadline.
            PT_CO_ASSERT(co_await eventually([&] { return f.clock.pending() == 1; }, "one timer"));
            if (f.clock.now() - t0 >= 6s && seen->size() >= 7)
                break;
            f.clock.advance_to_next();
        }
        core->shutdown.send(true);
        (void)co_await task.join();
    });
    // Both sweeps run at the start, then a every 2 s and b every 3 s. At 6 s both are due and run
    // in the order they were listed.
    EXPECT_EQ(*seen, (std::vector<std::string>{"a@0", "b@0", "a@2000", "b@3000", "a@4000", "a@6000",
                                               "b@6000"}));
}

}  // namespace
}  // namespace pt_node::lib
