// What a lower floor announces to the floors above: typed events, each
// saying what happened (a room-mate's connection is served, a member was
// let in, a room went), never what a higher floor is to do about it. The
// floors above subscribe at start-up, before any task runs (lib/hooks.hpp
// sets every event's order of subscribers, once), and the list is only read
// afterwards. An event nobody subscribed to does nothing.
//
// Subscribers run on the announcer's task, in subscription order, and must
// not wait: asynchronous work is spawned. Each says in its declaration which
// locks it takes; an announcer holds none of its own locks across the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/node_types.hpp"
#include "endpoint.hpp"
#include "store/store.hpp"

namespace pt_node::core {

class Core;

// ---- by the connection floor ----

// A room-mate's connection is served, before this node's Hello goes out on
// it. `ex` is the root executor for tasks started on its behalf.
struct PeerConnected {
    boost::asio::any_io_executor ex;
    pt_net::Connection conn;
    PeerKey peer;
};
// This node's Hello went out on a connection of the peer (served, or sent
// again on a live one).
struct PeerGreeted {
    pt_net::Connection conn;
    PeerKey peer;
};
// What the rooms show of a peer may have changed: its name, its connection
// or its path.
struct PeerChanged {
    PeerKey peer;
};
// A peer was announced as using a verified contact's nick with another key
// (Event::KeyChanged).
struct KeyChanged {
    PeerKey peer;
};

// ---- by the rooms floor ----

// This node joined a room through its owner.
struct RoomJoined {
    RoomId room;
    PeerKey owner;
};
// A member was let into an owned room, or (`again`) a member already in it
// was answered its join request once more.
struct MemberAdmitted {
    RoomId room;
    PeerKey member;
    bool again = false;
    // The member's live connection when it has one (not for `again`).
    std::optional<pt_net::Connection> conn;
};
// A room's members changed.
struct MembersChanged {};
// A room lost members, or went. Announced on the blocking pool: subscribers
// may block on the file system.
struct MembersLost {
    RoomId room;
};
// A room has left this node: its records and offers are already gone from
// Core.state. Subscribers forget its traces, in order, and may add to it.
struct RoomGone {
    RoomId room;
    // The room's offers, removed with its records.
    std::vector<store::Bytes16> offers;
    // Filled by the shares floor: the share records that went with the room,
    // for the ShareGone events shown after RoomLeft.
    std::vector<ShareId> shares;
    // The room was published in the directory.
    bool published = false;
};

// ---- by the rooms and shares floors ----

// What this node publishes may have changed (an owned room's topic, its own
// addresses).
struct PublishedChanged {};

// ---- by the shares floor ----

// A share record went.
struct ShareGone {
    ShareId share;
};

// Every event's subscribers, by the event's type.
class Announcements {
  public:
    template <typename E>
    using Subscriber = std::function<void(Core&, E&)>;

    // Adds a subscriber after those already there. Before any task runs.
    template <typename E>
    void subscribe(Subscriber<E> s) {
        std::get<std::vector<Subscriber<E>>>(topics_).push_back(std::move(s));
    }
    // Runs every subscriber of the event's type, in order.
    template <typename E>
    void announce(Core& core, E& event) const {
        for (const auto& s : std::get<std::vector<Subscriber<E>>>(topics_))
            s(core, event);
    }

  private:
    template <typename... E>
    using Topics = std::tuple<std::vector<Subscriber<E>>...>;
    Topics<PeerConnected, PeerGreeted, PeerChanged, KeyChanged, RoomJoined, MemberAdmitted,
           MembersChanged, MembersLost, RoomGone, PublishedChanged, ShareGone>
        topics_;
};

}  // namespace pt_node::core
