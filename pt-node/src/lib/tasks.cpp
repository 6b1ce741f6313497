/*
 * Runs the node's recurring background work as coroutines that live until shutdown. The loops
 * differ in what makes work due: a fixed period, a wake-up followed by a pause, or the earliest
 * entry in a table of sweeps; the state saver has a loop of its own that adds retries. Each waits
 * on the shutdown watch together with its trigger and awaits its pass before waiting again, so the
 * passes of one task never overlap and a shutdown is noticed between them, not during one.
 */
#include "lib/tasks.hpp"

#include "rooms/room_sync.hpp"

#include <algorithm>

#include "blocking.hpp"
#include "conn/net_settings.hpp"
#include "rooms/room_sync.hpp"
#include "select.hpp"
#include "shares/presence.hpp"
#include "time.hpp"

namespace pt_node::lib {

boost::asio::awaitable<void> run_periodic(std::shared_ptr<Core> core,
                                          pt_rt::WatchReceiver<bool> shutdown,
                                          pt_rt::Duration period, Pass pass) {
    pt_rt::Interval timer(period, core->clock);
    for (;;) {
        auto woke = co_await pt_rt::select(shutdown.on_changed(), timer.on_tick());
        if (woke.index() == 0)
            co_return;
        co_await pass(core);
    }
}

// The task holds `wake` by reference until it ends, so the object must live that long;
// room_sync_task gets it from the Core that the task itself keeps alive.
boost::asio::awaitable<void> run_debounced(std::shared_ptr<Core> core,
                                           pt_rt::WatchReceiver<bool> shutdown, pt_rt::Notify& wake,
                                           pt_rt::Duration pause, Pass pass) {
    for (;;) {
        auto woke = co_await pt_rt::select(shutdown.on_changed(), wake.on_notified());
        if (woke.index() == 0)
            co_return;
        // Requests made during the pause are covered by the one pass after it. The pause does not
        // watch for shutdown, so a pass already asked for still runs.
        co_await pt_rt::sleep(pause, core->clock);
        co_await pass(core);
    }
}

boost::asio::awaitable<void> run_ticker(std::shared_ptr<Core> core,
                                        pt_rt::WatchReceiver<bool> shutdown,
                                        std::vector<Sweep> sweeps) {
    // With no sweeps, min_element below would return the end and next[0] would not exist, so only
    // the shutdown is waited for.
    if (sweeps.empty()) {
        (void)co_await pt_rt::wait_one(shutdown.on_changed());
        co_return;
    }
    // Every sweep is first due at once. Among equal times min_element picks the first listed, so
    // the opening round follows the list order.
    std::vector<pt_rt::Instant> next(sweeps.size(), core->clock.now());
    for (;;) {
        const auto due =
            static_cast<std::size_t>(std::min_element(next.begin(), next.end()) - next.begin());
        auto woke =
            co_await pt_rt::select(shutdown.on_changed(), pt_rt::until(next[due], core->clock));
        if (woke.index() == 0)
            co_return;
        // Advancing from the schedule, not from now, delivers missed ticks
        // at once until the timer has caught up.
        next[due] += sweeps[due].period;
        // Sweeps share this task, so a slow one delays the rest. With a period of 5 s, a pass due
        // at 10 s that ends at 22 s is followed at once by those for 15 s and 20 s, then by a wait
        // until 25 s.
        co_await sweeps[due].pass(core);
    }
}

std::vector<Sweep> node_sweeps() {
    std::vector<Sweep> sweeps;
    sweeps.push_back({shares::sets::kHeartbeatPeriod,
                      [](std::shared_ptr<Core> c) -> boost::asio::awaitable<void> {
                          shares::sets::heartbeat_tick(std::move(c));
                          co_return;
                      }});
    sweeps.push_back(
        {shares::sets::kEvictPeriod, [](std::shared_ptr<Core> c) -> boost::asio::awaitable<void> {
             shares::sets::evict_offline_tick(*c);
             co_return;
         }});
    sweeps.push_back(Sweep{rooms::kAntiEntropyPeriod,
                           [](std::shared_ptr<Core> c) -> boost::asio::awaitable<void> {
                               rooms::sync_anti_entropy_tick(*c);
                               co_return;
                           }});
    sweeps.push_back(
        {conn::kRelayRefusalPeriod, [](std::shared_ptr<Core> c) -> boost::asio::awaitable<void> {
             conn::relay_refusal_tick(*c);
             co_return;
         }});
    sweeps.push_back({shares::sets::kReconnectPeriod,
                      [](std::shared_ptr<Core> c) -> boost::asio::awaitable<void> {
                          shares::sets::reconnect_tick(std::move(c));
                          co_return;
                      }});
    return sweeps;
}

boost::asio::awaitable<void> state_saver(std::shared_ptr<Core> core,
                                         pt_rt::WatchReceiver<bool> shutdown) {
    const auto flush = [](std::shared_ptr<Core> c) -> boost::asio::awaitable<void> {
        // The write runs on a blocking thread so as not to hold up the executor; the job's own
        // pointer keeps the Core alive there.
        auto job = [c] { c->flush_state(); };
        // A failed write has been reported by the save itself.
        (void)co_await pt_rt::spawn_blocking(std::move(job));
    };
    for (;;) {
        auto woke = co_await pt_rt::select(shutdown.on_changed(), core->save_notify.on_notified());
        if (woke.index() == 0)
            co_return;
        // Changes made during this delay go out in the same write.
        co_await pt_rt::sleep(kStateSaveDelay, core->clock);
        co_await flush(core);
        // A write that failed (a full disk, say) is made again until one
        // goes through, whether or not anything changes meanwhile.
        pt_rt::Duration wait = kStateRetryFirst;
        while (core->save_failing.load()) {
            auto retry =
                co_await pt_rt::select(shutdown.on_changed(), pt_rt::after(wait, core->clock));
            // No last write here: run_shutdown makes the final save itself.
            if (retry.index() == 0)
                co_return;
            core->save_pending.store(true);
            co_await flush(core);
            // The waits double up to the cap: first, twice, four times. A later run of failures
            // starts from kStateRetryFirst again.
            wait = std::min<pt_rt::Duration>(wait * 2, kStateRetryMost);
        }
    }
}

}  // namespace pt_node::lib

namespace pt_node::lib {

boost::asio::awaitable<void> room_sync_task(std::shared_ptr<Core> core,
                                            pt_rt::WatchReceiver<bool> shutdown) {
    Pass pass = [](std::shared_ptr<Core> c) -> boost::asio::awaitable<void> {
        rooms::flush_owner_relays(*c);
        co_return;
    };
    // `core` is copied, not moved: sync_wakeup reads it in the same call, and arguments are
    // evaluated in no fixed order.
    co_await run_debounced(core, std::move(shutdown), rooms::sync_wakeup(*core),
                           rooms::kSyncDebounce, std::move(pass));
}

}  // namespace pt_node::lib
