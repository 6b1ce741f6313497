// Core: the node's whole run-time state, one record built once by the start
// function and shared by every node task through a std::shared_ptr. Fields
// are never replaced after construction: mutable parts sit behind their own
// lock, or are atomics, notifications or asynchronous primitives.
//
// Locks: every map and list has its own synchronous lock (Locked, with a
// rank; see lock_rank.hpp for the orders), held for in-memory work only and
// never across a co_await. Read-only fields (secret_key, public_key,
// endpoint, store, relays, offline, relay_only, run, download_override, the
// seams) are read without a lock. Waits that must be serialised use the
// asynchronous locks (dial_locks, partial_locks, dir_lock).
//
// Debounced work: the producer sets its flag where there is one
// (save_pending, queue_dirty) and calls notify_one on the task's Notify; a
// Notify keeps at most one pending wake-up, so any number of requests made
// while the task is busy cause exactly one more pass. The consumer swaps the
// flag to false and acts only when it was set.
//
// Time: steady instants and timers come from `clock`, wall time from `wall`,
// environment variables from `env`. No node code reads a clock or the
// environment directly.
//
// Modules owning a field add their operations as free functions in their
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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api.hpp"
#include "api_channels.hpp"
#include "core/env.hpp"
#include "core/lock_rank.hpp"
#include "endpoint.hpp"
#include "mutex.hpp"
#include "notify.hpp"
#include "obs/logging.hpp"
#include "obs/translog.hpp"
#include "once_cell.hpp"
#include "oneshot.hpp"
#include "relay_url.hpp"
#include "room_state.hpp"
#include "rooms/dm.hpp"
#include "semaphore.hpp"
#include "share.hpp"
#include "shares/addrs.hpp"
#include "shares/index.hpp"
#include "sign.hpp"
#include "store/store.hpp"
#include "time.hpp"
#include "transfer/queue/queue.hpp"
#include "transfer/xfer.hpp"
#include "watch.hpp"

namespace pt_node::core {

using api::PeerKey;
using api::RoomId;
using ShareId = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;
using RoomMember = std::pair<RoomId, PeerKey>;
using Bytes = std::vector<std::uint8_t>;

// Hash for fixed byte arrays used as keys (share ids, roots, partial keys):
// their bytes are random already.
struct BytesHash {
    template <std::size_t N>
    std::size_t operator()(const std::array<std::uint8_t, N>& a) const noexcept {
        static_assert(N >= sizeof(std::size_t));
        std::size_t h;
        std::memcpy(&h, a.data(), sizeof h);
        return h;
    }
};
using RoomMemberHash = pt_proto::room::RoomPeerHash;

template <typename V>
using PeerMap = std::unordered_map<PeerKey, V>;
template <typename V>
using RoomMemberMap = std::unordered_map<RoomMember, V, RoomMemberHash>;
template <typename V>
using ShareMap = std::unordered_map<ShareId, V, BytesHash>;

// What Core.state guards: the records of state.json and the room states
// rebuilt from their signed logs.
struct State {
    store::Persist persist;
    std::unordered_map<RoomId, pt_proto::room::RoomState> rooms;
};

// The duplicate window of one sender's chat lines in one room.
struct SeenClocks {
    std::uint64_t highest = 0;
    std::unordered_set<std::uint64_t> recent;
};

// When to dial a peer again after failures.
struct Backoff {
    pt_rt::Instant not_before;
    std::uint32_t failures = 0;
};

// A member's presence in a room.
struct Presence {
    std::optional<pt_rt::Instant> seen;  // arrival of its last presence record
    std::uint64_t seq = 0;
};

// A time and a count, for the refusal and failure tables.
struct Strikes {
    pt_rt::Instant at;
    std::uint32_t count = 0;
};

// Rate limit of the refusal log lines: lines logged and suppressed since `since`.
struct RefusalLog {
    pt_rt::Instant since;
    std::uint32_t logged = 0;
    std::uint32_t suppressed = 0;
};

// An open search of a room: its number, query and limit.
struct OpenSearch {
    std::uint64_t id = 0;
    std::string query;
    std::uint32_t limit = 0;
};

// A one-way frame kept until a join through its sender has finished.
struct HeldFrame {
    PeerKey peer;
    std::uint16_t kind = 0;
    Bytes body;
};
inline constexpr std::size_t kMaxHeldFrames = 256;

// A member's share set as held: its sequence and the signed record.
struct HeldSet {
    std::uint64_t seq = 0;
    pt_proto::sign::Signed set;
};

// A peer's registered connection and whether this node dialled it (the
// duplicate rule for simultaneous dials looks at who dialled).
struct ConnEntry {
    pt_net::Connection conn;
    bool dialled = false;
    pt_rt::Instant since{};  // when it was registered, on the node's clock
};

class Core;

// Work of a higher floor that a lower one sets off. Each is set once by the
// floor that does it (its register function, called by the start and the
// test fixtures) before any task runs, and only read afterwards; an unset
// hook does nothing.
struct Hooks {
    // The directory status may have changed: a published room was left.
    std::function<void(Core&)> directory_changed;
};

// Where work reached without a Core handle or an executor (the frame
// handlers) starts its tasks: the node's executor and a weak handle of the
// Core. Set once by whoever runs the node, before the first frame arrives.
struct TaskHome {
    std::weak_ptr<Core> self;
    boost::asio::any_io_executor ex;
};

// The seams through which Core reads time and the environment.
struct Seams {
    // Steady instants and every timer of the node. Must outlive Core.
    pt_rt::Clock* clock = &pt_rt::steady_clock();
    // Wall time (now_ms, now_unix).
    std::shared_ptr<const pt_log::Clock> wall = pt_log::system_clock();
    std::shared_ptr<const Env> env = process_env();
};

// Everything the start function has loaded and opened before Core exists;
// moved into Core by its constructor.
struct CoreParts {
    explicit CoreParts(pt_proto::sign::SecretKey key) : secret_key(std::move(key)) {}

    pt_proto::sign::SecretKey secret_key;
    pt_net::Endpoint endpoint;            // bound, protocol "plumtrove/1"
    std::unique_ptr<store::Store> store;  // open, holding node.lock
    State state;                          // loaded records and rebuilt rooms
    api::EventTx events;                  // the event channel's sending side
    std::optional<std::filesystem::path> download_override;
    std::shared_ptr<obs::logging::LogHandle> log;  // null when logging is not active
    std::unique_ptr<obs::translog::TransferLog> transfer_log;
    std::vector<store::ShareRec> shares;
    RoomMemberMap<HeldSet> sets;
    transfer::queue::Queue queue;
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

    // ---- fields that own resources, in the documented order ----
    // (C++ destroys them in reverse; nothing depends on it, since the
    // shutdown closes the endpoints and releases the lock explicitly before
    // the last reference goes.)

    // The node's signing key; wiped when released.
    const pt_proto::sign::SecretKey secret_key;
    const pt_net::Endpoint endpoint;
    const std::unique_ptr<store::Store> store;
    Locked<State> state;
    // Used only through emit.
    api::EventTx events;
    // At most one registered connection per peer (dial.cpp: register_conn);
    // a closed entry may stay until someone replaces or removes it.
    Locked<PeerMap<ConnEntry>> conns{LockRank::conns, "conns"};
    Locked<PeerMap<std::string>> nicks{LockRank::leaf, "nicks"};
    Locked<PeerMap<std::vector<pt_net::SocketAddr>>> addr_hints{LockRank::addr_hints, "addr_hints"};
    Locked<PeerMap<std::vector<pt_net::RelayUrl>>> relay_hints{LockRank::relay_hints,
                                                               "relay_hints"};
    // Chat lines only: the duplicate window per (room, sender).
    Locked<RoomMemberMap<SeenClocks>> seen_clocks{LockRank::leaf, "seen_clocks"};
    // Join-approval requests waiting for the owner's answer, by request number.
    Locked<std::unordered_map<std::uint64_t, pt_rt::OneshotSender<bool>>> approvals{LockRank::leaf,
                                                                                    "approvals"};
    transfer::Xfer xfer;
    const std::optional<std::filesystem::path> download_override;
    // Joins in progress through an owner; join requests being handled as owner.
    Locked<PeerMap<std::uint32_t>> joins_pending{LockRank::leaf, "joins_pending"};
    Locked<PeerMap<std::uint32_t>> join_requests{LockRank::leaf, "join_requests"};
    // Instant of the last failed attempt to connect.
    Locked<PeerMap<pt_rt::Instant>> dial_failed{LockRank::leaf, "dial_failed"};
    Locked<PeerMap<Backoff>> conn_backoff{LockRank::leaf, "conn_backoff"};
    pt_rt::Semaphore reconnect_sem{4};
    Locked<RoomMemberMap<Presence>> presence{LockRank::leaf, "presence"};
    Locked<shares::addrs::AddrBook> addr_book{LockRank::leaf, "addr_book"};
    // One dial at a time per peer.
    pt_rt::KeyedLocks<PeerKey> dial_locks;
    pt_rt::Semaphore inbound_sem{512};  // inbound connections in handshake or served
    pt_rt::Semaphore conn_sem{64};      // served connections of strangers
    Locked<PeerMap<Strikes>> refusals{LockRank::leaf, "refusals"};
    const std::shared_ptr<obs::logging::LogHandle> log;  // null when logging is not active
    const std::unique_ptr<obs::translog::TransferLog> transfer_log;
    // Raised once by the shutdown; every background task holds a
    // subscription and ends on the first change.
    pt_rt::WatchSender<bool> shutdown;
    Locked<std::vector<store::ShareRec>> shares;
    Locked<RoomMemberMap<HeldSet>> sets;
    // Share sets of one (room, member) are applied one at a time.
    pt_rt::KeyedLocks<RoomMember, RoomMemberHash> set_locks;
    Locked<shares::index::Index> index{LockRank::index, "index"};
    Locked<std::unordered_map<RoomId, OpenSearch>> searches{LockRank::leaf, "searches"};
    Locked<std::unordered_set<ShareId, BytesHash>> manifest_inflight{LockRank::leaf,
                                                                     "manifest_inflight"};
    Locked<ShareMap<Strikes>> manifest_failures{LockRank::leaf, "manifest_failures"};
    Locked<std::unordered_set<Hash32, BytesHash>> bad_manifests{LockRank::leaf, "bad_manifests"};
    Locked<transfer::queue::Queue> queue;
    Locked<ShareMap<std::shared_ptr<const pt_proto::share::Manifest>>> manifests{LockRank::leaf,
                                                                                 "manifests"};
    Locked<ShareMap<std::shared_ptr<const std::vector<store::FileStamp>>>> local_meta{
        LockRank::leaf, "local_meta"};
    // At most kMaxHeldFrames entries.
    Locked<std::vector<HeldFrame>> held_frames{LockRank::leaf, "held_frames"};
    // The directory client's own endpoint, built at most once per run.
    pt_rt::OnceCell<pt_net::Endpoint> dir_endpoint;
    Locked<PeerMap<pt_rt::Instant>> knock_cooldowns{LockRank::leaf, "knock_cooldowns"};
    // The relay list the endpoint was built with (normalised texts, at most
    // 4; empty = the default relays).
    const std::vector<std::string> relays;
    pt_rt::KeyedLocks<std::array<std::uint8_t, 16>, BytesHash> partial_locks;
    // Relay addresses already offered to the user in this run.
    Locked<std::unordered_set<std::string>> suggested_relays{LockRank::leaf, "suggested_relays"};
    Locked<rooms::dm::DmInbox> dm_inbox;
    Locked<PeerMap<rooms::dm::DmLane>> dm_lanes{LockRank::leaf, "dm_lanes"};
    Locked<RoomMemberMap<Hash32>> sync_sent{LockRank::leaf, "sync_sent"};
    Locked<std::unordered_set<RoomMember, RoomMemberHash>> sync_inflight{LockRank::leaf,
                                                                         "sync_inflight"};
    pt_rt::Semaphore send_sem{16};  // acknowledged room-state sends at once
    Locked<PeerMap<std::uint32_t>> peer_features{LockRank::leaf, "peer_features"};
    Locked<std::unordered_set<RoomId>> dirty_rooms{LockRank::leaf, "dirty_rooms"};
    Locked<std::unordered_set<RoomId>> sync_soon{LockRank::leaf, "sync_soon"};
    Locked<std::optional<TaskHome>> task_home{LockRank::leaf, "task_home"};
    Hooks hooks;

    // ---- fields that own no resources ----
    const PeerKey public_key;
    // Join-approval request numbers (fetch_add(1); the first is 1).
    std::atomic<std::uint64_t> next_id{1};
    // Transfer numbers: downloads, queue items and served uploads alike.
    std::atomic<std::uint64_t> next_xfer{1};
    std::atomic<std::uint64_t> alive_seq{0};
    // Numbers of the user's own private-message lines (fetch_add(1)).
    std::atomic<std::uint64_t> dm_seq{1};
    pt_rt::Semaphore dial_sem{24};
    Locked<RefusalLog> refusal_log;
    const std::uint64_t run;
    pt_rt::Notify queue_notify;
    pt_rt::Notify save_notify;
    pt_rt::Notify search_notify;
    pt_rt::Notify manifest_notify;
    // Held for the whole run of the directory refresh, publish and unpublish.
    pt_rt::AsyncMutex dir_lock;
    pt_rt::Notify dir_notify;
    std::atomic<std::uint64_t> knock_active{0};
    Locked<pt_rt::Instant> knock_gate;
    pt_rt::Notify sync_notify;
    RankedMutex room_event_lock{LockRank::room_event, "room_event_lock"};
    RankedMutex limits_lock{LockRank::limits, "limits_lock"};
    // Every write of the node's documents (state, share records, share sets,
    // queue) and the release of the store lock.
    RankedMutex save_lock{LockRank::save, "save_lock"};
    const bool offline;
    const bool relay_only;
    // Set by the shutdown after its final save: from then on state, share
    // records and share sets are not written.
    std::atomic<bool> stopping{false};
    std::atomic<bool> queue_dirty{false};
    // The last save of the download queue failed: a failing run is reported
    // once, and the next failure is not shown again until a save succeeds.
    std::atomic<bool> queue_save_failed{false};
    // A debounced state save is wanted (request_save sets it).
    std::atomic<bool> save_pending{false};
    // The node's executor: synchronous handlers (the frame dispatcher) start
    // their asynchronous work here. Empty in tests that build a bare Core.
    const boost::asio::any_io_executor executor;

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
    // save state: {}"; the in-memory state stays and the next save tries
    // again. Blocks on the file system: call it on a blocking thread, and
    // never while holding the state lock or any lock ranked after save_lock.
    void save();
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
    std::string nick_of(const PeerKey& peer);
    // The start's download-folder override, else the saved download folder.
    std::filesystem::path download_dir();

    // Wall time since the Unix epoch; 0 when the clock is before 1970.
    std::uint64_t now_ms() const;
    std::uint64_t now_unix() const;

  private:
    // Copies the records and writes them; reports a failure. save_lock held.
    void write_state();
    // Keeps the shutdown watch subscribed, so raising it always takes effect
    // and tasks that subscribe later still see it.
    pt_rt::WatchReceiver<bool> shutdown_keep_;
};

// Event::LogInfo (folder, current main file, filter) when logging is
// active; nothing otherwise.
void emit_log_info(Core& core);

// Unix milliseconds and seconds of a wall-clock time; 0 before 1970.
std::uint64_t unix_ms(pt_log::TimePoint t);
std::uint64_t unix_secs(pt_log::TimePoint t);

}  // namespace pt_node::core
