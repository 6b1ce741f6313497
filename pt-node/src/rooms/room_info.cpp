/*
 * Builds the room summaries shown in the interface and emits the events that carry them. room_info
 * first copies what it needs under the state lock, releases it, then fetches learned nicks and
 * open connections and joins the three by peer key. The emitters wrap it in the room event lock,
 * and mark_verified changes a contact before using them to refresh the shared rooms. whois reuses
 * the same summary for room names.
 */
#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "conn/heard.hpp"
#include "conn/peers.hpp"
#include "ids.hpp"
#include "rooms/room_ops.hpp"
#include "rooms/rooms.hpp"
#include "rooms/rooms_state.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

namespace {

// Colour slots of nicks in member lists.
constexpr std::size_t kColorSlots = 12;

// The part of a saved contact that a summary needs, copied so that it outlives the state lock.
struct Contact {
    std::string nick;
    bool verified = false;
};

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes from 0x80 up become where char is signed.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::optional<api::RoomInfo> room_info(Core& core, const RoomId& room) {
    // Everything from the room state, in one locked view.
    struct Taken {
        PeerMap<Contact> contacts;
        std::unordered_set<PeerKey> admins;
        std::vector<std::pair<PeerKey, bool>> banned;  // key, owner ban
        std::vector<PeerKey> members;
        PeerKey owner;
        std::string name, topic, own_nick;
    };
    auto taken = core.state.with([&](core::State& s) -> std::optional<Taken> {
        auto it = s.rooms.find(room);
        if (it == s.rooms.end())
            return std::nullopt;
        // Name and topic come from the saved record alone, so a live room without one has no
        // summary.
        auto rec = std::find_if(s.persist.rooms.begin(), s.persist.rooms.end(),
                                [&](const store::RoomRec& r) { return r.id == room.bytes; });
        if (rec == s.persist.rooms.end())
            return std::nullopt;
        const auto& rs = it->second;
        Taken t;
        for (const auto& c : s.persist.contacts)
            t.contacts.insert_or_assign(PeerKey{c.id}, Contact{c.nick, c.verified});
        for (const auto& a : rs.admins())
            t.admins.insert(a);
        for (const auto& b : rs.banned())
            t.banned.emplace_back(b, rs.is_owner_banned(b));
        t.members = rs.members();
        t.owner = rs.owner();
        t.name = rec->name;
        t.topic = rec->topic;
        t.own_nick = s.persist.nick;
        return t;
    });
    if (!taken)
        return std::nullopt;
    // Fetched after the state lock is released, so the locks are not nested. A peer may connect or
    // drop in between, so online marks can be slightly newer than the member list.
    const auto nicks = conn::learned_nicks(core);
    const PeerMap<pt_net::Connection> open = conn::open_conns(core);

    // The learned nick wins over the one saved with the contact, and a key known to neither
    // becomes "anon".
    auto nick_for = [&](const PeerKey& key) -> std::string {
        if (auto n = nicks.find(key); n != nicks.end())
            return n->second;
        if (auto c = taken->contacts.find(key); c != taken->contacts.end())
            return c->second.nick;
        return "anon";
    };

    api::RoomInfo info;
    info.id = room;
    // Only name and topic are moved out here; members, contacts and bans in taken are still read
    // below.
    info.name = std::move(taken->name);
    info.topic = std::move(taken->topic);
    info.owner = taken->owner;
    const bool big = taken->members.size() > kSmallRoom;
    for (const auto& key : taken->members) {
        api::PeerInfo p;
        p.id = key;
        p.me = key == core.public_key;
        // This node's own nick comes from its saved settings, not from what was learned of peers.
        p.nick = p.me ? taken->own_nick : nick_for(key);
        p.tag = pt_proto::ids::peer_tag(key);
        p.color = pt_proto::ids::nick_color_slot(key, kColorSlots);
        if (auto c = taken->contacts.find(key); c != taken->contacts.end())
            p.verified = c->second.verified;
        // This node has no connection to itself, so its own row is set online directly and gets no
        // path.
        if (p.me) {
            p.online = true;
        } else if (auto c = open.find(key); c != open.end()) {
            p.online = true;
            p.path = path_kind_of(c->second);
        } else if (big && conn::heard_lately(core, key)) {
            // Not connected, as most members of a large room are not, but
            // heard from lately: online, by a path not known (none).
            p.online = true;
        }
        p.owner = key == taken->owner;
        p.admin = taken->admins.contains(key);
        info.members.push_back(std::move(p));
    }
    for (const auto& [key, by_owner] : taken->banned)
        info.banned.push_back(
            api::BannedInfo{key, nick_for(key), pt_proto::ids::peer_tag(key), by_owner});
    // Lower-casing puts "adam" before "Zed", which plain byte order would reverse. "Bob" and "bob"
    // tie on nick, so their tags decide.
    std::stable_sort(info.banned.begin(), info.banned.end(),
                     [](const api::BannedInfo& a, const api::BannedInfo& b) {
                         const auto la = lower(a.nick), lb = lower(b.nick);
                         if (la != lb)
                             return la < lb;
                         return a.tag < b.tag;
                     });
    return info;
}

void emit_room_joined(Core& core, const RoomId& room) {
    // Held across both building and emitting: otherwise one thread could build an old summary,
    // another build and send a newer one, and the old one arrive last. The state lock is taken
    // inside this one.
    std::lock_guard order(core.rooms.room_event_lock);
    if (auto info = room_info(core, room))
        core.emit(api::Event::RoomJoined{std::move(*info)});
}

void emit_room_updated(Core& core, const RoomId& room) {
    std::lock_guard order(core.rooms.room_event_lock);
    if (auto info = room_info(core, room))
        core.emit(api::Event::RoomUpdated{std::move(*info)});
}

// Each room takes the event lock on its own turn. One dropped since the listing has no summary and
// is passed over.
void emit_rooms_of(Core& core, const PeerKey& peer) {
    for (const auto& room : rooms_of(core, peer))
        emit_room_updated(core, room);
}

void emit_large_rooms_of(Core& core, const PeerKey& peer) {
    for (const auto& room : rooms_of(core, peer)) {
        // The size is read in a short locked view that ends before the emitter runs, because
        // room_info locks the state again.
        const bool big = core.state.with([&](core::State& s) {
            auto it = s.rooms.find(room);
            return it != s.rooms.end() && it->second.members().size() > kSmallRoom;
        });
        if (big)
            emit_room_updated(core, room);
    }
}

void mark_verified(Core& core, const PeerKey& peer) {
    const std::string nick = core.nick_of(peer);
    core.state.with([&](core::State& s) {
        for (auto& c : s.persist.contacts) {
            if (c.id == peer.bytes) {
                c.verified = true;
                // Leaves only the lambda, so the save and the room updates below still run.
                return;
            }
        }
        store::ContactRec rec;
        rec.id = peer.bytes;
        rec.nick = nick;
        rec.verified = true;
        s.persist.contacts.push_back(std::move(rec));
    });
    // Runs once the state lock is released, as it waits on the disk. The updates follow the
    // change, so their summaries already show the peer as verified.
    core.save();
    emit_rooms_of(core, peer);
}

// Builds a whole summary per shared room just to take its name, leaving out rooms that have none.
void whois(Core& core, const PeerKey& peer) {
    std::vector<std::string> names;
    for (const auto& room : rooms_of(core, peer))
        if (auto info = room_info(core, room))
            names.push_back(std::move(info->name));
    const bool verified = is_verified(core, peer);
    core.emit(api::Event::PeerDetails{peer, core.nick_of(peer),
                                      pt_proto::ids::fingerprint_string(peer), std::move(names),
                                      verified, path_kind(core, peer)});
}

}  // namespace pt_node::rooms
