// Address notes: small records in which a node, signing them itself, says
// how it can be reached now (its LAN addresses in LAN-only mode, else its
// home relay). Room-mates pass them on over the connections they have, so a
// member whose address changed can still be dialled by members that never
// spoke to it. Only the member a note describes may sign it; the newest
// note per member is kept, and notes of people who are not room-mates yet
// are parked until the room state catches up.
//
// Core.shares.addr_book holds the book, in memory only. Its lock and the state
// lock are never held together. Learnt hints only ever serve dialling the
// member's own key, which the handshake checks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "endpoint.hpp"
#include "error.hpp"
#include "room_state.hpp"
#include "sign.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::shares::addrs {

using pt_proto::PeerKey;
using pt_proto::sign::Signed;

inline constexpr std::size_t kMaxNotesPerFrame = 100;
inline constexpr std::size_t kMaxHeldNotes = 400;
inline constexpr std::size_t kMaxParkedNotes = 128;
inline constexpr std::size_t kMaxOwnHints = 8;

struct AddrBook {
    // The own note and the hint texts it was made from.
    std::optional<std::pair<std::vector<std::string>, Signed>> own;
    // The newest accepted note of each member: (seq, note).
    std::unordered_map<PeerKey, std::pair<std::uint64_t, Signed>> notes;
    // Notes of signers that shared no room with the node on arrival:
    // (arrival number, note).
    std::unordered_map<PeerKey, std::pair<std::uint64_t, Signed>> parked;
    std::uint64_t arrivals = 0;

    bool has_note_for(const PeerKey& peer) const { return notes.contains(peer); }
};

// The node's own hints (rooms::reach_hints): its home relay's URL first
// when it has one, then up to three direct addresses (none in relay-only
// mode); without a relay its direct addresses; at most 8.
std::vector<std::string> self_hints(core::Core& core);
// The own signed note, made again (with a higher sequence number, saved at
// once) only when the hints changed; none without hints.
std::optional<Signed> my_note(core::Core& core);
// After an address change: the new own note to every connected member.
void broadcast_my_note(std::shared_ptr<core::Core> core);
// On a new connection to `peer`: the own note and the held notes of members
// of rooms shared with the peer (but large rooms whose connected owner is
// another node), in frames of at most 100.
void send_addrs_on(std::shared_ptr<core::Core> core, pt_net::Connection conn,
                   const PeerKey& peer);
// Sends the notes to the peer in frames of at most 100, in the background.
void send_note_batch(std::shared_ptr<core::Core> core, const PeerKey& peer,
                     std::vector<Signed> notes);

// The handler of a frame of notes (at most 100, checked by the
// dispatcher): applies each, relays those newly accepted and returns the
// first note's error, if any.
pt_base::Status on_addrs(std::shared_ptr<core::Core> core, const PeerKey& sender,
                         const std::vector<Signed>& notes);
// One note: the member's key when it was newly accepted; nothing when it
// was ignored or parked; the error when it does not open or was not signed
// by the member it describes.
pt_base::Result<std::optional<PeerKey>> apply_note(core::Core& core, const Signed& note);
// Tries the parked notes again (after a room-state sync changed a room) and
// relays those accepted now.
void reapply_parked_notes(std::shared_ptr<core::Core> core);
// Passes notes just accepted from `from` on to the other connected
// room-mates, each only the notes of members it shares a room with.
void relay_notes(std::shared_ptr<core::Core> core,
                 const std::vector<std::pair<PeerKey, Signed>>& accepted, const PeerKey& from);
// After admitting `member` to `room`: its held note to the room's other
// connected members.
void announce_held_note(std::shared_ptr<core::Core> core, const pt_proto::room::RoomId& room,
                        const PeerKey& member);
// Forgets the held notes of people who share no room with the node.
void drop_notes_of_strangers(core::Core& core);

struct AddressStats {
    std::size_t roommates = 0;
    std::size_t with_hints = 0;
    std::size_t notes = 0;
    std::size_t connected = 0;
};
AddressStats roommate_address_stats(core::Core& core);

// The address-change task: on every change of the endpoint's own address,
// broadcasts the own note (the directory refresh's wake-up comes with the
// directory client). Ends with the shutdown.
boost::asio::awaitable<void> address_change_task(std::shared_ptr<core::Core> core);

}  // namespace pt_node::shares::addrs
