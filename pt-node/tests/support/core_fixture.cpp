/*
 * Builds a node's Core for tests and reads back the events it emits. The constructor works in a
 * fixed order: store, identity, state, endpoint, event channel, then a CoreParts that takes
 * ownership of nearly all of these and becomes the Core. A failure to open the store, make the
 * identity, load the state or bind the endpoint throws, so a test never runs on a half-built node.
 * State comes either from fresh records or, for an existing folder, from disk through
 * rebuild_rooms.
 */
#include "core_fixture.hpp"

#include "dir_client/transport.hpp"
#include "lib/floors.hpp"
#include "lib/hooks.hpp"

#include <stdexcept>

#include "conn/net_settings.hpp"
#include "core/portable.hpp"
#include "names.hpp"

namespace pt_node::testing {

CoreFixture::CoreFixture() : CoreFixture(Options{}) {}

// `root` is declared before `data_dir_`, so its folder exists when the default path is formed from
// it.
CoreFixture::CoreFixture(Options o)
    : root("pt_core_"),
      wall(std::make_shared<pt_log::ManualClock>(o.wall_start)),
      env(std::make_shared<core::MapEnv>()),
      ops(o.ops ? o.ops : std::make_shared<store::testing::FaultOps>()),
      data_dir_(o.data_dir ? *o.data_dir : root.path() / "data") {
    for (auto& [k, v] : o.env)
        env->set(k, v);
    if (o.home_only)
        return;
    auto st = store::Store::open(data_dir_, {.ops = ops, .clock = {}});
    if (!st)
        throw std::runtime_error("cannot open the store: " + st.error().full());
    auto key = (*st)->load_or_create_identity();
    if (!key)
        throw std::runtime_error("cannot make the identity: " + key.error().full());

    core::State state;
    // With an existing folder, `nick` and `saved_relays` from the options are ignored, since the
    // saved records hold both.
    if (o.data_dir) {
        auto loaded = (*st)->load_state();
        // A folder with no saved state is refused just like a failed load, so a restart test
        // cannot quietly run as a new node.
        if (!loaded || !*loaded)
            throw std::runtime_error("cannot load the state");
        state.persist = std::move(**loaded);
        rebuild_rooms(state);
    } else {
        // New records, as start-up makes them for a new node.
        state.persist.nick = pt_proto::names::sanitize_nick(o.nick);
        state.persist.download_dir = portable::default_incoming(data_dir_);
        state.persist.relays = o.saved_relays;
    }

    const bool relay_only =
        conn::decide_relay_only(o.offline, o.relay_only, state.persist.relay_only, *env);
    pt_net::Endpoint endpoint;
    if (!o.no_endpoint) {
        // The key is copied here because CoreParts takes the original by move further down.
        auto ep = conn::build_endpoint({.secret = *key,
                                        .data_dir = data_dir_,
                                        .saved_relays = state.persist.relays,
                                        .offline = o.offline,
                                        .relay_only = relay_only,
                                        .bind = pt_net::SocketAddr::v4({127, 0, 0, 1}, 0),
                                        .env = *env});
        if (!ep)
            throw std::runtime_error("cannot bind the endpoint: " + ep.error().full());
        endpoint = std::move(*ep);
    }

    auto [tx, rx] = api::event_channel();
    events = std::move(rx);

    core::CoreParts parts(std::move(*key));
    parts.endpoint = std::move(endpoint);
    // The relays are read from `state` before the next line moves it away.
    parts.relays = conn::relay_texts(conn::configured_relays(*env, state.persist.relays));
    parts.state = std::move(state);
    parts.store = std::move(*st);
    parts.events = std::move(tx);
    parts.transfer_log = obs::translog::TransferLog::open(data_dir_);
    parts.log = std::move(o.log);
    parts.offline = o.offline;
    parts.relay_only = relay_only;
    parts.run = core::unix_ms(wall->now());
    // The default clock is passed as a pointer into this fixture. `core` is declared after `clock`
    // and so is released first, but a copy of `core` kept past the fixture would point at a dead
    // clock.
    parts.seams = {.clock = o.shared_clock ? o.shared_clock : &clock, .wall = wall, .env = env};
    lib::FloorParts floors;
    floors.download_override = std::move(o.download_override);
    parts.floors = lib::build_floors(parts.seams, std::move(floors));
    parts.executor = o.executor;
    core = std::make_shared<core::Core>(std::move(parts));
    lib::register_hooks(*core);
}

CoreFixture::~CoreFixture() = default;

void rebuild_rooms(core::State& state) {
    for (const auto& rec : state.persist.rooms) {
        core::RoomId id{rec.id};
        pt_proto::room::RoomState room(id, pt_proto::PeerKey{rec.owner});
        // Objects are applied in saved order, and one that fails to decode or apply does not stop
        // the rest.
        for (const auto& obj : rec.objects)
            if (auto signed_obj = store::decode_obj(obj))
                (void)room.apply(*signed_obj);
        // If two records share an id, the later one replaces the earlier room.
        state.rooms.insert_or_assign(id, std::move(room));
    }
}

std::vector<api::Event> CoreFixture::drain() {
    std::vector<api::Event> out;
    while (auto e = events.try_recv())
        out.push_back(std::move(*e));
    return out;
}

std::string CoreFixture::show(const std::vector<api::Event>& events) {
    std::string out;
    for (const auto& e : events)
        out += api::to_json(e) + "\n";
    return out;
}

}  // namespace pt_node::testing
