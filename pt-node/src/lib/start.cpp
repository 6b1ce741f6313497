// Node start-up: opens what the node keeps on disk, rebuilds the in-memory
// state, binds the endpoint, builds Core and starts the task set and the
// command loop. Steps that can fail (store, identity, state.json, a room's
// owner key, the bind) come before anything is started, so a failure only
// has to let go of what is held: the store (and with it node.lock), the
// identity key (wiped), the transfer history and the logging handle, all
// released as they go out of scope here.
#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/net_settings.hpp"
#include "conn/peers.hpp"
#include "conn/serve.hpp"
#include "core/core.hpp"
#include "core/portable.hpp"
#include "dir_client/publish.hpp"
#include "dir_client/transport.hpp"
#include "lib/floors.hpp"
#include "lib/hooks.hpp"
#include "lib/loop.hpp"
#include "lib/start.hpp"
#include "lib/tasks.hpp"
#include "log.hpp"
#include "names.hpp"
#include "parallel.hpp"
#include "rooms/moderation.hpp"
#include "shares/addrs.hpp"
#include "shares/indexing.hpp"
#include "shares/presence.hpp"
#include "shares/records.hpp"
#include "shares/roomsearch.hpp"
#include "shares/sets.hpp"
#include "shares/sync.hpp"
#include "task.hpp"
#include "transfer/queue/engine.hpp"
#include "transfer/queue/saver.hpp"
#include "transfer/table.hpp"

namespace pt_node {

namespace {

namespace fs = std::filesystem;
using core::Core;

constexpr std::string_view kTarget = "pt_node::lib";

struct Seams {
    pt_rt::Clock* clock;
    std::shared_ptr<const pt_log::Clock> wall;
    std::shared_ptr<const core::Env> env;
    std::optional<pt_net::SocketAddr> bind;
};

Seams fill(StartSeams s) {
    return Seams{s.clock ? s.clock : &pt_rt::steady_clock(),
                 s.wall ? std::move(s.wall) : pt_log::system_clock(),
                 s.env ? std::move(s.env) : core::process_env(), s.bind};
}

transfer::queue::Queue load_queue(store::Store& store) {
    transfer::queue::Queue loaded;
    if (auto raw = store.load_raw(std::string(transfer::queue::kQueueFile)); raw && *raw) {
        const auto& bytes = **raw;
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // A document that does not read was moved aside just before (or is
        // unreadable and kept from being overwritten): start empty.
        if (auto q = transfer::queue::read_document(text))
            loaded = std::move(*q);
    }
    return transfer::queue::Queue::load(std::move(loaded));
}

}  // namespace

namespace lib {

boost::asio::awaitable<pt_base::Result<StartedNode>> start_node(
    NodeConfig config, std::optional<fs::path> download_override, bool relay_switch,
    StartSeams start_seams) {
    const Seams seams = fill(std::move(start_seams));
    const fs::path& data_dir = config.data_dir;

    // Logging; start-up goes on without it.
    const fs::path log_dir =
        seams.env->get("PT_LOG_DIR") ? fs::path(*seams.env->get("PT_LOG_DIR")) : data_dir / "logs";
    obs::logging::InitOptions log_options{.pt_log = seams.env->get("PT_LOG"),
                                          .plumtrove_log = seams.env->get("PLUMTROVE_LOG"),
                                          .clock = seams.wall};
    std::shared_ptr<obs::logging::LogHandle> log = obs::logging::init(log_dir, log_options);
    pt_rt::set_detached_failure_hook([](const std::string& what) {
        PT_ERROR(kTarget, "a node task failed", {"error", what});
    });

    // The store and its single-instance lock.
    auto wall = seams.wall;
    auto opened =
        store::Store::open(data_dir, {.ops = nullptr, .clock = [wall] { return wall->now(); }});
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    std::unique_ptr<store::Store> st = std::move(*opened);

    // The transfer history; transfers the previous run left open.
    auto transfer_log = obs::translog::TransferLog::open(data_dir);
    const std::uint64_t run = core::unix_ms(seams.wall->now());
    if (auto n = transfer_log->reconcile_interrupted(run, run); n != 0)
        PT_WARN(kTarget, "transfers from the previous run never finished; marked as interrupted",
                {"count", static_cast<std::uint64_t>(n)});

    // The identity.
    auto key = st->load_or_create_identity();
    if (!key)
        co_return std::unexpected(std::move(key.error()));

    // The records.
    const fs::path default_dir = portable::default_incoming(data_dir);
    auto loaded = st->load_state();
    if (!loaded)
        co_return std::unexpected(std::move(loaded.error()));
    core::State state;
    if (*loaded) {
        state.persist = std::move(**loaded);
        // A nick edited into the file by hand gets the same cleaning as one
        // set with /nick: peers refuse a hello whose nick is too long.
        state.persist.nick = pt_proto::names::sanitize_nick(state.persist.nick);
    } else {
        state.persist.nick = pt_proto::names::sanitize_nick(config.nick.value_or("anon"));
        state.persist.download_dir = default_dir;
    }
    if (!state.persist.download_dir_custom)
        state.persist.download_dir = default_dir;

    // The rooms; a node that keeps none (the one-shot flows') forgets what
    // an earlier run left, or saves only those.
    if (config.forget_rooms) {
        state.persist.rooms.clear();
        state.persist.offers.clear();
    }
    if (!config.keep_rooms) {
        state.kept_rooms.emplace();
        for (const auto& r : state.persist.rooms)
            state.kept_rooms->insert(core::RoomId{r.id});
    }
    if (auto r = lib::rebuild_rooms(state); !r)
        co_return std::unexpected(std::move(r.error()));

    // The endpoint.
    const bool relay_only =
        conn::decide_relay_only(config.offline, relay_switch, state.persist.relay_only, *seams.env);
    auto endpoint = conn::build_endpoint({.secret = *key,
                                          .data_dir = data_dir,
                                          .saved_relays = state.persist.relays,
                                          .offline = config.offline,
                                          .relay_only = relay_only,
                                          .bind = seams.bind,
                                          .env = *seams.env});
    if (!endpoint)
        co_return std::unexpected(std::move(endpoint.error()));
    if (config.offline)
        conn::remember_lan_port(*st, *endpoint);

    // Documents that do not read are moved aside; their messages become
    // notices once the loop runs.
    std::vector<std::string> moved_aside;
    std::vector<store::LeaveRec> parts_leaving;
    if (auto m = st->quarantine_unreadable("shares.v2.json", store::parses_as_share_list))
        moved_aside.push_back(std::move(*m));
    if (auto m = st->quarantine_unreadable(
            std::string(transfer::queue::kQueueFile),
            [](pt_base::ByteView b) { return transfer::queue::parses_as_queue(b); }))
        moved_aside.push_back(std::move(*m));
    if (auto m = st->quarantine_unreadable("sets.v2.bin", store::parses_as_signed_list))
        moved_aside.push_back(std::move(*m));
    if (auto m = st->quarantine_unreadable(store::kLeavesName, store::parses_as_leave_list))
        moved_aside.push_back(std::move(*m));

    // The leaves still to be told to their rooms' owners.
    if (auto l = st->load_leaves(); l && !config.forget_rooms)
        parts_leaving = std::move(*l);
    else if (!l)
        PT_WARN(kTarget, "could not read the leaves still to be told",
                {"error", l.error().message()});

    // Shares, share sets, the queue.
    std::vector<store::ShareRec> shares;
    if (auto s = st->load_shares())
        shares = std::move(*s);
    else
        PT_WARN(kTarget, "could not read the share records", {"error", s.error().message()});
    // The own share sets; anything else in the file is dropped.
    auto own_sets = shares::sets::load_sets(*st, key->public_key());
    transfer::queue::Queue q = load_queue(*st);

    // The channels and Core.
    auto [event_tx, event_rx] = api::event_channel();
    auto [command_tx, command_rx] = api::command_channel();
    core::CoreParts parts(std::move(*key));
    parts.relays = conn::relay_texts(conn::configured_relays(*seams.env, state.persist.relays));
    parts.endpoint = std::move(*endpoint);
    parts.store = std::move(st);
    // A node that keeps no room of its run still keeps the leaves of an
    // earlier one.
    if (state.kept_rooms)
        for (const auto& l : parts_leaving)
            state.kept_rooms->insert(core::RoomId{l.room});
    state.leaving = std::move(parts_leaving);
    parts.state = std::move(state);
    parts.events = std::move(event_tx);
    parts.log = log;
    parts.transfer_log = std::move(transfer_log);
    parts.offline = config.offline;
    parts.relay_only = relay_only;
    parts.run = run;
    parts.seams = {.clock = seams.clock, .wall = seams.wall, .env = seams.env};
    parts.floors = lib::build_floors(parts.seams, {std::move(shares), std::move(own_sets),
                                                   std::move(q), std::move(download_override)});
    parts.executor = conn::root_executor(co_await boost::asio::this_coro::executor);
    auto c = std::make_shared<Core>(std::move(parts));
    lib::register_hooks(*c);

    // From here on nothing fails.
    const auto ex = co_await boost::asio::this_coro::executor;
    conn::set_task_home(*c, core::TaskHome{c, ex});

    // The transfer task, then one pump pass.
    pt_rt::spawn_detached(ex, transfer::queue::pump_task(c));
    transfer::queue::pump(c, ex);

    // Upload tick, queue saver, state saver, room sync.
    lib::Pass upload_tick = [](std::shared_ptr<core::Core> n) -> boost::asio::awaitable<void> {
        transfer::upload_tick(*n);
        co_return;
    };
    pt_rt::spawn_detached(ex, lib::run_periodic(c, c->shutdown.subscribe(), std::chrono::seconds(1),
                                                std::move(upload_tick)));
    pt_rt::spawn_detached(ex, transfer::queue::queue_saver(c));
    pt_rt::spawn_detached(ex, lib::state_saver(c, c->shutdown.subscribe()));
    pt_rt::spawn_detached(ex, lib::room_sync_task(c, c->shutdown.subscribe()));

    // Address hints of the saved contacts.
    conn::seed_address_hints(*c);

    // Leave notes whose owners had not acknowledged them yet.
    rooms::resume_leave_notices(*c);

    // The own share set of every room with an own share is rebuilt (not
    // sent: connections bring it to room-mates by digest).
    {
        auto rebuild = [c] {
            for (const auto& room : shares::rooms_with_own_shares(*c))
                if (auto r = shares::sets::rebuild_my_set(*c, api::RoomId{room}); !r)
                    PT_WARN(kTarget,
                            "could not refresh the share list for a room: " + r.error().message());
        };
        (void)co_await pt_rt::spawn_blocking(std::move(rebuild));
    }

    // The sweep ticker.
    pt_rt::spawn_detached(ex, lib::run_ticker(c, c->shutdown.subscribe(), lib::node_sweeps()));

    // One reconnect pass and one clean-up of the file list cache.
    shares::sets::reconnect_tick(c);
    shares::gc_manifest_cache(*c);

    // The address-change, search re-run, manifest-sync and start-up
    // indexing tasks, then the directory refresh.
    pt_rt::spawn_detached(ex, shares::addrs::address_change_task(c));
    pt_rt::spawn_detached(
        ex, shares::roomsearch::rerun_task(c, [c] { return transfer::queue::queued_all(*c); }));
    pt_rt::spawn_detached(ex, shares::sets::manifest_sync_task(c));
    pt_rt::spawn_detached(ex, shares::index::index_at_start(c));
    pt_rt::spawn_detached(ex, dir_client::refresh_task(c, c->shutdown.subscribe()));

    // The bandwidth limits.
    const auto [up, down] = c->state.with([](core::State& s) {
        return std::pair{s.persist.up_limit_bps, s.persist.down_limit_bps};
    });
    conn::set_rates(*c, up, down);

    // The inbound acceptor, then the command loop.
    pt_rt::spawn_detached(ex, conn::run_acceptor(c));
    pt_rt::spawn_detached(ex, lib::command_loop(c, std::move(command_rx), std::move(moved_aside)));

    // The interface's channels and the Core handle.
    co_return StartedNode{NodeChannels{std::move(command_tx), std::move(event_rx)}, c};
}

// Rebuilds each saved room's state from its signed log, in the saved order.
// Checking the records' signatures is most of a start, and one room's log
// can hold thousands: every room's records are decoded and opened (their
// signatures checked) together, in slices spread over all cores. A room,
// independent of the others, applies its opened records in its own order
// on the thread that opened its last slice, while the other threads go on
// opening.
pt_base::Status rebuild_rooms(core::State& state) {
    const auto& recs = state.persist.rooms;
    std::vector<std::optional<pt_proto::room::RoomState>> rooms(recs.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
        auto owner = store::peer_from_bytes(recs[i].owner);
        if (!owner)
            return std::unexpected(std::move(owner.error()));
        rooms[i].emplace(api::RoomId{recs[i].id}, *owner);
    }

    // One stored record: decoded (absent when it does not decode), then
    // opened. The rules never see a record that did not decode.
    struct Prepared {
        std::optional<pt_proto::sign::Signed> record;
        pt_proto::ProtoResult<pt_proto::room::OpenedObj> opened =
            pt_proto::fail(pt_proto::ProtoError::decode());
    };
    std::vector<std::vector<Prepared>> opened(recs.size());
    std::vector<std::pair<std::size_t, std::size_t>> slices;  // (room, first record)
    // Small enough to spread one big room over every core, large enough
    // that taking a slice costs nothing beside its signature checks.
    constexpr std::size_t kSlice = 64;
    // Slices of each room not opened yet; the thread that takes it to zero
    // applies the room, and sees every other slice's results through it.
    std::vector<std::atomic<std::size_t>> unopened(recs.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
        opened[i].resize(recs[i].objects.size());
        for (std::size_t j = 0; j < recs[i].objects.size(); j += kSlice)
            slices.emplace_back(i, j);
        unopened[i].store((recs[i].objects.size() + kSlice - 1) / kSlice,
                          std::memory_order_relaxed);
    }

    auto apply = [&](std::size_t i) {
        std::vector<pt_proto::sign::Signed> objects;
        std::vector<pt_proto::ProtoResult<pt_proto::room::OpenedObj>> checked;
        objects.reserve(opened[i].size());
        checked.reserve(opened[i].size());
        for (Prepared& o : opened[i]) {
            if (!o.record)
                continue;
            objects.push_back(std::move(*o.record));
            checked.push_back(std::move(o.opened));
        }
        // Records that do not apply are left out by the room state itself;
        // the room is rebuilt from the rest.
        (void)rooms[i]->apply_batch_opened(objects, checked);
    };
    pt_rt::in_parallel(slices.size(), slices.size(), [&](std::size_t k) {
        const auto [i, first] = slices[k];
        const std::size_t last = std::min(first + kSlice, recs[i].objects.size());
        for (std::size_t j = first; j < last; ++j) {
            Prepared& o = opened[i][j];
            if (auto obj = store::decode_obj(recs[i].objects[j])) {
                o.opened = pt_proto::room::open_obj(*obj);
                o.record = std::move(*obj);
            }
        }
        if (unopened[i].fetch_sub(1, std::memory_order_acq_rel) == 1)
            apply(i);
    });
    // A room without records stays as it was made.
    for (std::size_t i = 0; i < recs.size(); ++i)
        state.rooms.insert_or_assign(api::RoomId{recs[i].id}, std::move(*rooms[i]));
    return {};
}

}  // namespace lib

}  // namespace pt_node
