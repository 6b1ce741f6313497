// Rooms as the interface sees them: room summaries and their events, and the
// two commands about a single person (marking a contact verified, Whois).
//
// Room events (RoomJoined, RoomUpdated, RoomLeft) are built and sent under
// Core.rooms.room_event_lock, so they reach the interface in the order of the
// changes. Callers of the emitters must not hold Core.state, Core.conn.nicks or
// Core.conn.conns.
#pragma once

#include <optional>

#include "conn/conns.hpp"
#include "conn/peers.hpp"

namespace pt_node::rooms {

// ---- summaries ----

// The summary of a held room, or none when the room or its saved record is
// missing. Members: the owner first, then the others in key order. Banned
// keys: sorted by lower-cased nick, then tag (stable). A member is online
// when connected, and in a room of more than kSmallRoom members also when
// heard from within conn::kHeardWindow without a connection (path none).
std::optional<api::RoomInfo> room_info(core::Core& core, const core::RoomId& room);
// Event::RoomJoined / Event::RoomUpdated with the room's summary; nothing
// when there is none.
void emit_room_joined(core::Core& core, const core::RoomId& room);
void emit_room_updated(core::Core& core, const core::RoomId& room);
// emit_room_updated for every held room the peer is a member of.
void emit_rooms_of(core::Core& core, const core::PeerKey& peer);
// emit_room_updated for every held room of more than kSmallRoom members the
// peer is a member of: where its row shows it online while it was heard
// from lately, connected or not.
void emit_large_rooms_of(core::Core& core, const core::PeerKey& peer);

// ---- single-person commands ----

// Marks the peer's contact verified (the first record with its key, or a
// new one with its current nick), saves and updates every shared room.
// Blocks on the file system.
void mark_verified(core::Core& core, const core::PeerKey& peer);
// Emits Event::PeerDetails for the peer; a peer sharing no room gets an
// empty room list.
void whois(core::Core& core, const core::PeerKey& peer);

}  // namespace pt_node::rooms
