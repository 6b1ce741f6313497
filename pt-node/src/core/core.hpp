// Core: the node's composition root, one record built once by the start
// function and shared by every node task through a std::shared_ptr. It holds
// the shared services (clock, wall time, environment, identity, endpoint,
// store and saved state, event channel, logs, shutdown, executor, the
// announcements of the lower floors with their subscribers) and
// each folder's own state: conn::State (conn/conn_state.hpp), rooms::State
// (rooms/rooms_state.hpp), shares::State (shares/shares_state.hpp),
// transfer::State (transfer/transfer_state.hpp) and dir_client::State
// (dir_client/dir_state.hpp), each declared in its folder with its fields
// and their locks. Core is the bottom floor: it names the five only by
// their declarations, and whoever uses a folder's state
// includes that folder's state header. Fields are never replaced after
// construction: mutable parts sit behind their own lock, or are atomics,
// notifications or asynchronous primitives.
//
// Locks: every map and list has its own synchronous lock (Locked, with a
// rank; see lock_rank.hpp for the orders), held for in-memory work only and
// never across a co_await. Read-only fields (secret_key, public_key,
// endpoint, store, relays, offline, relay_only, run,
// transfer.download_override, the seams) are read without a lock. Waits
// that must be serialised use the asynchronous locks (conn.dial_locks,
// transfer.partial_locks, dir.lock).
//
// Debounced work: the producer sets its flag where there is one
// (save_pending, transfer.queue_dirty) and calls notify_one on the task's
// Notify; a Notify keeps at most one pending wake-up, so any number of
// requests made while the task is busy cause exactly one more pass. The
// consumer swaps the flag to false and acts only when it was set.
//
// Time: steady instants and timers come from `clock`, wall time from `wall`,
// environment variables from `env`. No node code reads a clock or the
// environment directly.
//
// Folders owning state add their operations as free functions in their
// own module, taking Core&.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/api.hpp"
#include "api/api_channels.hpp"
#include "core/announce.hpp"
#include "core/env.hpp"
#include "core/lock_rank.hpp"
#include "core/membership.hpp"
#include "core/node_types.hpp"
#include "endpoint.hpp"
#include "mutex.hpp"
#include "notify.hpp"
#include "obs/logging.hpp"
#include "obs/translog.hpp"
#include "once_cell.hpp"
#include "oneshot.hpp"
#include "relay_url.hpp"
#include "room_state.hpp"
#include "semaphore.hpp"
#include "share.hpp"
#include "sign.hpp"
#include "store/store.hpp"
#include "time.hpp"
#include "watch.hpp"

namespace pt_node::conn {
struct State;
}
namespace pt_node::rooms {
struct State;
}
namespace pt_node::shares {
struct State;
}
namespace pt_node::transfer {
struct State;
}
namespace pt_node::dir_client {
struct State;
}

namespace pt_node::core {

// A room's chat counter as it reaches the disk: state.json keeps a room's
// `my_seq` at `reserved` whenever that is above the last clock used, so
// that after a crash the counter goes on above every clock already sent.
struct ChatMark {
    std::uint64_t reserved = 0;
    // The highest `reserved` a completed write of state.json holds.
    std::uint64_t saved = 0;
};

// What Core.state guards: the records of state.json and the room states
// rebuilt from their signed logs.
struct State {
    store::Persist persist;
    // Written by the rooms floor only; the others read them through
    // Core::membership().
    RoomStates rooms;
    // By room; in memory only (written as the rooms' my_seq).
    std::unordered_map<RoomId, ChatMark> chat_marks;
    // When set, the only rooms (and offers of rooms) written to state.json:
    // those it held at start (NodeConfig::keep_rooms off).
    std::optional<std::unordered_set<RoomId>> kept_rooms;
    // Rooms left whose owner has not acknowledged the leave yet, one per
    // room, written to leaving.json with the next save once `leaving_dirty`
    // is set (of kept_rooms only, when that is set).
    std::vector<store::LeaveRec> leaving;
    bool leaving_dirty = false;
};

class Core;

// The seams through which Core reads time and the environment.
struct Seams {
    // Steady instants and every timer of the node. Must outlive Core.
    pt_rt::Clock* clock = &pt_rt::steady_clock();
    // Wall time (now_ms, now_unix).
    std::shared_ptr<const pt_log::Clock> wall = pt_log::system_clock();
    std::shared_ptr<const Env> env = process_env();
};

// Each folder's own state, built before Core from what the start loaded
// (lib/floors.hpp: build_floors) and owned by Core from then on. None is
// null.
struct FloorStates {
    std::shared_ptr<conn::State> conn;
    std::shared_ptr<rooms::State> rooms;
    std::shared_ptr<shares::State> shares;
    std::shared_ptr<transfer::State> transfer;
    std::shared_ptr<dir_client::State> dir;
};

// Everything the start function has loaded and opened before Core exists;
// moved into Core by its constructor.
struct CoreParts {
    explicit CoreParts(pt_proto::sign::SecretKey key) : secret_key(std::move(key)) {}

    pt_proto::sign::SecretKey secret_key;
    pt_net::Endpoint endpoint;                     // bound, protocol "plumtrove/1"
    std::unique_ptr<store::Store> store;           // open, holding node.lock
    State state;                                   // loaded records and rebuilt rooms
    api::EventTx events;                           // the event channel's sending side
    std::shared_ptr<obs::logging::LogHandle> log;  // null when logging is not active
    std::unique_ptr<obs::translog::TransferLog> transfer_log;
    FloorStates floors;
    bool offline = false;     // LAN-only mode of this run
    bool relay_only = false;  // relay-only mode in effect for this run
    // Where tasks started by synchronous handlers run (the node's executor).
    boost::asio::any_io_executor executor;
    // configured_relays of the saved list, as text (net_settings.hpp).
    std::vector<std::string> relays;
    std::uint64_t run = 0;  // Unix ms taken right after the transfer log opened
    Seams seams;
};

class Core : public std::enable_shared_from_this<Core> {
  public:
    // Builds the record in field order. Does not start anything.
    explicit Core(CoreParts parts);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // ---- seams ----
    pt_rt::Clock& clock;
    const std::shared_ptr<const pt_log::Clock> wall;
    const std::shared_ptr<const Env> env;

    // ---- shared services, in the documented order ----
    // (C++ destroys them in reverse; nothing depends on it, since the
    // shutdown closes the endpoints and releases the lock explicitly before
    // the last reference goes.)

    // The node's signing key; wiped when released.
    const pt_proto::sign::SecretKey secret_key;
    const PeerKey public_key;
    const pt_net::Endpoint endpoint;
    const std::unique_ptr<store::Store> store;
    Locked<State> state;
    // Used only through emit.
    api::EventTx events;
    const std::shared_ptr<obs::logging::LogHandle> log;  // null when logging is not active
    const std::unique_ptr<obs::translog::TransferLog> transfer_log;
    // Raised once by the shutdown; every background task holds a
    // subscription and ends on the first change.
    pt_rt::WatchSender<bool> shutdown;
    // The relay list the endpoint was built with (normalised texts, at most
    // 4; empty = the default relays).
    const std::vector<std::string> relays;
    const std::uint64_t run;
    const bool offline;
    const bool relay_only;
    // The node's executor: synchronous handlers (the frame dispatcher) start
    // their asynchronous work here. Empty in tests that build a bare Core.
    const boost::asio::any_io_executor executor;
    // What the lower floors announce, with the higher floors' subscribers
    // (announce.hpp).
    Announcements announcements;

    // Saving state.json: the debounced saver's wake-up and flag, the lock of
    // every write of the node's documents (state, share records, share sets,
    // queue) and of the release of the store lock, and the shutdown's mark.
    pt_rt::Notify save_notify;
    // A debounced state save is wanted (request_save sets it).
    std::atomic<bool> save_pending{false};
    RankedMutex save_lock{LockRank::save, "save_lock"};
    // The last write of state.json failed: the state saver retries, and the
    // user hears once of the failure and once when a write works again.
    std::atomic<bool> save_failing{false};
    // Set by the shutdown after its final save: from then on state, share
    // records and share sets are not written.
    std::atomic<bool> stopping{false};

    // ---- the folders' own state (owned by floors_) ----
    conn::State& conn;
    rooms::State& rooms;
    shares::State& shares;
    transfer::State& transfer;
    dir_client::State& dir;

    // ---- facade ----

    // Hands the event to the interface. Never blocks; a closed channel
    // drops it silently. Any thread.
    void emit(api::Event event);
    // Emits Event::Notice with this text, level (api::kNotice*) and room.
    void sys(std::optional<RoomId> room, std::uint8_t level, std::string text);

    // Writes state.json now: under save_lock, unless stopping is set; clears
    // save_pending; copies the records (each known room's log replaced by
    // its current signed records) under the state lock, which is released
    // before the write. A failed write becomes the level-2 notice "could not
    // save state: {}" (once, until a write works again, which the level-0
    // notice "state saved again: nothing was lost" then says); the in-memory
    // state stays, save_pending is set again and the state saver is woken,
    // which retries with back-off. Blocks on the file system: call it on a blocking thread, and
    // never while holding the state lock or any lock ranked after save_lock.
    // True when state.json holds what the state was at the call.
    bool save();
    // The shutdown's last write of state.json, made after `stopping` is set
    // (which it ignores) and before the store lock goes: it keeps changes
    // that reached memory after the shutdown's first save. The caller holds
    // save_lock. A failed write becomes the same notice as in save().
    void final_save_locked();
    // The debounced save: when save_pending was set, clears it and saves;
    // otherwise nothing. One atomic exchange, so two calls save at most once
    // for one request.
    void flush_state();
    // Asks for a debounced save: sets save_pending and wakes the state saver.
    void request_save();

    // Emits the whole state as ordinary events: Identity, the rooms, offers,
    // shown transfers, shares, Queue, Limits, DirStatus, Blocklist, Relays,
    // RelayOnly and LogInfo, in that order. Each step takes its lock, copies
    // and releases it; no lock is held while emitting, so other events may
    // interleave. Defined by the executor's floor (exec/snapshot.cpp), which
    // sees every floor it shows.
    void snapshot();

    // The name to show for a key: the own nick for the own key, else a nick
    // learned this run, else the first saved contact's, else "anon".
    // Defined by the connection floor (conn/hello.cpp), which learns the
    // nicks.
    std::string nick_of(const PeerKey& peer);
    // The start's download-folder override, else the saved download folder.
    // Defined by the transfer floor (transfer/download.cpp), which holds the
    // override.
    std::filesystem::path download_dir();

    // Who is in which held room (membership.hpp): what the floors other
    // than rooms read of the room states.
    const Membership& membership() const { return *membership_; }

    // Wall time since the Unix epoch; 0 when the clock is before 1970.
    std::uint64_t now_ms() const;
    std::uint64_t now_unix() const;

  private:
    // Copies the records and writes them; reports a failure. save_lock held.
    bool write_state();
    // Keeps the shutdown watch subscribed, so raising it always takes effect
    // and tasks that subscribe later still see it.
    pt_rt::WatchReceiver<bool> shutdown_keep_;
    // Reads `state`'s room states.
    std::unique_ptr<const Membership> membership_;
    // Owns conn, rooms, shares, transfer and dir above. Last, so their state goes
    // first when Core goes; no other field's destructor uses it.
    FloorStates floors_;
};

// Runs the subscribers of the event (Core.announcements), in order; they
// may fill in an event passed as an lvalue (RoomGone).
template <typename E>
void announce(Core& core, E&& event) {
    core.announcements.announce<std::remove_cvref_t<E>>(core, event);
}

// Event::LogInfo (folder, current main file, filter) when logging is
// active; nothing otherwise.
void emit_log_info(Core& core);

// Unix milliseconds and seconds of a wall-clock time; 0 before 1970.
std::uint64_t unix_ms(pt_log::TimePoint t);
std::uint64_t unix_secs(pt_log::TimePoint t);

}  // namespace pt_node::core
