// The shapes of the node's long-lived tasks, and the tasks of this module.
//
// Each task holds its own Core handle and (except the start-up indexing
// task, the inbound acceptor and the command loop) its own subscription to
// Core.shutdown, taken when start-up starts it. It waits for its trigger and
// for the shutdown at the same time, with no fixed priority between them; a
// change of the watch, or its sender going away, ends the task at once. The
// pause and the work after a trigger are not cut short: the task sees the
// shutdown at its next wait.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"

namespace pt_node::lib {

using core::Core;

// One pass of a task's work.
using Pass = std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>)>;

// Runs `pass` at once, then every `period` of Core.clock; ticks missed while
// a pass overran are delivered at once, one per pass, until the schedule has
// caught up.
boost::asio::awaitable<void> run_periodic(std::shared_ptr<Core> core,
                                          pt_rt::WatchReceiver<bool> shutdown,
                                          pt_rt::Duration period, Pass pass);

// After each wake-up of `wake`: waits `pause`, then runs one pass. Wake-ups
// during the pause or the pass (any number) give exactly one more pass.
boost::asio::awaitable<void> run_debounced(std::shared_ptr<Core> core,
                                           pt_rt::WatchReceiver<bool> shutdown, pt_rt::Notify& wake,
                                           pt_rt::Duration pause, Pass pass);

// One timer of the sweep ticker.
struct Sweep {
    pt_rt::Duration period;
    Pass pass;
};

// Several periodic timers in one task: each ticks at once and then every
// period (missed ticks caught up, as run_periodic); one sweep runs per
// wake-up, that of the timer that fired (the earliest due; on equal times
// the first in the list).
boost::asio::awaitable<void> run_ticker(std::shared_ptr<Core> core,
                                        pt_rt::WatchReceiver<bool> shutdown,
                                        std::vector<Sweep> sweeps);

// The node's sweeps, in ticker order.
std::vector<Sweep> node_sweeps();

// The pause of the state saver after a wake-up.
inline constexpr std::chrono::milliseconds kStateSaveDelay{250};

// The waits of the state saver between the retries of a failed write: the
// first, doubled after each failure up to the last.
inline constexpr std::chrono::seconds kStateRetryFirst{1};
inline constexpr std::chrono::seconds kStateRetryMost{8};

// The state saver: on Core.save_notify, waits 250 ms and runs flush_state
// on a blocking thread. While the last write failed (Core.save_failing), it
// writes again after 1 s, 2 s, 4 s, then every 8 s, until a write goes
// through or the shutdown comes.
boost::asio::awaitable<void> state_saver(std::shared_ptr<Core> core,
                                         pt_rt::WatchReceiver<bool> shutdown);

// The room-sync task: on the rooms floor's sync wake-up, waits 60 ms and pushes the rooms
// marked for the debounced push (flush_owner_relays).
boost::asio::awaitable<void> room_sync_task(std::shared_ptr<Core> core,
                                            pt_rt::WatchReceiver<bool> shutdown);

}  // namespace pt_node::lib
