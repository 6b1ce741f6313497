// Who is in which room: the read side of the room states this node holds,
// for the floors that only ask. The rooms floor is the one that writes room
// states; every other floor reads them here (Core::membership()).
//
// Locks: each call takes the lock of the room states (ranked as the state
// lock, LockRank::state) for itself and releases it before returning, so no
// call may be made while that lock, or one ranked after it, is held. The
// callbacks of with_room and each_room run under it: they read the room
// they are given and take no lock ranked at or before it.
#pragma once

#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/node_types.hpp"
#include "room_state.hpp"

namespace pt_node::core {

// The room states this node holds, by room.
using RoomStates = std::unordered_map<RoomId, pt_proto::room::RoomState>;

class Membership {
  public:
    using Room = pt_proto::room::RoomState;

    virtual ~Membership() = default;

    // f(room) for the room when this node holds it, and what f returned;
    // none for a room it does not hold.
    template <typename F>
    auto with_room(const RoomId& id, F&& f) const
        -> std::optional<std::invoke_result_t<F&, const Room&>> {
        std::optional<std::invoke_result_t<F&, const Room&>> out;
        auto body = [&](const RoomStates& rooms) {
            if (auto it = rooms.find(id); it != rooms.end())
                out.emplace(f(it->second));
        };
        read(Reader(body));
        return out;
    }
    // f(id, room) for every held room, in no set order.
    template <typename F>
    void each_room(F&& f) const {
        auto body = [&](const RoomStates& rooms) {
            for (const auto& [id, room] : rooms)
                f(id, room);
        };
        read(Reader(body));
    }

    // The room's members (Room::members), or none for a room not held.
    std::optional<std::vector<PeerKey>> members(const RoomId& id) const {
        return with_room(id, [](const Room& r) { return r.members(); });
    }
    // The room is held and lists the peer as a member.
    bool is_member(const RoomId& id, const PeerKey& peer) const {
        return with_room(id, [&](const Room& r) { return r.is_member(peer); }).value_or(false);
    }
    // The room's current owner, or none for a room not held.
    std::optional<PeerKey> owner(const RoomId& id) const {
        return with_room(id, [](const Room& r) { return r.owner(); });
    }

  protected:
    // A call of a callable on the room states that does not own it.
    class Reader {
      public:
        template <typename F>
        explicit Reader(F& f)
            : obj_(&f), call_([](void* o, const RoomStates& r) { (*static_cast<F*>(o))(r); }) {}
        void operator()(const RoomStates& rooms) const { call_(obj_, rooms); }

      private:
        void* obj_;
        void (*call_)(void*, const RoomStates&);
    };

    // Runs the reader on the room states, under their lock.
    virtual void read(Reader reader) const = 0;
};

}  // namespace pt_node::core
