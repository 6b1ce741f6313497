/*
 * Checks how transfer rows behave: which finished rows are pruned, which changes are announced as
 * events, when a pause or cancel takes hold, and how a progress task refreshes a row. The cases
 * that need a core build a CoreFixture without an endpoint, change rows through free functions on
 * its Core, then read the locked infos map or the drained events. Draining uses events up, so a
 * check sees just what came since the last drain. The progress cases run in a coroutine on a clock
 * moved by hand, and wait for the task's timer to be pending before they advance it.
 */
#include "transfer/table.hpp"

#include <gtest/gtest.h>

#include "conn/conn_state.hpp"
#include "core_fixture.hpp"
#include "node_testing.hpp"
#include "transfer/transfer_state.hpp"
#include "transfer_testing.hpp"

namespace pt_node::transfer {
namespace {

using namespace std::chrono_literals;
using api::TransferInfo;
using api::TransferState;
using testing::CoreFixture;
using testing::eventually;
using testing::run_co;

TransferInfo row(std::uint64_t id, TransferState state, std::uint64_t size = 1000) {
    TransferInfo r;
    r.id = id;
    r.name = "file" + std::to_string(id);
    r.size = size;
    r.state = std::move(state);
    return r;
}

// Empties the fixture's event queue and keeps the transfer rows in order. Events of other kinds
// are dropped by the same call, so a test cannot look for them afterwards.
std::vector<TransferInfo> transfers(CoreFixture& f) {
    std::vector<TransferInfo> out;
    for (auto& e : f.drain())
        if (auto* t = e.as<api::Event::Transfer>())
            out.push_back(t->info);
    return out;
}

TEST(TransferTable, PruningKeepsTheNewestTwoHundredFinished) {
    std::map<std::uint64_t, TransferInfo> t;
    // Odd ids are Done and even ids Failed, so both kinds have to count towards the limit.
    for (std::uint64_t id = 1; id <= 200; ++id)
        t[id] = row(id, id % 2 ? TransferState(TransferState::Done{}) : TransferState::Failed{"x"});
    for (std::uint64_t id = 1000; id < 1300; ++id)  // unfinished rows never count or go
        t[id] = row(id, id % 2 ? TransferState(TransferState::Paused{}) : TransferState::Active{});
    // 200 finished rows are exactly the limit and the 300 unfinished ones do not count, so all 500
    // stay.
    prune_finished_infos(t);
    EXPECT_EQ(t.size(), 500u);

    // The 201st finished row pushes out one: 501 rows become 500.
    t[201] = row(201, TransferState::Cancelled{});
    prune_finished_infos(t);
    EXPECT_EQ(t.size(), 500u);
    EXPECT_FALSE(t.contains(1));  // the smallest finished id went
    EXPECT_TRUE(t.contains(2));
    EXPECT_TRUE(t.contains(201));
    EXPECT_TRUE(t.contains(1000));
}

TEST(TransferTable, ShownRowsAnnounceSilentRowsDoNot) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    upsert(c, row(1, TransferState::Queued{}));
    upsert_silent(c, row(2, TransferState::Queued{}));
    EXPECT_TRUE(is_silent(c, 2));
    EXPECT_FALSE(is_silent(c, 1));
    auto seen = transfers(f);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 1u);

    set_state(c, 1, TransferState::Active{});
    set_state(c, 2, TransferState::Active{});
    set_state(c, 99, TransferState::Active{});  // no row: nothing
    seen = transfers(f);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, TransferState(TransferState::Active{}));
    // The silent row did change; it just sent no event.
    EXPECT_EQ(c.transfer.xfer.infos.lock()->at(2).state, TransferState(TransferState::Active{}));

    // The count and the final state arrive together in one event, with the rate back at zero.
    update_done(c, 1, 1000, TransferState::Done{"/dl/file1", false});
    seen = transfers(f);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].done, 1000u);
    EXPECT_EQ(seen[0].rate, 0u);

    // The snapshot shows the offer row, never the queue's.
    c.snapshot();
    seen = transfers(f);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 1u);
}

TEST(TransferTable, SetStateDoesNotPruneUpdateDoneDoesEvenWithoutItsRow) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    for (std::uint64_t id = 1; id <= 201; ++id)
        upsert(c, row(id, TransferState::Active{}));
    // 201 finished rows stay in place here, one over the limit, because set_state leaves pruning
    // to others.
    for (std::uint64_t id = 1; id <= 201; ++id)
        set_state(c, id, TransferState::Failed{"x"});
    EXPECT_EQ(c.transfer.xfer.infos.lock()->size(), 201u);
    (void)f.drain();
    // Id 5000 has no row, so nothing is announced, yet the call still prunes 201 rows down to 200.
    update_done(c, 5000, 0, TransferState::Cancelled{});
    EXPECT_EQ(c.transfer.xfer.infos.lock()->size(), 200u);
    EXPECT_TRUE(transfers(f).empty());
}

TEST(TransferTable, PauseOrCancelReachesOnlyARegisteredControl) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    auto ctl = Ctl::make();
    // The test keeps its own handle to the control, so it can read the mode that the call sets
    // through the map.
    c.transfer.xfer.ctls.lock()->emplace(7, ctl);
    pause_or_cancel(c, 8, kModeCancel);  // not running here: ignored
    EXPECT_EQ(ctl->mode(), kModeRun);
    pause_or_cancel(c, 7, kModePause);
    EXPECT_EQ(ctl->mode(), kModePause);
    // Asking for a pause changes the control's mode only; no row is announced by the request
    // itself.
    EXPECT_TRUE(f.drain().empty());
}

TEST(TransferProgress, RateTable) {
    struct Case {
        std::uint64_t before, now;
        pt_rt::Duration elapsed;
        std::uint64_t want;
    };
    // The rate is the bytes gained per second: 250,000 in 250 ms gives 1,000,000. With the 50 ms
    // floor, 100,000 bytes in 10 ms count as 100,000 * 20 = 2,000,000, and an elapsed time of zero
    // never divides by zero.
    const Case cases[] = {
        {0, 250'000, 250ms, 1'000'000},
        {0, 100'000, 10ms, 2'000'000},  // a catch-up tick divides by 50 ms, not 10
        {0, 100'000, 0ms, 2'000'000},
        {500, 400, 250ms, 0},  // going backwards
        {500, 500, 250ms, 0},
        {0, UINT64_MAX, 50ms, UINT64_MAX},  // saturates
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_rate(c.before, c.now, c.elapsed), c.want) << c.before << " -> " << c.now;
}

TEST(TransferProgress, TicksEveryQuarterSecondUntilTheRowGoes) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    upsert(*core, row(3, TransferState::Active{}, 1000));
    upsert_silent(*core, row(4, TransferState::Active{}, 1000));
    (void)f.drain();
    auto done = conn::io::make_counter(), wire = conn::io::make_counter();
    auto done4 = conn::io::make_counter(), wire4 = conn::io::make_counter();
    run_co([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto shown = spawn_progress(ex, core, 3, done, wire);
        auto silent = spawn_progress(ex, core, 4, done4, wire4);
        // Both timers must be set before the clock moves, or a task that starts late would count
        // its quarter second from the new time and miss this tick.
        PT_CO_ASSERT(
            co_await eventually([&] { return f.clock.pending() == 2; }, "both tasks' timers"));
        done->store(400);
        wire->store(500);
        done4->store(5000);  // more than the size: shown as the size
        f.clock.advance(250ms);
        // Two pending timers again mean that both tasks have finished this tick and gone back to
        // sleep, so the events can be drained without a race.
        PT_CO_ASSERT(co_await eventually(
            [&] {
                return core->transfer.xfer.infos.lock()->at(4).done == 1000 &&
                       f.clock.pending() == 2;
            },
            "the row's new count"));
        auto seen = transfers(f);
        PT_CO_ASSERT(seen.size() == 1u);
        EXPECT_EQ(seen[0].id, 3u);
        EXPECT_EQ(seen[0].done, 400u);
        // The rate comes from the wire counter: 500 * 4 = 2000. The done counter's 400 would have
        // given 1600.
        EXPECT_EQ(seen[0].rate, 2000u);  // 500 B in 250 ms

        // A removed row ends its task.
        core->transfer.xfer.infos.lock()->erase(3);
        // The task finds out that its row is gone at its next tick, so the clock has to move once
        // more.
        f.clock.advance(250ms);
        PT_CO_ASSERT(co_await eventually([&] { return shown.task().is_finished(); },
                                         "the shown task's end"));
        EXPECT_TRUE(transfers(f).empty());
        // Row 4 is still in the table, so this task would go on ticking unless it is aborted.
        silent.abort();
        PT_CO_ASSERT(co_await eventually([&] { return silent.task().is_finished(); },
                                         "the silent task's end"));
    });
}

// The row shows the path of the peer's connection as it is at each tick, not
// as it was when the transfer started: a transfer that began on a relay and
// moved to a direct path says so.
TEST(TransferProgress, FollowsThePathOfThePeersConnection) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    api::PeerKey peer;
    peer.bytes.fill(5);
    TransferInfo started = row(3, TransferState::Active{}, 1000);
    started.peer = peer;
    // The row starts out as relayed, so a direct path seen later must come from the tick.
    started.path_kind = api::kPathRelay;
    upsert(*core, started);
    (void)f.drain();
    auto done = conn::io::make_counter(), wire = conn::io::make_counter();
    run_co([&]() -> boost::asio::awaitable<void> {
        auto pair = co_await testing::linked_pair();
        PT_CO_ASSERT(pair.has_value());
        (*core->conn.conns.lock())[peer] = core::ConnEntry{pair->a_conn, true, f.clock.now()};
        auto ex = co_await boost::asio::this_coro::executor;
        auto progress = spawn_progress(ex, core, 3, done, wire);
        PT_CO_ASSERT(co_await eventually([&] { return f.clock.pending() == 1; },
                                         "the progress task's timer"));
        f.clock.advance(250ms);
        // This wait drains the events it looks for, so the path is read from the table afterwards.
        PT_CO_ASSERT(co_await eventually([&] { return !transfers(f).empty(); },
                                         "a transfers event"));
        EXPECT_EQ(core->transfer.xfer.infos.lock()->at(3).path_kind, api::kPathDirect);

        // No live connection: no path.
        pair->a_conn.close(0, "gone");
        // The task must be asleep again before the clock moves, so that the next tick looks at the
        // closed connection.
        PT_CO_ASSERT(co_await eventually([&] { return f.clock.pending() == 1; },
                                         "the progress task's next timer"));
        f.clock.advance(250ms);
        PT_CO_ASSERT(co_await eventually(
            [&] { return core->transfer.xfer.infos.lock()->at(3).path_kind == api::kPathNone; },
            "no path once the connection is closed"));
        progress.abort();
        PT_CO_ASSERT(co_await eventually([&] { return progress.task().is_finished(); },
                                         "the progress task's end"));
        co_await pair->a.close();
        co_await pair->b.close();
    });
}

}  // namespace
}  // namespace pt_node::transfer
