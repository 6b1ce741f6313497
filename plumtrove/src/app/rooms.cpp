// Room windows: opening them for joined rooms, writing what changed in a
// room update, and forgetting everything about a room that was left.

#include <map>
#include <set>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/peer_names.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

namespace {

// The activity of a room-update line by its level.
Activity update_activity(NoticeLevel level) {
    // Arrivals, departures, Ok and Info lines take the default and stay Low, while a ban, sent as
    // Alert, is High.
    switch (level) {
        case NoticeLevel::Warn:
        case NoticeLevel::Error:
            return Activity::Medium;
        case NoticeLevel::Alert:
        case NoticeLevel::Accent:
            return Activity::High;
        default:
            return Activity::Low;
    }
}

// Gives "nick#tag", or the bare nick when the tag is empty.
std::string ban_name(const api::BannedInfo& b) {
    return b.tag.empty() ? b.nick : b.nick + "#" + b.tag;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty())
            out += ", ";
        out += n;
    }
    return out;
}

// Whether the room's people, as private-window names see them, differ.
// Window names are refreshed only then: a snapshot repeats every room, and
// naming the windows folds every nick of every room.
bool people_changed(const api::RoomInfo* was, const api::RoomInfo& now) {
    // No earlier room counts as a change. Equal sizes are also what makes the indexing below valid
    // for both lists. Members are compared by position, so a mere reordering counts too; online,
    // admin and verified flags are ignored, as a change in them calls for no new window names.
    if (!was || was->members.size() != now.members.size())
        return true;
    for (std::size_t i = 0; i < now.members.size(); ++i) {
        const api::PeerInfo& a = was->members[i];
        const api::PeerInfo& b = now.members[i];
        if (a.id != b.id || a.me != b.me || a.nick != b.nick || a.tag != b.tag)
            return true;
    }
    return false;
}

}  // namespace

// Serves both a first join and a repeated snapshot, and an existing window tells them apart. Only
// the first opens a window and writes notices; a repeat replaces the stored room and refreshes
// private-window titles if people differ.
void App::room_joined(api::RoomInfo info) {
    api::RoomInfo room = clean_room(std::move(info));
    if (room_window(room.id)) {
        // A later snapshot: the summary is refreshed, silently.
        const RoomId id = room.id;
        auto held = rooms.find(id);
        // Compared before the assignment below, which overwrites the room that held refers to.
        const bool changed = people_changed(held == rooms.end() ? nullptr : &held->second, room);
        rooms[id] = std::move(room);
        if (changed)
            refresh_dm_titles();
        return;
    }
    const std::string name = "#" + room.name;
    const std::size_t w = insert_window(Buffer{.name = name, .kind = {BufferKind::Room{room.id}}});

    bool owns = false;
    std::size_t others = 0;
    for (const api::PeerInfo& m : room.members) {
        // True only if the member who is the owner is also this user. It matters when nobody else
        // is present: an owner gets the /invite hint, while a lone member who is not the owner
        // gets no line at all.
        owns = owns || (m.owner && m.me);
        others += m.me ? 0 : 1;
    }
    event_notice(w, NoticeLevel::Arrival, str::cat("You joined ", name), Activity::Low);
    if (!room.topic.empty())
        event_notice(w, NoticeLevel::Info, str::cat("Topic: ", room.topic), Activity::Low);
    if (others > 0)
        event_notice(w, NoticeLevel::Info,
                     str::cat("People here: ", joined(display_names(room.members))), Activity::Low);
    else if (owns)
        event_text(w,
                   "Nobody else is here yet. Type /invite to get a line you can send to a friend.",
                   true, Activity::Low);
    const RoomId id = room.id;
    // Stored last because the move empties room, whose topic and members the notices above still
    // read.
    rooms[id] = std::move(room);

    if (follow_join) {
        // Cleared on use, so a single request to follow a join switches windows once and later
        // joins leave the view alone.
        follow_join = false;
        switch_to(w);
    }
    if (guide.state != Guide::State::NotDue)
        guide.state = Guide::State::Done;
    // Must follow the store into rooms, so that the titles can take the new members into account.
    refresh_dm_titles();
}

// Compares the new room with the stored one, collects a line for each difference, writes them to
// the room's window and only then replaces the stored copy. Without a window the update is handled
// as a join.
void App::room_updated(api::RoomInfo info) {
    api::RoomInfo now = clean_room(std::move(info));
    const auto w = room_window(now.id);
    if (!w) {
        room_joined(std::move(now));  // cleaning twice changes nothing
        return;
    }
    auto held = rooms.find(now.id);
    // A window without a stored room leaves nothing to compare with, so the room is stored and no
    // change is reported.
    if (held == rooms.end()) {
        buffers[*w].name = "#" + now.name;
        const RoomId id = now.id;
        rooms[id] = std::move(now);
        refresh_dm_titles();
        return;
    }
    // A reference into the map, not a copy: every comparison with the old state has to come before
    // held->second is overwritten at the end.
    const api::RoomInfo& was = held->second;

    std::vector<std::pair<NoticeLevel, std::string>> lines;
    // Both name lists run parallel to their member lists and are indexed with the same i. People
    // who left can only be named from the old one.
    const std::vector<std::string> new_names = display_names(now.members);
    const std::vector<std::string> old_names = display_names(was.members);
    // Holds pointers into was.members, valid only until the stored room is replaced. With a
    // repeated id, try_emplace keeps the first member.
    std::map<PeerKey, const api::PeerInfo*> old_by_key;
    for (const api::PeerInfo& m : was.members)
        old_by_key.try_emplace(m.id, &m);
    std::set<PeerKey> new_keys, old_bans, new_bans;
    for (const api::PeerInfo& m : now.members)
        new_keys.insert(m.id);
    for (const api::BannedInfo& b : was.banned)
        old_bans.insert(b.id);
    for (const api::BannedInfo& b : now.banned)
        new_bans.insert(b.id);

    // 1. The owner.
    const bool owner_changed = was.owner != now.owner;
    // If the new owner is not among the members, the loop finds no match and no line is written.
    if (owner_changed && !now.members.empty()) {
        for (std::size_t i = 0; i < now.members.size(); ++i) {
            if (now.members[i].id != now.owner)
                continue;
            if (now.members[i].me)
                lines.emplace_back(NoticeLevel::Ok, "You are now the room owner.");
            else
                lines.emplace_back(NoticeLevel::Ok, new_names[i] + " is now the room owner");
            break;
        }
    }
    // 2. Members who came, changed or were changed. An ownership transfer
    // moves admin flags too; the owner line says it all.
    for (std::size_t i = 0; i < now.members.size(); ++i) {
        const api::PeerInfo& m = now.members[i];
        auto old = old_by_key.find(m.id);
        // For this user only admin changes are reported, and none when the owner changed or when
        // the old list did not contain them.
        if (m.me) {
            if (old == old_by_key.end() || owner_changed)
                continue;
            if (!old->second->admin && m.admin)
                lines.emplace_back(NoticeLevel::Ok, "You are now a room admin.");
            else if (old->second->admin && !m.admin)
                lines.emplace_back(NoticeLevel::Warn, "You are no longer a room admin.");
            continue;
        }
        const std::string& name = new_names[i];
        if (old == old_by_key.end()) {
            // Someone added while offline gets no line here; their later change to online is
            // reported as "came online".
            if (m.online)
                lines.emplace_back(NoticeLevel::Arrival, name + " joined");
            continue;
        }
        const api::PeerInfo& o = *old->second;
        if (!o.online && m.online)
            lines.emplace_back(NoticeLevel::Arrival, name + " came online");
        else if (o.online && !m.online)
            lines.emplace_back(NoticeLevel::Departure, name + " went offline");
        // A separate test, not an else, so one update can report both that a member came online
        // and that they were verified.
        if (!o.verified && m.verified)
            lines.emplace_back(NoticeLevel::Ok, name + " is now verified");
        // If A hands the room to B, the admin flags of A and B may both flip and are skipped here.
        // A third member C whose flag changes in the same update still gets a line.
        if (owner_changed && (m.id == was.owner || m.id == now.owner))
            continue;
        if (!o.admin && m.admin)
            lines.emplace_back(NoticeLevel::Ok, name + " is now an admin");
        else if (o.admin && !m.admin)
            lines.emplace_back(NoticeLevel::Info, name + " is no longer an admin");
    }
    // 3. Members who left; a ban in the same update says it instead.
    for (std::size_t i = 0; i < was.members.size(); ++i) {
        const api::PeerInfo& m = was.members[i];
        // Someone who vanished and appears in the new ban list is left to the ban lines below, so
        // one removal does not read as both a departure and a ban.
        if (!m.me && !new_keys.contains(m.id) && !new_bans.contains(m.id))
            lines.emplace_back(NoticeLevel::Departure, old_names[i] + " left the room");
    }
    // Bans and unbans.
    for (const api::BannedInfo& b : now.banned)
        if (!old_bans.contains(b.id))
            lines.emplace_back(NoticeLevel::Alert, ban_name(b) + " was banned from the room");
    for (const api::BannedInfo& b : was.banned)
        if (!new_bans.contains(b.id))
            lines.emplace_back(NoticeLevel::Info, ban_name(b) + " was unbanned");
    // The topic.
    if (now.topic != was.topic)
        lines.emplace_back(NoticeLevel::Info, "Topic: " + now.topic);

    // Written in the order collected: owner, members, departures, bans, unbans, topic.
    for (const auto& [level, text] : lines)
        event_notice(*w, level, text, update_activity(level));
    buffers[*w].name = "#" + now.name;
    // Has to run before the move, since was refers to the very object that is about to be
    // replaced.
    const bool changed = people_changed(&was, now);
    held->second = std::move(now);
    if (changed)
        refresh_dm_titles();
}

// Forgets a room in a fixed order: the overlay decision, the stored room and its join requests,
// the overlay, the shares and offers, then the window. Everything but the window goes even when
// the room has none, in which case no notice is shown.
void App::room_left(const RoomId& room) {
    // Decided before the room's shares are forgotten.
    const bool close_overlay = overlay_in_room(room);
    rooms.erase(room);
    std::erase_if(join_requests, [&](const auto& kv) { return kv.second.room == room; });
    // The overlay closes before the room's shares are forgotten, so that a
    // plan which those shares were holding up can show its dialog.
    if (close_overlay)
        drop_overlay();
    forget_room_shares(room);
    offers.drop_room(room);

    if (const auto w = room_window(room)) {
        // Copied because removing the window destroys the buffer that owns the name, and the
        // notice still needs it.
        const std::string name = buffers[*w].name;
        // With an overlay still open the current window is covered, so it is not marked read.
        if (remove_window(*w) && !panels->overlay)
            mark_read(current, false);
        // Goes to window 0, as the room's own window has just been removed.
        event_notice(0, NoticeLevel::Info, str::cat("You left ", name, "."), Activity::Low);
    }
    refresh_dm_titles();
}

}  // namespace plumtrove::app
