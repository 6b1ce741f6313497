// /status: who the user is and how the client stands; and the user's own
// role in a room.

#include <set>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

// Gathers all figures first and prints them afterwards. The buffer call has to come first, because
// the lines at the end are pushed to whatever `current` is by then.
void App::show_status() {
    ensure_chat_buffer_for_output();

    const std::string nick = me ? me->nick : "connecting...";
    const std::string fingerprint = me ? me->fingerprint : "(not ready yet)";
    const std::string key = me ? me->key.hex() : "(not ready yet)";

    // Each peer counts once; the first row met decides how it is reached.
    std::set<PeerKey> seen;
    // Offline peers enter `seen` too, which makes its size the total in the Peers line. One peer
    // online in two rooms and another offline in one room read as 1/2 online.
    std::size_t online = 0, direct = 0, relayed = 0;
    for (const auto& [id, info] : rooms) {
        for (const api::PeerInfo& m : info.members) {
            if (m.me || !seen.insert(m.id).second)
                continue;
            if (!m.online)
                continue;
            // An online peer whose path is kPathNone counts as online but neither as direct nor as
            // relayed, so those two figures can add up to less than the online count.
            ++online;
            if (m.path == api::kPathDirect)
                ++direct;
            else if (m.path != api::kPathNone)
                ++relayed;
        }
    }

    // An answer that has not arrived must be told apart from one that lists no relays, so
    // `arrived` is tested before the list.
    std::string relay_text;
    if (!relay.arrived) {
        relay_text = "checking...";
    } else if (relay.relays.empty()) {
        // This build knows no public relays: without one of the group's
        // own there is none.
        relay_text = "none";
    } else {
        for (const std::string& r : relay.relays) {
            if (!relay_text.empty())
                relay_text += ", ";
            relay_text += r;
        }
        if (!relay.in_use)
            relay_text += " (restart needed)";
    }
    // The refusing relay is named only when several are listed. With a single one the text before
    // it already says which it is.
    if (!relay.refused_by.empty())
        relay_text += str::cat(" (", relay.relays.size() > 1 ? relay.refused_by + " " : "",
                               "refuses this key: ask its operator to list the Key above)");
    // Saved is the setting, active is what runs now. When they differ, the label says what a
    // restart will change, and with both off it stays empty. The view points at string literals,
    // so it needs no storage of its own.
    std::string_view relay_only;
    if (relay.relay_only_saved && relay.relay_only_active)
        relay_only = " [relay-only]";
    else if (relay.relay_only_active)
        relay_only = " [relay-only; off after restart]";
    else if (relay.relay_only_saved)
        relay_only = " [relay-only after restart]";

    // An offer waits while its newest transfer is still under way (or it
    // has none): a second attempt after a failed one counts.
    std::size_t waiting_offers = 0;
    for (const Pack& p : offers.packs()) {
        if (p.declined)
            continue;
        // The loop does not stop at the first match: the last transfer of the offer in iteration
        // order stands as the newest, so an earlier failed one does not hide a later attempt.
        const api::TransferInfo* newest = nullptr;
        for (const auto& [id, t] : transfers)
            if (t.offer == p.offer.id)
                newest = &t;
        if (!newest || !newest->state.finished())
            ++waiting_offers;
    }

    say_here(NoticeLevel::Info, str::cat("Status - ", nick, demo ? " (demo)" : ""));
    std::vector<std::string> lines;
    lines.push_back(str::cat("  Fingerprint: ", fingerprint));
    lines.push_back(str::cat("  Key:         ", key));
    lines.push_back(str::cat("  Rooms:       ", rooms.size(), "   Peers: ", online, "/",
                             seen.size(), " online (", direct, " direct, ", relayed, " relay)"));
    // Unlike the Peers line, this count includes the user's own row, both in the online figure and
    // in the total. The line is left out when no room is open.
    if (const auto room = current_room()) {
        if (const auto it = rooms.find(*room); it != rooms.end()) {
            std::size_t here = 0;
            for (const api::PeerInfo& m : it->second.members)
                if (m.online)
                    ++here;
            lines.push_back(str::cat(
                "  This room:   #", it->second.name, " (", here, "/", it->second.members.size(),
                " online, ", panels->catalogue.in_room(*room, std::nullopt).size(), " share(s))"));
        }
    }
    lines.push_back(str::cat("  Relay:       ", relay_text, relay_only));
    lines.push_back(
        str::cat("  Directory:   ", dir.server ? *dir.server : "none (invites work without one)"));
    lines.push_back(str::cat("  Downloads:   ",
                             download_dir ? safe::safe(download_dir->string(), safe::kPathClusters)
                                          : "(not known yet)"));
    // One limit set is enough for the line, which then gives both rates.
    if (panels->up_bps != 0 || panels->down_bps != 0)
        lines.push_back(str::cat("  Limits:      up ", limits::format_rate(panels->up_bps),
                                 ", down ", limits::format_rate(panels->down_bps)));
    if (!join_requests.empty() || waiting_offers > 0)
        lines.push_back(str::cat("  Waiting:     ", join_requests.size(), " join request(s), ",
                                 waiting_offers, " offer(s)"));
    // Nicks, relay names and the server name went into the lines as they were, so each finished
    // line is cleaned here, just before it is shown.
    for (const std::string& line : lines)
        push(current, {LineKind::Text{false, safe::safe(line, safe::kLineClusters)}},
             Activity::Low);
    push(
        current,
        {LineKind::Text{true, "  Run /netcheck for live relay, socket, and peer RTT diagnostics."}},
        Activity::Low);
}

// The role is read from the user's own row in the member list. An unknown room, or one whose list
// has no such row yet, gives the default role.
RoomRole App::my_room_role(const RoomId& room) const {
    const auto it = rooms.find(room);
    if (it == rooms.end())
        return {};
    for (const api::PeerInfo& m : it->second.members)
        if (m.me)
            return {m.owner, m.admin};
    return {};
}

}  // namespace plumtrove::app
