// A node for the targets that feed the node's own handlers: a Core built the
// way the node's tests build it (its own data folder, a ManualClock, an
// endpoint on 127.0.0.1 in LAN-only mode), whose tasks run on an io_context
// that the fuzz thread drives itself, so that what a handler starts runs
// before the input's properties are checked. Around it a fixed world: four
// people with fixed keys and two rooms.
//
//   theirs  owned by `owner`; `admin` appointed; `member` and this node
//           admitted
//   ours    owned by this node; `member` admitted; one open invite
//           (kInviteSecret) and a directory listing (knock kKnock)
//
// `stranger` is in neither. Each input starts from that world again
// (Node::reset); the Core itself is rebuilt every few thousand inputs, so
// that tasks still parked on a notification from earlier inputs do not pile
// up.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "blocking.hpp"
#include "conn/conn_state.hpp"
#include "core/core.hpp"
#include "core_fixture.hpp"
#include "fuzz.hpp"
#include "lib/start.hpp"
#include "people.hpp"
#include "room_records.hpp"
#include "rooms/rooms_state.hpp"
#include "shares/shares_state.hpp"
#include "temp_dir.hpp"

namespace pt_fuzz::node {

namespace core = pt_node::core;
namespace api = pt_node::api;

// Who owns each room and who is in it.
struct Rooms {
    std::map<RoomId, std::pair<PeerKey, std::set<PeerKey>>> rooms;

    static Rooms of(core::Core& core) {
        Rooms out;
        core.state.with([&](core::State& s) {
            for (const auto& [id, room] : s.rooms) {
                auto members = room.members();
                out.rooms[id] = {room.owner(), {members.begin(), members.end()}};
            }
        });
        return out;
    }
};

// The property every target that hands a peer's frames to the node checks:
// no room appears; this node's own room keeps its owner and gains nobody
// (only this node signs for it); the other room keeps its owner and gains
// nobody unless its owner signed something the frame carried (`owner_signed`).
inline void check_membership(const Rooms& before, const Rooms& after, bool owner_signed) {
    for (const auto& [id, entry] : after.rooms) {
        auto was = before.rooms.find(id);
        PT_FUZZ_CHECK(was != before.rooms.end());
        if (id == kTheirs && owner_signed)
            continue;
        PT_FUZZ_CHECK(entry.first == was->second.first);
        for (const auto& m : entry.second)
            PT_FUZZ_CHECK(was->second.second.contains(m));
    }
}

// What the node holds, in short: its records and each room's state hash.
struct Held {
    pt_node::store::Persist persist;
    std::map<RoomId, pt_proto::room::Digest> rooms;

    static Held of(core::Core& c) {
        return c.state.with([](core::State& s) {
            Held h{s.persist, {}};
            for (const auto& [id, room] : s.rooms)
                h.rooms[id] = room.state_hash();
            return h;
        });
    }
    bool operator==(const Held&) const = default;
};

// What the node saves loads back equal: state.json written by the node
// (each room's current records) reads back to the same records, and the
// rooms rebuilt from it as the start rebuilds them are the rooms it holds.
// Checked when the input changed anything since `before` (the world as
// built saves and loads back like any other).
inline void check_reload(core::Core& c, const Held& before) {
    if (Held::of(c) == before)
        return;
    c.save();
    const core::State held = c.state.with([](core::State& s) { return s; });
    auto loaded = c.store->load_state();
    PT_FUZZ_CHECK(loaded.has_value() && loaded->has_value());
    PT_FUZZ_CHECK(**loaded == held.persist);
    core::State again;
    again.persist = std::move(**loaded);
    PT_FUZZ_CHECK(pt_node::lib::rebuild_rooms(again).has_value());
    PT_FUZZ_CHECK(again.rooms.size() == held.rooms.size());
    for (const auto& [id, room] : held.rooms) {
        auto it = again.rooms.find(id);
        PT_FUZZ_CHECK(it != again.rooms.end());
        PT_FUZZ_CHECK(it->second.owner() == room.owner());
        PT_FUZZ_CHECK(it->second.members() == room.members());
        PT_FUZZ_CHECK(it->second.state_hash() == room.state_hash());
    }
}

class Node {
  public:
    Node() : io_(std::make_unique<boost::asio::io_context>()) {
        pt_fuzz::temp_in_memory();
        pt_node::testing::CoreFixture::Options o;
        o.offline = true;
        o.executor = io_->get_executor();
        fx_ = std::make_unique<pt_node::testing::CoreFixture>(std::move(o));
        pt_fuzz::remove_at_exit(fx_->root.path());
        auto& c = *fx_->core;
        *c.conn.task_home.lock() = core::TaskHome{fx_->core, io_->get_executor()};
        initial_ = world(c);
        reset();
    }
    ~Node() {
        // Nothing may post to the context once it is gone: the endpoint
        // stops first, then the context takes its parked tasks with it.
        auto closed =
            boost::asio::co_spawn(*io_, fx_->core->endpoint.close(), boost::asio::use_future);
        (void)run_until(
            [&] { return closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            0);
        io_.reset();
        fx_.reset();
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    core::Core& core() { return *fx_->core; }
    const std::shared_ptr<core::Core>& handle() { return fx_->core; }
    boost::asio::io_context& io() { return *io_; }
    pt_rt::ManualClock& clock() { return fx_->clock; }
    std::vector<api::Event> events() { return fx_->drain(); }

    // Back to the world as built: both rooms with their records, no offers,
    // no sets, no chat seen, an empty inbox, no join in progress, no refusals;
    // events drained.
    void reset() {
        auto& c = core();
        c.state.with([&](core::State& s) { s = initial_; });
        c.shares.sets.lock()->clear();
        c.rooms.seen_clocks.lock()->clear();
        c.shares.presence.lock()->clear();
        c.conn.nicks.lock()->clear();
        c.conn.held_frames.lock()->clear();
        c.conn.refusals.lock()->clear();
        c.rooms.knock_cooldowns.lock()->clear();
        *c.rooms.knock_gate.lock() = pt_rt::Instant{};
        c.rooms.dm_lanes.lock()->clear();
        c.rooms.dm_inbox.with([&](pt_node::rooms::dm::DmInbox& inbox) {
            inbox = pt_node::rooms::dm::DmInbox(c.clock.now());
        });
        c.shares.addr_book.with([](auto& book) { book = {}; });
        c.rooms.sync_sent.lock()->clear();
        c.rooms.dirty_rooms.lock()->clear();
        c.rooms.sync_soon.lock()->clear();
        (void)events();
    }

    // Runs what is ready, and the blocking jobs it starts, until neither has
    // anything left; then moves the clock to each pending deadline in turn,
    // at most `steps` times, doing the same after each.
    void settle(int steps = 6) {
        run_ready();
        for (int i = 0; i < steps && clock().advance_to_next(); ++i)
            run_ready();
    }

    // Runs the node until `done` holds. Network traffic takes real time:
    // while nothing is ready the thread waits on the context. When nothing
    // at all has run for a while (no handler, no blocking job), the node is
    // taken to wait on its clock, which then moves to the next deadline, at
    // most `steps` times. False when `done` still does not hold after that
    // and two seconds of nothing.
    template <typename Done>
    bool run_until(Done done, int steps = 6) {
        using namespace std::chrono_literals;
        using Steady = std::chrono::steady_clock;
        auto& pool = pt_rt::default_blocking_pool();
        auto quiet_since = Steady::now();
        int moved = 0;
        while (!done()) {
            io_->restart();
            if (io_->run_one_for(1ms) > 0 || pool.busy() > 0) {
                quiet_since = Steady::now();
                continue;
            }
            // Long enough that a busy machine's packets are not taken for
            // a wait on the clock; handlers rarely wait on it with peers
            // that answer.
            const auto quiet = Steady::now() - quiet_since;
            if (quiet < 200ms)
                continue;
            if (moved < steps && clock().advance_to_next()) {
                ++moved;
                quiet_since = Steady::now();
            } else if (quiet > 2s) {
                return done();
            }
        }
        return true;
    }

  private:
    void run_ready() {
        auto& pool = pt_rt::default_blocking_pool();
        for (int quiet = 0; quiet < 2;) {
            io_->restart();
            if (io_->poll() > 0) {
                quiet = 0;
            } else if (pool.busy() > 0) {
                std::this_thread::yield();
            } else {
                ++quiet;  // one more look: a job's waiter is woken before its thread idles
            }
        }
    }

    // The two rooms, built as the node would hold them.
    static core::State world(core::Core& c) {
        namespace room = pt_proto::room;
        core::State s;
        s.persist = c.state.with([](core::State& now) { return now.persist; });
        auto add = [&](const RoomId& id, const PeerKey& owner, const std::string& name,
                       const std::vector<Signed>& records) {
            room::RoomState st(id, owner);
            for (const auto& r : records)
                (void)st.apply(r);
            pt_node::store::RoomRec rec;
            rec.id = id.bytes;
            rec.name = name;
            rec.owner = owner.bytes;
            for (const auto& obj : st.export_records())
                rec.objects.push_back(pt_node::store::encode_obj(obj));
            s.rooms.insert_or_assign(id, std::move(st));
            return &s.persist.rooms.emplace_back(std::move(rec));
        };
        const auto& owner = person(Who::owner);
        add(kTheirs, owner.public_key(), "theirs",
            {*room::make_admin_role(owner, kTheirs, key(Who::admin), 0, true),
             *room::make_cert(owner, kTheirs, key(Who::admin), 0),
             *room::make_cert(owner, kTheirs, key(Who::member), 0),
             *room::make_cert(owner, kTheirs, c.public_key, 0)});
        auto* ours = add(kOurs, c.public_key, "ours",
                         {*room::make_cert(c.secret_key, kOurs, key(Who::member), 0)});
        ours->invites.push_back(
            {pt_proto::ticket::secret_hash(kInviteSecret), c.now_unix() + 3600});
        ours->published = pt_node::store::PubRec{"ours", true, kKnock, 1, std::nullopt};
        return s;
    }

    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<pt_node::testing::CoreFixture> fx_;
    core::State initial_;
};

// How many inputs one Core serves before it is built again.
inline constexpr unsigned kNodeUses = 4096;

// Keeps one object of type T for the target's inputs, built again every
// kNodeUses inputs. The target takes it down in its `finish`: an endpoint's
// thread must end while the program still runs (not in static destruction,
// after the thread's locals are gone).
template <typename T>
class Reused {
  public:
    // The object, and whether it was built just now.
    std::pair<T&, bool> get() {
        const bool build = !held_ || ++uses_ % kNodeUses == 0;
        if (build) {
            drop();
            held_ = new T();
        }
        return {*held_, build};
    }
    void drop() {
        delete held_;
        held_ = nullptr;
    }
    static Reused& instance() {
        static auto* r = new Reused();
        return *r;
    }

  private:
    T* held_ = nullptr;
    unsigned uses_ = 0;
};

// The target's node, back at the start of its world.
inline Node& fresh_node() {
    auto [n, built] = Reused<Node>::instance().get();
    if (!built)
        n.reset();
    return n;
}
// The `finish` of a target that uses fresh_node.
inline void drop_node() {
    Reused<Node>::instance().drop();
}

}  // namespace pt_fuzz::node
