// Answers to the room, chat, moderation and people commands. The demo never
// reports a room or member it does not have: it does nothing, unless a
// notice is listed for that case.
#include <algorithm>
#include <limits>
#include <utility>

#include "demo/demo.hpp"
#include "ids.hpp"

namespace plumtrove::demo {

namespace {

// Serves the room commands by changing the records in rooms_ in place and sending the client a
// fresh copy. The usual path is to look the room up, return quietly if it is missing, check who
// may do what, change the record, call room_updated and then send a notice. Pointers and iterators
// into a room's lists hold only until that list grows or shrinks, so names needed for a notice are
// copied out before an erase. Ownership is kept both as the room's owner key and as a flag on the
// member row, and the two must change together.
const api::RoomId kMusic = room_id(0x0B);

// The result points into r.members, so it must not be used after a member is added or erased. Null
// means the key is not in this room.
api::PeerInfo* find_member(api::RoomInfo& r, const api::PeerKey& k) {
    for (auto& m : r.members) {
        if (m.id == k)
            return &m;
    }
    return nullptr;
}

}  // namespace

void Demo::handle(api::Command::CreateRoom c) {
    ++room_counter_;
    // The counter picks the id byte: a count of 1 gives 101, well away from the 0x0B of kMusic.
    const auto byte = static_cast<std::uint8_t>(room_counter_ + 100);
    api::RoomInfo r{.id = room_id(byte),
                    .name = std::move(c.name),
                    .topic = "",
                    .owner = me(),
                    .members = {peer(person::sam, "sam", true, true, api::kPathDirect, true, true)},
                    .banned = {}};
    // The list gets a copy first; the original is then given up to the event.
    rooms_.push_back(r);
    emit(api::Event::RoomJoined{.info = std::move(r)});
}

// The shortest code accepted is the prefix plus four characters: "pt1:abcd" joins, "pt1:abc" does
// not. Whatever the code says, the answer is the same made-up room, owned by alice, under a new
// id.
void Demo::handle(api::Command::JoinWithInvite c) {
    // Case-sensitive, like the real code's prefix; the rest is not looked at.
    if (c.code.size() < 8 || !c.code.starts_with("pt1:")) {
        sys(std::nullopt, api::kNoticeProblem,
            "That code doesn't work. It may have expired or been mistyped. Ask your friend for a "
            "new one.");
        return;
    }
    ++room_counter_;
    const auto byte = static_cast<std::uint8_t>(room_counter_ + 100);
    api::RoomInfo r{
        .id = room_id(byte),
        .name = "joined-room",
        .topic = "You joined with an invite",
        .owner = key(person::alice),
        .members = {peer(person::sam, "sam", true, true, api::kPathDirect, false, true),
                    peer(person::alice, "alice", false, true, api::kPathDirect, true, false)},
        .banned = {}};
    rooms_.push_back(r);
    emit(api::Event::RoomJoined{.info = std::move(r)});
}

void Demo::handle(api::Command::CreateInvite c) {
    // The code is 8 + 5 * 32 = 168 characters and the same each time. It starts with "pt1:", so
    // JoinWithInvite accepts it.
    std::string code = "pt1:DEMO";
    for (int i = 0; i < 5; ++i)
        code += "abcdefghijklmnopqrstuvwxyz234567";
    // The clock is in milliseconds and the expiry in seconds. Subtracting from the maximum cannot
    // wrap, whereas adding first could: at second 1000, a lifetime of the maximum gives the
    // maximum, not 999.
    const std::uint64_t now_s = now_ms() / 1000;
    // Unclamped as asked, but a huge lifetime must not wrap into the past.
    const std::uint64_t expires = c.ttl_secs > std::numeric_limits<std::uint64_t>::max() - now_s
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : now_s + c.ttl_secs;
    emit(api::Event::InviteReady{.code = std::move(code), .room = c.room, .expires_unix = expires});
}

void Demo::handle(api::Command::LeaveRoom c) {
    std::erase_if(rooms_, [&](const api::RoomInfo& r) { return r.id == c.room; });
    emit(api::Event::RoomLeft{.room = c.room});
}

void Demo::handle(api::Command::RemoveMember c) {
    api::RoomInfo* r = room(c.room);
    if (r == nullptr)
        return;
    // Tested before the check for the user, so an owner who tries to remove themselves gets this
    // notice, while any other member who does so gets no answer.
    if (c.peer == r->owner) {
        sys(c.room, api::kNoticeProblem, "the room owner can never be kicked");
        return;
    }
    if (c.peer == me())
        return;
    auto it = std::find_if(r->members.begin(), r->members.end(),
                           [&](const api::PeerInfo& m) { return m.id == c.peer; });
    if (it == r->members.end())
        return;
    // Copied because the erase below invalidates the iterator.
    const std::string nick = it->nick;
    r->members.erase(it);
    room_updated(*r);
    sys(c.room, api::kNoticeInfo, "Removed " + nick + " from the room (demo).");
}

// Has two successful outcomes. Someone present is taken out of the room and put on the ban list;
// someone absent but already banned has the ban raised to an owner ban, which only the owner can
// do.
void Demo::handle(api::Command::BanMember c) {
    api::RoomInfo* r = room(c.room);
    if (r == nullptr)
        return;
    if (c.peer == r->owner) {
        sys(c.room, api::kNoticeProblem, "the room owner can never be banned");
        return;
    }
    const bool owned = r->owner == me();
    auto it = std::find_if(r->members.begin(), r->members.end(),
                           [&](const api::PeerInfo& m) { return m.id == c.peer; });
    if (it != r->members.end() && c.peer != me()) {
        // The whole row is copied, since the ban entry and the notice need its fields after the
        // erase.
        const api::PeerInfo m = *it;
        r->members.erase(it);
        // Keeps one ban entry per key. An entry that already exists stays as it is, including its
        // by_owner flag.
        const bool banned = std::any_of(r->banned.begin(), r->banned.end(),
                                        [&](const api::BannedInfo& b) { return b.id == c.peer; });
        if (!banned)
            r->banned.push_back(
                api::BannedInfo{.id = m.id, .nick = m.nick, .tag = m.tag, .by_owner = owned});
        room_updated(*r);
        sys(c.room, api::kNoticeConfirm, "Banned " + m.nick + " from the room (demo).");
        return;
    }
    // A member still found here is the user, who cannot ban themselves. Past this line the person
    // is absent and the user owns the room.
    if (it != r->members.end() || !owned)
        return;
    // If the key is not on the ban list either, the loop ends without an event or a notice.
    for (auto& b : r->banned) {
        if (b.id == c.peer) {
            b.by_owner = true;
            const std::string nick = b.nick;
            room_updated(*r);
            sys(c.room, api::kNoticeConfirm, "Upgraded " + nick + "'s ban to an owner ban (demo).");
            return;
        }
    }
}

void Demo::handle(api::Command::UnbanMember c) {
    api::RoomInfo* r = room(c.room);
    if (r == nullptr)
        return;
    auto it = std::find_if(r->banned.begin(), r->banned.end(),
                           [&](const api::BannedInfo& b) { return b.id == c.peer; });
    if (it == r->banned.end())
        return;
    const std::string nick = it->nick;
    // Only the ban goes; the person is not put back among the members.
    r->banned.erase(it);
    room_updated(*r);
    sys(c.room, api::kNoticeConfirm, "Unbanned " + nick + " (demo).");
}

void Demo::handle(api::Command::SetAdmin c) {
    api::RoomInfo* r = room(c.room);
    if (r == nullptr)
        return;
    if (r->owner != me()) {
        sys(c.room, api::kNoticeProblem, "only the room owner can appoint or remove admins");
        return;
    }
    api::PeerInfo* m = find_member(*r, c.peer);
    // The owner's row never takes the admin flag here, in line with TransferOwner, which clears it
    // on the new owner.
    if (m == nullptr || m->owner)
        return;
    m->admin = c.admin;
    const std::string nick = m->nick;
    room_updated(*r);
    sys(c.room, api::kNoticeConfirm,
        nick + " is " + (c.admin ? "now" : "no longer") + " an admin (demo).");
}

void Demo::handle(api::Command::TransferOwner c) {
    api::RoomInfo* r = room(c.room);
    if (r == nullptr)
        return;
    if (r->owner != me()) {
        sys(c.room, api::kNoticeProblem, "only the current room owner can transfer ownership");
        return;
    }
    api::PeerInfo* m = find_member(*r, c.peer);
    if (m == nullptr || !m->admin) {
        sys(c.room, api::kNoticeProblem, "ownership can only be transferred to a current admin");
        return;
    }
    // Saved before the key is overwritten, because the loop below needs it to find the old owner's
    // row.
    const api::PeerKey previous = r->owner;
    r->owner = c.peer;
    for (auto& x : r->members) {
        if (x.id == previous) {
            x.owner = false;
            x.admin = true;
        }
    }
    // The member list has not changed size, so m is still valid. Setting its flags after the loop
    // gives them the last word on that row.
    m->owner = true;
    m->admin = false;
    const std::string nick = m->nick;
    room_updated(*r);
    sys(c.room, api::kNoticeConfirm,
        "Transferred ownership to " + nick + ". You are now an admin (demo).");
}

void Demo::handle(api::Command::Say c) {
    // Echoed as the node does, in a room the user is in; bob answers about
    // a second later.
    echo(c.room, c.text, api::ChatKind::Message);
    // Ticks come every 250 ms, so a message sent at tick 10 is answered at tick 14.
    lines_.push_back(ScheduledLine{
        .due = tick_ + 4, .room = c.room, .person = person::bob, .text = "ha, nice one"});
}

void Demo::handle(api::Command::Action c) {
    echo(c.room, c.text, api::ChatKind::Action);
}

// Takes the name from the user's own row in that room, so a message sent after SetNick carries the
// new name. Without such a row nothing is shown.
void Demo::echo(const api::RoomId& id, const std::string& text, api::ChatKind kind) {
    const api::RoomInfo* r = room(id);
    if (r == nullptr)
        return;
    for (const auto& m : r->members)
        if (m.me)
            return chat(id, person::sam, m.nick, text, kind);
}

void Demo::handle(api::Command::SetTopic c) {
    api::RoomInfo* r = room(c.room);
    if (r == nullptr)
        return;
    // Replaces the topic whole; an empty text clears it.
    r->topic = std::move(c.text);
    room_updated(*r);
}

void Demo::handle(api::Command::AnswerJoin c) {
    if (!c.accept) {
        sys(kMusic, api::kNoticeInfo, "Request declined (demo).");
        return;
    }
    if (api::RoomInfo* r = room(kMusic)) {
        // Accepting twice must not add a second row for the newcomer. The notice is sent either
        // way.
        if (find_member(*r, key(person::newcomer)) == nullptr) {
            r->members.push_back(
                peer(person::newcomer, "newcomer", false, true, api::kPathDirect, false, false));
            room_updated(*r);
        }
    }
    sys(kMusic, api::kNoticeInfo, "Request accepted (demo).");
}

// The flag is stored separately in each room's member row, so every copy is set before the first
// update goes out. Rooms without that person are sent again too.
void Demo::handle(api::Command::MarkVerified c) {
    for (auto& r : rooms_) {
        for (auto& m : r.members) {
            if (m.id == c.peer)
                m.verified = true;
        }
    }
    for (const auto& r : rooms_)
        room_updated(r);
}

void Demo::handle(api::Command::Whois c) {
    // Supplies the name, verified flag and path for the answer; the loop below only adds the names
    // of the rooms the person is in.
    const auto first = member(c.peer);
    if (!first)
        return;
    std::vector<std::string> names;
    for (const auto& r : rooms_) {
        if (std::any_of(r.members.begin(), r.members.end(),
                        [&](const api::PeerInfo& m) { return m.id == c.peer; }))
            names.push_back(r.name);
    }
    emit(api::Event::PeerDetails{.peer = c.peer,
                                 .nick = first->nick,
                                 .fingerprint = pt_proto::ids::fingerprint_string(c.peer),
                                 .rooms = std::move(names),
                                 .verified = first->verified,
                                 .path = first->path});
}

// Renames the user's row in each room first, then reports the rooms, so no update goes out while
// another room still has the old name.
void Demo::handle(api::Command::SetNick c) {
    for (auto& r : rooms_) {
        for (auto& m : r.members) {
            if (m.me)
                m.nick = c.nick;
        }
    }
    for (const auto& r : rooms_)
        room_updated(r);
    sys(std::nullopt, api::kNoticeInfo, "You are now known as " + c.nick + " (demo).");
}

void Demo::handle(api::Command::SetDownloadDir c) {
    // Only the notice is sent; the path is not kept, and PlanDownload goes on naming its own fixed
    // folder.
    sys(std::nullopt, api::kNoticeInfo,
        "Downloads will be saved to " + c.path.string() + " (demo).");
}

}  // namespace plumtrove::demo
