// Moderation and join-request commands, and the person look-ups they need:
// banned people by what /unban was given, a member record for any key, the
// owners of shares that went offline.

#include <algorithm>
#include <chrono>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/peer_names.hpp"
#include "ids.hpp"
#include "props.hpp"
#include "text/ascii_case.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "time.hpp"

namespace plumtrove::app {

using C = command::Cmd;

namespace {

// The owner and the admins answer join requests for this long.
constexpr std::int64_t kJoinWaitSecs = 120;

// Leaves the '#' out when there is no tag. With nick Bo and tag 7c the label is "Bo#7c", a form
// resolve_banned splits again at its last '#', so the /unban hint that /bans prints can be typed
// back.
std::string ban_label(const api::BannedInfo& b) {
    return b.tag.empty() ? b.nick : str::cat(b.nick, "#", b.tag);
}

// The separator goes in only once the output has text, so an empty list gives "" and one part
// comes back unchanged. Three parts a, b, c with ", " give "a, b, c".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty())
            out += sep;
        out += p;
    }
    return out;
}

// /accept-join and /deny-join: the numbered request, or the only one.
void answer_join(App& app, std::optional<std::uint64_t> id, bool accept) {
    // Kept without the slash because default_join_request puts its own "/" in front when it builds
    // a hint.
    const std::string_view word = accept ? "accept-join" : "deny-join";
    if (!id) {
        // An empty result means default_join_request has already told the user why nothing was
        // picked, so the return below stays silent.
        id = app.default_join_request(word);
        if (!id)
            return;
    }
    // The number may be mistyped, or belong to a request that has already been answered, so it is
    // looked up before anything is sent.
    const auto it = app.join_requests.find(*id);
    if (it == app.join_requests.end()) {
        app.say_here(NoticeLevel::Error, str::cat("There is no join request ", *id, " waiting."));
        return;
    }
    // This has to be a copy: erasing the map element destroys it, and the nick and room are still
    // needed for the notice.
    const JoinRequestEntry entry = it->second;
    // Dropping the request here means a second answer to the same number ends in the "no join
    // request" error above and sends nothing.
    app.join_requests.erase(it);
    std::string label;
    if (const auto r = app.rooms.find(entry.room); r != app.rooms.end())
        label = str::cat(" #", r->second.name);
    app.send(api::Command::AnswerJoin{*id, accept});
    if (accept)
        app.say_here(NoticeLevel::Ok, str::cat("Let in ", entry.nick, " to", label, "."));
    else
        app.say_here(NoticeLevel::Info, str::cat("Turned away ", entry.nick, " from", label, "."));
}

}  // namespace

void App::run(const C::AcceptJoin& c) {
    answer_join(*this, c.n, true);
}

void App::run(const C::DenyJoin& c) {
    answer_join(*this, c.n, false);
}

void App::run(const C::Requests&) {
    // The rows further down are pushed into `current`, so the buffer for the output has to be
    // settled before the first line is written.
    ensure_chat_buffer_for_output();
    if (join_requests.empty()) {
        say_here(NoticeLevel::Info, "No pending join requests.");
        return;
    }
    say_here(NoticeLevel::Info, str::cat("Pending join requests (", join_requests.size(), "):"));
    // Read once, before the loop, so the time left in each row is measured from the same moment.
    const auto now = clock.now();
    for (const auto& [id, req] : join_requests) {
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(now - req.arrived).count();
        // Clamped at both ends: an arrival time ahead of the clock counts as zero seconds, and a
        // request past the limit shows 0:00 yet stays in the list. After 50 seconds 70 are left,
        // printed as 1:10; after 115 seconds 5 are left, and the padding zero makes that 0:05.
        const std::int64_t left =
            secs <= kJoinWaitSecs ? kJoinWaitSecs - std::max<std::int64_t>(secs, 0) : 0;
        const std::int64_t s = left % 60;
        // Used when the request's room is not in the room map, so the row can still be shown and
        // answered by its number.
        std::string room = "a room";
        if (const auto r = rooms.find(req.room); r != rooms.end())
            room = str::cat("#", r->second.name);
        push(current,
             {LineKind::Text{
                 false,
                 safe::safe(str::cat("  #", id, "  ", req.nick, " -> ", room, " (", left / 60, ":",
                                     s < 10 ? "0" : "", s, " left)  fp: ", req.fingerprint,
                                     "   (/accept-join ", id, "  |  /deny-join ", id, ")"),
                            safe::kLineClusters)}},
             Activity::Low);
    }
}

// The owner may remove anyone but the owner, an admin only people who are not admins. The caller's
// own role is settled before the name is looked up, so a plain member gets the role error whatever
// name was typed.
void App::run(const C::Kick& c) {
    const auto room = need_room();
    if (!room)
        return;
    const RoomRole role = my_room_role(*room);
    if (!role.owner && !role.admin) {
        say_here(NoticeLevel::Error, "Only the room owner or an admin can remove members.");
        return;
    }
    const auto target = pick_peer(c.nick);
    if (!target)
        return;
    // The owner test comes before the test for oneself, so an owner who names themselves gets the
    // owner refusal and not the /leave hint.
    if (target->owner)
        say_here(NoticeLevel::Error, "The room owner can never be kicked.");
    else if (target->me)
        say_here(NoticeLevel::Info, "To leave the room yourself, type /leave.");
    else if (role.owner || !target->admin)
        send(api::Command::RemoveMember{*room, target->id});
    else
        say_here(NoticeLevel::Error, "Only the room owner can remove an admin.");
}

// Follows the same role rules as /kick but calls resolve_peer itself instead of pick_peer, because
// a name that matches no member is not yet an error here: the owner may mean somebody who is
// already banned.
void App::run(const C::Ban& c) {
    const auto room = need_room();
    if (!room)
        return;
    const RoomRole role = my_room_role(*room);
    const api::RoomInfo* info = nullptr;
    if (const auto it = rooms.find(*room); it != rooms.end())
        info = &it->second;
    if (!role.owner && !role.admin) {
        say_here(NoticeLevel::Error, "Only the room owner or an admin can ban members.");
        return;
    }
    // The result of resolve_peer holds pointers to member records, so this vector must stay alive
    // and unchanged until the last use of `found` below. A room missing from the map gives an
    // empty list, which ends as "nobody called".
    const std::vector<api::PeerInfo> members = info ? info->members : std::vector<api::PeerInfo>{};
    const ResolvedPeer found = resolve_peer(members, c.nick);
    if (const auto* many = found.as<ResolvedPeer::Many>()) {
        std::vector<std::string> names;
        for (const api::PeerInfo* m : many->members)
            names.push_back(str::cat(m->nick, "#", m->tag));
        say_here(NoticeLevel::Warn,
                 str::cat("More than one person matches. Which one? ", joined(names, ", ")));
        return;
    }
    // The ambiguous case has returned by now, so a null here means that no member matched.
    const auto* one = found.as<ResolvedPeer::One>();
    if (!one) {
        if (role.owner) {
            // The owner may raise an admin ban on a former member to an
            // owner ban.
            const BannedMatch banned = resolve_banned(*room, c.nick);
            // An owner's ban is already the strongest one, so nothing is sent for it. An admin's
            // ban is sent again under the banned person's id, which is how the owner takes it
            // over.
            if (banned.found && banned.found->by_owner) {
                say_here(NoticeLevel::Info,
                         str::cat(banned.found->nick, " is already banned by the owner."));
                return;
            }
            if (banned.found) {
                send(api::Command::BanMember{*room, banned.found->id});
                return;
            }
            // Several banned people matched and resolve_banned has listed them; the "nobody
            // called" error after that would contradict the list.
            if (banned.told)
                return;
        }
        say_here(NoticeLevel::Error,
                 str::cat("Nobody called \"", safe::safe(c.nick, safe::kNickClusters),
                          "\" is in this room. Try /names."));
        return;
    }
    const api::PeerInfo& target = *one->member;
    // Same order as in /kick: the owner first, then oneself, then the rule that only the owner may
    // act against an admin.
    if (target.owner)
        say_here(NoticeLevel::Error, "The room owner can never be banned.");
    else if (target.me)
        say_here(NoticeLevel::Info, "You cannot ban yourself. To leave the room, type /leave.");
    else if (role.owner || !target.admin)
        send(api::Command::BanMember{*room, target.id});
    else
        say_here(NoticeLevel::Error, "Only the room owner can ban an admin.");
}

void App::run(const C::Unban& c) {
    const auto room = need_room();
    if (!room)
        return;
    const RoomRole role = my_room_role(*room);
    if (!role.owner && !role.admin) {
        say_here(NoticeLevel::Error, "Only the room owner or an admin can unban people.");
        return;
    }
    // The name is looked up among the room's banned people, not its members, so the person need
    // not be present.
    const BannedMatch banned = resolve_banned(*room, c.nick);
    if (!banned.found) {
        // With `told` set the user has just been shown several candidates, so the "nobody
        // matching" error is kept for a real miss.
        if (!banned.told)
            say_here(NoticeLevel::Error,
                     str::cat("Nobody matching \"", safe::safe(c.nick, safe::kNickClusters),
                              "\" is banned in this room. Type /bans to see the list."));
        return;
    }
    // The owner can lift every ban; an admin can lift only those not placed by the owner.
    if (role.owner || !banned.found->by_owner)
        send(api::Command::UnbanMember{*room, banned.found->id});
    else
        say_here(NoticeLevel::Error, "Only the room owner can lift a ban placed by the owner.");
}

// There is no role check, unlike in /ban and /unban: whoever has a room open can read its list.
void App::run(const C::Bans&) {
    const auto room = need_room();
    if (!room)
        return;
    const api::RoomInfo* info = nullptr;
    if (const auto it = rooms.find(*room); it != rooms.end())
        info = &it->second;
    if (!info)
        return;
    if (info->banned.empty()) {
        say_here(NoticeLevel::Info, str::cat("No one is banned in #", info->name, "."));
        return;
    }
    say_here(NoticeLevel::Info,
             str::cat("Banned in #", info->name, " (", info->banned.size(), "):"));
    for (const api::BannedInfo& b : info->banned) {
        // Built once and used twice in the row, as the name and inside the /unban hint, so the two
        // cannot differ.
        const std::string label = ban_label(b);
        push(current,
             {LineKind::Text{false, safe::safe(str::cat("  ", label, "  [",
                                                        b.by_owner ? "owner ban" : "admin ban",
                                                        "]  (/unban ", label, ")"),
                                               safe::kLineClusters)}},
             Activity::Low);
    }
}

void App::run(const C::Admin& c) {
    const auto room = need_room();
    if (!room)
        return;
    const RoomRole role = my_room_role(*room);
    if (!role.owner) {
        say_here(NoticeLevel::Error, "Only the room owner can appoint admins.");
        return;
    }
    const auto target = pick_peer(c.nick);
    if (!target)
        return;
    // Both refusals come before the send, so SetAdmin goes out only when it would change the
    // target's role.
    if (target->owner)
        say_here(NoticeLevel::Info, "The room owner already has full privileges.");
    else if (target->admin)
        say_here(NoticeLevel::Info, str::cat(target->nick, " is already an admin."));
    else
        send(api::Command::SetAdmin{*room, target->id, true});
}

void App::run(const C::Unadmin& c) {
    const auto room = need_room();
    if (!room)
        return;
    const RoomRole role = my_room_role(*room);
    if (!role.owner) {
        say_here(NoticeLevel::Error, "Only the room owner can remove admins.");
        return;
    }
    const auto target = pick_peer(c.nick);
    if (!target)
        return;
    // The owner is tested before the admin flag, so naming the owner points to /transfer-owner
    // rather than saying that they are not an admin.
    if (target->owner)
        say_here(NoticeLevel::Error,
                 "The room owner cannot be demoted. Use /transfer-owner <admin> to hand off "
                 "ownership.");
    else if (!target->admin)
        say_here(NoticeLevel::Info, str::cat(target->nick, " is not an admin."));
    else
        send(api::Command::SetAdmin{*room, target->id, false});
}

void App::run(const C::Admins&) {
    const auto room = need_room();
    if (!room)
        return;
    const api::RoomInfo* info = nullptr;
    if (const auto it = rooms.find(*room); it != rooms.end())
        info = &it->second;
    if (!info)
        return;
    // Runs parallel to info->members: names[i] belongs to members[i], and the loop below relies on
    // both having the same length and order.
    const std::vector<std::string> names = display_names(info->members);
    std::string owner = "(unknown)";
    std::vector<std::string> admins;
    bool i_own = false;
    bool owner_seen = false;
    for (std::size_t i = 0; i < info->members.size(); ++i) {
        const api::PeerInfo& m = info->members[i];
        // Only the first member flagged as owner is shown, and "(unknown)" stays if none is. The
        // admin test is separate, so a member with both flags appears in both places.
        if (m.owner && !owner_seen) {
            owner = "@" + names[i];
            owner_seen = true;
        }
        if (m.admin)
            admins.push_back("%" + names[i]);
        // Decides whether the management hints are printed, since those commands refuse everybody
        // but the owner.
        if (m.me && m.owner)
            i_own = true;
    }
    if (admins.empty()) {
        say_here(NoticeLevel::Info,
                 str::cat("Owner of #", info->name, ": ", owner, "   Admins: none yet."));
        if (i_own)
            text_here("  Appoint an admin with /admin <nick>.");
    } else {
        say_here(NoticeLevel::Info, str::cat("Owner of #", info->name, ": ", owner, "   Admins (",
                                             admins.size(), "): ", joined(admins, ", ")));
        if (i_own)
            text_here("  Manage with /admin <nick>, /unadmin <nick>, or /transfer-owner <admin>.");
    }
}

void App::run(const C::TransferOwner& c) {
    const auto room = need_room();
    if (!room)
        return;
    const RoomRole role = my_room_role(*room);
    if (!role.owner) {
        say_here(NoticeLevel::Error, "Only the current room owner can transfer ownership.");
        return;
    }
    const auto target = pick_peer(c.nick);
    if (!target)
        return;
    // Two steps are forced on the owner: the target must already be an admin, and the refusal
    // names the command that makes them one. No role is changed here; the request is only sent.
    if (target->owner || target->me)
        say_here(NoticeLevel::Info, "You are already the room owner.");
    else if (!target->admin)
        say_here(NoticeLevel::Error, str::cat(target->nick, " must be an admin first - run /admin ",
                                              target->nick, " before transferring ownership."));
    else
        send(api::Command::TransferOwner{*room, target->id});
}

// Returns an id only when exactly one request fits; every other path prints its reason first,
// which is why answer_join can return without a message.
std::optional<std::uint64_t> App::default_join_request(std::string_view word) {
    const std::optional<RoomId> room = current_room();
    std::vector<std::uint64_t> candidates;
    // With a room open only its requests count, otherwise all of them do. If #a has one waiting
    // and #b two, the command works without a number in #a, but with no room open it finds three
    // and asks for one.
    for (const auto& [id, req] : join_requests)
        if (!room || req.room == *room)
            candidates.push_back(id);
    if (candidates.size() == 1)
        return candidates.front();
    if (candidates.size() > 1) {
        say_here(NoticeLevel::Warn,
                 str::cat(candidates.size(), " join requests are waiting - specify one with /",
                          word, " <n> (see /requests)."));
        return std::nullopt;
    }
    // No candidate is left at this point. Without an open room every request would have been one,
    // so past this test a room is open and all the waiting requests belong to other rooms.
    if (!room || join_requests.empty()) {
        say_here(NoticeLevel::Info, "No pending join requests.");
        return std::nullopt;
    }
    std::vector<std::string> labels;
    // Rooms are named once each, in the order they are met, while the number printed counts
    // requests: two for #a and one for #b read "3 waiting in #a, #b". Rooms that are not in the
    // map share the single label "another room".
    for (const auto& [id, req] : join_requests) {
        const auto r = rooms.find(req.room);
        std::string label = r != rooms.end() ? str::cat("#", r->second.name) : "another room";
        if (std::find(labels.begin(), labels.end(), label) == labels.end())
            labels.push_back(std::move(label));
    }
    say_here(
        NoticeLevel::Warn,
        str::cat("No join requests in this room (", join_requests.size(), " waiting in ",
                 joined(labels, ", "), " - switch there or use /", word, " <id>; see /requests)."));
    return std::nullopt;
}

// Finds a banned person in two passes, exact matches first and prefixes second. `found` holds the
// one match; when it is empty, `told` separates a list of candidates already printed (true) from
// no match at all (false), and callers must check it before adding an error.
BannedMatch App::resolve_banned(const RoomId& room, std::string_view text) {
    const auto it = rooms.find(room);
    if (it == rooms.end() || it->second.banned.empty())
        return {};
    const std::vector<api::BannedInfo>& banned = it->second.banned;

    std::string_view t = pt_text::trim_white_space(text);
    while (!t.empty() && t.front() == '@')
        t.remove_prefix(1);
    // Input such as "@" ends here. An empty name would otherwise be a prefix of every nick in the
    // second pass and match the whole list.
    if (t.empty())
        return {};
    std::string_view name = t;
    std::optional<std::string> tag;
    // The split is at the last '#', so a nick may contain one: "a#b#12" gives the name "a#b" and
    // the tag "12". With nothing after the '#', as in "Ann#", the text is taken whole as a name.
    if (const auto hash = t.rfind('#'); hash != std::string_view::npos && hash + 1 < t.size()) {
        name = t.substr(0, hash);
        tag = ascii_lower(t.substr(hash + 1));
    }
    const std::string key = nick_fold(name);
    // The whole text in lower case, kept beside the folded name because input without a '#' may be
    // a bare tag instead of a nick.
    const std::string whole = ascii_lower(t);

    // Shared ending of both passes: one hit is returned, none gives an empty result, and several
    // are listed with their tags so that the user can repeat the command with one of them.
    const auto answer = [&](std::vector<const api::BannedInfo*> found) -> BannedMatch {
        if (found.size() == 1)
            return {*found.front(), false};
        if (found.empty())
            return {};
        std::vector<std::string> names;
        for (const api::BannedInfo* b : found)
            names.push_back(str::cat(b->nick, "#", b->tag));
        say_here(NoticeLevel::Warn,
                 str::cat("More than one banned person matches. Which one? ", joined(names, ", ")));
        return {std::nullopt, true};
    };

    std::vector<const api::BannedInfo*> exact;
    for (const api::BannedInfo& b : banned) {
        const std::string b_tag = ascii_lower(b.tag);
        // A typed tag may be shortened: "ann#7c" fits a nick that folds to the same key with the
        // tag "7c41". A bare tag, by contrast, must be complete to count in this pass.
        const bool by_name = nick_fold(b.nick) == key && (!tag || b_tag.starts_with(*tag));
        const bool by_tag = !tag && b_tag == whole;
        if (by_name || by_tag)
            exact.push_back(&b);
    }
    // An exact hit ends the search, so typing "ann" picks Ann even if Anna is banned too. A typed
    // tag ends it as well, because a name with a tag is too precise to be widened to prefixes.
    if (!exact.empty() || tag)
        return answer(std::move(exact));

    std::vector<const api::BannedInfo*> prefixed;
    // Reached only without a typed tag, so both keys come from the full text: "an" finds Ann and
    // Anna, "7c" finds the tag "7c41". An entry that fits both ways is still added once.
    for (const api::BannedInfo& b : banned)
        if (nick_fold(b.nick).starts_with(key) || ascii_lower(b.tag).starts_with(whole))
            prefixed.push_back(&b);
    return answer(std::move(prefixed));
}

// Gives a record for any key: a known member first, then the person saved under direct messages,
// then a label and tag made from the key itself. In the last two cases only id, nick, tag and
// color are filled in, so callers cannot read a room role from the result.
api::PeerInfo App::peer_info_or_dm(const PeerKey& key) const {
    if (auto found = peer_info_any(key))
        return *found;
    api::PeerInfo p;
    p.id = key;
    if (const auto it = dm.people.find(key); it != dm.people.end()) {
        p.nick = it->second.nick;
        p.tag = it->second.tag;
    } else {
        p.nick = dm_label(key);
        p.tag = pt_proto::ids::peer_tag(key);
    }
    p.color = nick_slot(key);
    return p;
}

// Names the owner of each share from the catalogue's record of gone shares, else from the cart,
// else as "The sender". The result is meant for the middle of a sentence; an empty list gives an
// empty string.
std::string App::offline_nicks(const std::vector<api::ShareId>& shares) const {
    std::vector<std::string> nicks;
    for (const api::ShareId& id : shares) {
        std::string nick = "The sender";
        if (const panels::GoneShare* g = panels->catalogue.gone(id)) {
            nick = g->nick;
        } else {
            for (const cart::CartShare& c : panels->cart.shares) {
                if (c.share == id) {
                    nick = c.nick;
                    break;
                }
            }
        }
        // Compared by nick, so two shares from Ann and one from Bo give "Ann and Bo", and several
        // unknown owners become one "The sender".
        if (std::find(nicks.begin(), nicks.end(), nick) == nicks.end())
            nicks.push_back(std::move(nick));
    }
    return joined(nicks, " and ");
}

}  // namespace plumtrove::app
