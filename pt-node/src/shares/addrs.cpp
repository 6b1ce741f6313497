/*
 * Builds this node's signed address note, checks and stores the notes of room-mates, and passes
 * them on to peers that share a room with the member described. A received batch goes through
 * on_addrs to apply_note, and what that accepts goes to relay_notes; notes from signers who are
 * not yet room-mates wait in the address book until reapply_parked_notes tries them again. The
 * book, holding the own note, the held notes and the parked ones, is the shared state, and its
 * lock is released before anything is sent. Sends run as detached tasks, so callers never learn
 * whether they arrived.
 */
#include "shares/addrs.hpp"

#include <algorithm>
#include <set>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/net_settings.hpp"
#include "conn/peers.hpp"
#include "core/core.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "rooms/rooms.hpp"
#include "select.hpp"
#include "shares/sets.hpp"
#include "shares/shares_state.hpp"
#include "task.hpp"
#include "wire.hpp"

namespace pt_node::shares::addrs {

namespace {

using core::Core;
constexpr const char* kTarget = "pt_node::addrs";

constexpr std::uint16_t kNotesKind = static_cast<std::uint16_t>(pt_proto::FrameKind::AddrNotes);

// Members of every room the node is a member of (the node included).
std::set<PeerKey> everybody(Core& core) {
    std::set<PeerKey> out;
    core.membership().each_room([&](const api::RoomId&, const core::Membership::Room& r) {
        if (!r.is_member(core.public_key))
            return;
        for (const auto& m : r.members())
            out.insert(m);
    });
    return out;
}

// True only if one and the same room holds both this node and the peer; rooms this node merely has
// a record of do not count.
bool is_roommate(Core& core, const PeerKey& peer) {
    bool mate = false;
    core.membership().each_room([&](const api::RoomId&, const core::Membership::Room& r) {
        mate = mate || (r.is_member(core.public_key) && r.is_member(peer));
    });
    return mate;
}

// The members of every room shared with `peer`, but the node and the peer.
std::set<PeerKey> co_members(Core& core, const PeerKey& peer) {
    std::set<PeerKey> out;
    core.membership().each_room([&](const api::RoomId&, const core::Membership::Room& r) {
        if (!r.is_member(core.public_key) || !r.is_member(peer))
            return;
        for (const auto& m : r.members())
            if (m != core.public_key && m != peer)
                out.insert(m);
    });
    return out;
}

// Chunks of at most 100 notes, each encoded as one frame body; chunks that
// do not encode are dropped.
std::vector<pt_base::Bytes> frames_of(const std::vector<Signed>& notes) {
    std::vector<pt_base::Bytes> out;
    for (std::size_t at = 0; at < notes.size(); at += kMaxNotesPerFrame) {
        const auto end = std::min(notes.size(), at + kMaxNotesPerFrame);
        std::vector<Signed> chunk(notes.begin() + static_cast<std::ptrdiff_t>(at),
                                  notes.begin() + static_cast<std::ptrdiff_t>(end));
        if (auto body = pt_proto::msg::to_body(chunk))
            out.push_back(std::move(*body));
    }
    return out;
}

}  // namespace

std::vector<std::string> self_hints(Core& core) {
    std::vector<std::string> out = rooms::reach_hints(
        core.endpoint.own_addr(), core.endpoint.bound_sockets(), core.offline, core.relay_only);
    // Cutting from the end keeps the front of the list, where reach_hints puts the home relay when
    // it names one first.
    if (out.size() > kMaxOwnHints)
        out.resize(kMaxOwnHints);
    return out;
}

// Returns the cached note while the hints are unchanged, so repeated calls neither use up sequence
// numbers nor sign again. Changed hints get a new number, a new signature and a save. None is
// returned without any hint or when signing fails.
std::optional<Signed> my_note(Core& core) {
    const auto hints = self_hints(core);
    if (hints.empty()) {
        PT_DEBUG(kTarget, "no address note to send: this node has no reachable address yet");
        return std::nullopt;
    }
    if (auto cached = core.shares.addr_book.with([&](AddrBook& b) -> std::optional<Signed> {
            if (b.own && b.own->first == hints)
                return b.own->second;
            return std::nullopt;
        }))
        return cached;
    // Receivers keep only a note with a higher number than the one they hold, so the number must
    // grow even if the wall clock steps back. With a last number of 1000, a clock at 5000 gives
    // 5000 and a clock at 900 gives 1001. At the largest value the number stays put instead of
    // wrapping to 0.
    const std::uint64_t seq = core.state.with([&](core::State& st) {
        const std::uint64_t last = st.persist.addr_seq;
        const std::uint64_t next = std::max(core.now_ms(), last == UINT64_MAX ? last : last + 1);
        st.persist.addr_seq = next;
        return next;
    });
    pt_proto::msg::AddrNote note{core.public_key, seq, hints};
    auto signed_note =
        pt_proto::sign::sign_value(core.secret_key, pt_proto::sign::RecordKind::AddrNote, note);
    if (!signed_note)
        return std::nullopt;
    // The book is unlocked while the note is signed, so another caller may have stored one for the
    // same hints meanwhile. That one is then returned, and both callers hand out the same record.
    std::optional<Signed> raced;
    core.shares.addr_book.with([&](AddrBook& b) {
        if (b.own && b.own->first == hints)
            raced = b.own->second;
        else
            b.own = std::pair{hints, *signed_note};
    });
    if (raced)
        return raced;
    core.save();
    return std::move(*signed_note);
}

// Each chunk of the batch travels in a task of its own, so frames may arrive in any order. That
// does no harm, because the receiver judges every note by its own sequence number.
void send_note_batch(std::shared_ptr<Core> core, const PeerKey& peer, std::vector<Signed> notes) {
    if (notes.empty() || !core->executor)
        return;
    for (auto& body : frames_of(notes)) {
        // The lambda captures nothing and takes its arguments by value, so the coroutine frame
        // owns them. Captures would be gone once the lambda object ends with this loop pass, while
        // the detached task still runs.
        auto send = [](std::shared_ptr<Core> core, PeerKey peer,
                       pt_base::Bytes bytes) -> boost::asio::awaitable<void> {
            (void)co_await conn::send_uni(core, peer, kNotesKind, std::move(bytes));
        };
        pt_rt::spawn_detached(core->executor, send(core, peer, std::move(body)));
    }
}

void broadcast_my_note(std::shared_ptr<Core> core) {
    const auto hints = self_hints(*core);
    if (hints.empty())
        return;
    // Compared before my_note is called, since my_note stores the new hints and they would then
    // look unchanged.
    const bool same =
        core->shares.addr_book.with([&](AddrBook& b) { return b.own && b.own->first == hints; });
    if (same)
        return;
    auto note = my_note(*core);
    if (!note)
        return;
    const auto peers = conn::open_peers(*core);
    for (const auto& p : peers)
        if (conn::is_known_peer(*core, p))
            send_note_batch(core, p, {*note});
}

// Gives a newly connected peer the own note, if there is one, followed by the held notes of the
// members it shares rooms with. The notes go out on the given connection, not on whichever one is
// current for the peer.
void send_addrs_on(std::shared_ptr<Core> core, pt_net::Connection conn, const PeerKey& peer) {
    if (!core->executor)
        return;
    std::vector<Signed> list;
    if (auto own = my_note(*core))
        list.push_back(std::move(*own));
    // The rooms are copied out so that the connection look-ups below run outside the membership
    // callback.
    struct Shared {
        PeerKey owner;
        std::vector<PeerKey> members;
    };
    std::vector<Shared> rooms;
    core->membership().each_room([&](const api::RoomId&, const core::Membership::Room& r) {
        if (r.is_member(core->public_key) && r.is_member(peer))
            rooms.push_back({r.owner(), r.members()});
    });
    std::set<PeerKey> wanted;
    // In a room above 16 members another connected node that owns it supplies the notes, so the
    // room is skipped: 17 members with the owner connected are skipped, 16 are not. If this node
    // is the owner, or the owner is not connected, the notes are sent from here. A member of a
    // skipped room is still included through another shared room, and the set keeps a member of
    // several rooms from being listed twice.
    for (const auto& r : rooms) {
        if (r.owner != core->public_key && r.members.size() > rooms::kSmallRoom &&
            conn::live_conn(*core, r.owner))
            continue;
        for (const auto& m : r.members)
            if (m != core->public_key && m != peer)
                wanted.insert(m);
    }
    core->shares.addr_book.with([&](AddrBook& b) {
        for (const auto& m : wanted)
            if (auto it = b.notes.find(m); it != b.notes.end())
                list.push_back(it->second.second);
    });
    PT_DEBUG(kTarget, "sending address notes", {"to", conn::short_key(peer)},
             {"notes", static_cast<std::uint64_t>(list.size())});
    for (auto& body : frames_of(list)) {
        auto send = [](std::shared_ptr<Core> core, pt_net::Connection conn,
                       pt_base::Bytes bytes) -> boost::asio::awaitable<void> {
            (void)co_await conn::send_uni_on(core, std::move(conn), kNotesKind, std::move(bytes));
        };
        pt_rt::spawn_detached(core->executor, send(core, conn, std::move(body)));
    }
}

// Returns the member when its note was newly stored, an empty optional when the note was ignored
// or parked, and an error when it does not open as a valid note. Callers relay only in the first
// case.
pt_base::Result<std::optional<PeerKey>> apply_note(Core& core, const Signed& rec) {
    // Identical to what is held: nothing to do, no signature check.
    if (rec.kind == pt_proto::sign::kind_of(pt_proto::sign::RecordKind::AddrNote)) {
        const bool held = core.shares.addr_book.with([&](AddrBook& b) {
            if (b.own && b.own->second == rec)
                return true;
            auto it = b.notes.find(rec.signer);
            return it != b.notes.end() && it->second.second == rec;
        });
        if (held)
            return std::optional<PeerKey>{};
    }
    // Opened, valid and signed by the member it describes.
    auto note = pt_proto::msg::open_addr_note(rec);
    if (!note)
        return std::unexpected(note.error().to_error());
    const PeerKey member = note->member;
    // The own key's notes are not kept.
    if (member == core.public_key)
        return std::optional<PeerKey>{};
    // A note of someone not yet a room-mate is parked.
    if (!is_roommate(core, member)) {
        PT_DEBUG(kTarget, "address note parked: signer is not a room-mate yet",
                 {"signer", conn::short_key(member)});
        core.shares.addr_book.with([&](AddrBook& b) {
            // A full parking area gives up the note with the lowest arrival number, the one parked
            // longest. A signer already parked overwrites its own entry, so nobody is evicted for
            // it.
            if (b.parked.size() >= kMaxParkedNotes && !b.parked.contains(member)) {
                auto oldest = std::min_element(
                    b.parked.begin(), b.parked.end(),
                    [](const auto& x, const auto& y) { return x.second.first < y.second.first; });
                b.parked.erase(oldest);
            }
            b.parked[member] = {++b.arrivals, rec};
        });
        // The room sync that makes the signer a room-mate may have applied
        // and re-tried the parked notes between the look above and the
        // parking: asked again, the note is not left parked until some
        // later change of a room.
        if (!is_roommate(core, member))
            return std::optional<PeerKey>{};
    }
    // Only a newer note replaces the one held.
    const bool accepted = core.shares.addr_book.with([&](AddrBook& b) {
        auto it = b.notes.find(member);
        // An equal number is refused too: with 1000 held, 1000 is ignored and 1001 replaces it.
        if (it != b.notes.end() && it->second.first >= note->seq)
            return false;
        // A full book still takes newer notes of members it already lists; only members new to it
        // are turned away.
        if (it == b.notes.end() && b.notes.size() >= kMaxHeldNotes)
            return false;
        b.notes[member] = {note->seq, rec};
        b.parked.erase(member);
        return true;
    });
    if (!accepted)
        return std::optional<PeerKey>{};
    // Hints for dialling this member's key only.
    auto direct = conn::parse_hints(note->addrs);
    auto relays = conn::parse_relay_hints(note->addrs);
    conn::replace_hints(core, member, std::move(direct), std::move(relays));
    conn::reachable_again(core, member);
    // Collects the first eight addresses that parse as a direct address or a relay, purely for
    // comparison with the saved contact. When the contact already lists exactly these, in this
    // order, remember_addrs is not called. A note with no usable address leaves the contact alone.
    std::vector<std::string> wanted;
    for (const auto& a : note->addrs) {
        if (wanted.size() == 8)
            break;
        if (!conn::parse_hints({a}).empty() || pt_net::RelayUrl::parse(a))
            wanted.push_back(a);
    }
    const bool changed = !wanted.empty() && core.state.with([&](core::State& st) {
        const auto& contacts = st.persist.contacts;
        auto it = std::find_if(contacts.begin(), contacts.end(),
                               [&](const store::ContactRec& c) { return c.id == member.bytes; });
        return it == contacts.end() || it->addrs != wanted;
    });
    if (changed)
        conn::remember_addrs(core, member, note->addrs);
    return std::optional<PeerKey>{member};
}

// An oversized batch is refused before any note is looked at. Otherwise a bad note does not stop
// the ones after it: the good ones are applied and relayed, and the first error is returned at the
// end.
pt_base::Status on_addrs(std::shared_ptr<Core> core, const PeerKey& sender,
                         const std::vector<Signed>& notes) {
    if (notes.size() > kMaxNotesPerFrame)
        return pt_base::fail("too many address notes in one message");
    std::optional<pt_base::Error> first;
    std::vector<std::pair<PeerKey, Signed>> accepted;
    for (const auto& rec : notes) {
        auto r = apply_note(*core, rec);
        if (!r) {
            if (!first)
                first = std::move(r.error());
            continue;
        }
        if (*r)
            accepted.emplace_back(**r, rec);
    }
    PT_DEBUG(kTarget, "address notes received", {"from", conn::short_key(sender)},
             {"received", static_cast<std::uint64_t>(notes.size())},
             {"applied", static_cast<std::uint64_t>(accepted.size())},
             {"rejected", first.has_value()});
    relay_notes(core, accepted, sender);
    if (first)
        return std::unexpected(std::move(*first));
    return pt_base::Status{};
}

void reapply_parked_notes(std::shared_ptr<Core> core) {
    // The records are copied out because apply_note takes the book's lock itself and may erase
    // parked entries, which would upset a loop over the map.
    const auto parked = core->shares.addr_book.with([](AddrBook& b) {
        std::vector<Signed> out;
        for (const auto& [k, v] : b.parked)
            out.push_back(v.second);
        return out;
    });
    std::vector<std::pair<PeerKey, Signed>> accepted;
    for (const auto& rec : parked)
        if (auto r = apply_note(*core, rec); r && *r)
            accepted.emplace_back(**r, rec);
    // The own key stands for the sender here; relay_notes skips it in any case, so no peer is left
    // out.
    relay_notes(core, accepted, core->public_key);
}

// Forwarding comes to an end because apply_note reports a note as accepted only when it is newer
// than the one held, so a copy that comes round again is not relayed.
void relay_notes(std::shared_ptr<Core> core,
                 const std::vector<std::pair<PeerKey, Signed>>& accepted, const PeerKey& from) {
    if (accepted.empty())
        return;
    for (const auto& p : conn::registered_peers(*core)) {
        if (p == from || p == core->public_key)
            continue;
        if (!conn::live_conn(*core, p) || !conn::is_known_peer(*core, p))
            continue;
        // A peer receives only notes of members it shares one of this node's rooms with, so
        // addresses do not spread to people outside those rooms. The member itself is not sent its
        // own note.
        const auto mates = co_members(*core, p);
        std::vector<Signed> batch;
        for (const auto& [member, rec] : accepted)
            if (member != p && mates.contains(member))
                batch.push_back(rec);
        send_note_batch(core, p, std::move(batch));
    }
}

// Sends the member's stored note to the connected members of this one room, without signing or
// applying anything. Nothing is sent when no note is held, and an unknown room counts as having no
// members.
void announce_held_note(std::shared_ptr<Core> core, const pt_proto::room::RoomId& room,
                        const PeerKey& member) {
    auto note = core->shares.addr_book.with([&](AddrBook& b) -> std::optional<Signed> {
        auto it = b.notes.find(member);
        if (it == b.notes.end())
            return std::nullopt;
        return it->second.second;
    });
    if (!note)
        return;
    const auto members = core->membership().members(room).value_or(std::vector<PeerKey>{});
    for (const auto& x : members)
        if (x != core->public_key && x != member && conn::live_conn(*core, x))
            send_note_batch(core, x, {*note});
}

// Keeps only notes of members of rooms this node still belongs to; with no such room left, all
// held notes go. Parked notes are untouched, as their signers are strangers by definition.
void drop_notes_of_strangers(Core& core) {
    const auto keep = everybody(core);
    core.shares.addr_book.with([&](AddrBook& b) {
        std::erase_if(b.notes, [&](const auto& kv) { return !keep.contains(kv.first); });
    });
}

// The figures are read one after another, not as one snapshot, so they may disagree slightly while
// rooms or connections change. The note count covers the whole book, not just the room-mates
// counted here.
AddressStats roommate_address_stats(Core& core) {
    AddressStats s;
    auto mates = everybody(core);
    mates.erase(core.public_key);
    s.roommates = mates.size();
    for (const auto& m : mates)
        if (conn::has_hints(core, m))
            ++s.with_hints;
    s.notes = core.shares.addr_book.with([](AddrBook& b) { return b.notes.size(); });
    for (const auto& m : mates)
        if (conn::live_conn(core, m))
            ++s.connected;
    return s;
}

boost::asio::awaitable<void> address_change_task(std::shared_ptr<Core> core) {
    auto shutdown = core->shutdown.subscribe();
    auto known = core->endpoint.own_addr();
    for (;;) {
        if (shutdown.borrow())
            co_return;
        const auto ex = co_await boost::asio::this_coro::executor;
        auto change = pt_rt::spawn(ex, core->endpoint.own_addr_change(known));
        auto r = co_await pt_rt::select(shutdown.on_changed(), change.on_join());
        if (r.index() == 0) {
            // Aborting only asks the wait to stop; joining it makes sure it has finished before
            // this coroutine's frame goes away.
            change.abort();
            (void)co_await change.join();
            co_return;
        }
        auto next = std::move(std::get<1>(r));
        // A wait that ended without an address ends the task for good, with no further attempt.
        if (!next)
            co_return;
        // The new address becomes the baseline for the next wait. The change is announced to the
        // node even when the hints come out the same and broadcast_my_note sends nothing.
        known = std::move(*next);
        broadcast_my_note(core);
        core::announce(*core, core::PublishedChanged{});
    }
}

}  // namespace pt_node::shares::addrs
