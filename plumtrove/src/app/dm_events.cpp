// Node events about private messages: lines, delivery marks, the block
// list, and the answer to /whois.

#include "app/app.hpp"
#include "ids.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "props.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

namespace {

// Turns the node's reports about private messages and people into window lines. dm_line gets the
// peer's window from open_dm and pushes the line there; an own message also receives a pending
// mark with the node's number. dm_delivery finds that mark again by peer and number and settles
// it, so it depends on the line having been shown before. blocklist swaps in the new list and
// announces the differences, and peer_details prints into the current window.
constexpr std::string_view kTarget = "plumtrove::app";

}  // namespace

// Handles both directions: the user's own messages come back from the node with outgoing set. Only
// incoming ones change reply_to, ring the bell or flash.
void App::dm_line(api::Event::DmLine e) {
    if (e.kind == api::ChatKind::Topic) {
        PT_DEBUG(kTarget, "topic in a private message dropped");
        return;
    }
    std::string tag = safe::safe(e.tag, safe::kTagClusters);
    // The tag may be missing or vanish in cleaning; the one derived from the key then keeps
    // "nick#tag" complete.
    if (tag.empty())
        tag = pt_proto::ids::peer_tag(e.peer);
    std::string text = safe::safe(e.text, pt_proto::msg::kMaxDmTextBytes);
    // Passing false leaves the user in the current window. The call also stores the nick and tag
    // from this message, so a renamed peer gets a new title.
    const std::size_t w =
        open_dm(dm::Person{dm::clean_nick(e.nick), std::move(tag), e.peer}, false);
    const bool action = e.kind == api::ChatKind::Action;

    if (e.outgoing) {
        // The identity may not be known yet; the line then says "you" in color 0.
        const std::string name = me ? me->nick : std::string("you");
        const std::uint64_t color = me ? nick_slot(me->key) : 0;
        // Undo any scrolling, so that the user sees the message just sent.
        buffers[w].scroll = 0;
        buffers[w].new_while_scrolled = 0;
        if (action)
            push(w, {LineKind::Action{true, false, color, name, std::move(text)}}, Activity::None);
        else
            push(w, {LineKind::Chat{true, false, color, name, std::move(text)}}, Activity::None);
        // back() is the line pushed just above, so nothing may be pushed between the two steps.
        buffers[w].lines.back().delivery = dm::Delivery{e.number, dm::Delivery::State::Pending};
        return;
    }

    dm.reply_to = e.peer;
    // Asked after open_dm, which has stored the person, so a label is found even without a shared
    // room.
    const std::string name = dm_label(e.peer);
    const std::uint64_t color = nick_slot(e.peer);
    if (action)
        push(w, {LineKind::Action{false, false, color, name, std::move(text)}}, Activity::High);
    else
        push(w, {LineKind::Chat{false, false, color, name, std::move(text)}}, Activity::High);
    ring_bell(true);
    // Windows are counted from 1 for the user, so index 2 is announced as window 3.
    if (w != current)
        set_flash(str::cat("Private message from ", name, " - window ", w + 1));
}

// A failure is reported even when the window was closed (in window 0) or the line is no longer
// found (in the peer's window). A success without a mark to change passes silently.
void App::dm_delivery(const api::Event::DmDelivery& e) {
    const auto* failed = e.status.as<api::DeliveryState::Failed>();
    std::string reason;
    if (failed) {
        reason = safe::safe(failed->reason, 300);
        if (pt_text::is_blank(reason))
            reason =
                "It was not delivered. Nothing was stored: send it again when they are online.";
    }
    std::optional<std::size_t> w;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const auto* p = buffers[i].kind.as<BufferKind::Private>();
        if (p && p->peer == e.peer) {
            w = i;
            break;
        }
    }
    if (!w) {
        if (failed)
            event_notice(0, NoticeLevel::Warn,
                         str::cat("A private message was not delivered: ", reason),
                         Activity::Medium);
        return;
    }
    dm::Delivery* mark = dm_state(*w, e.number);
    if (!mark) {
        if (failed)
            event_notice(*w, NoticeLevel::Warn, reason, Activity::Medium);
        return;
    }
    // A mark moves once: pending to delivered or failed.
    if (mark->state != dm::Delivery::State::Pending || e.status.is<api::DeliveryState::Pending>())
        return;
    // The state is written before event_notice pushes a line, because that push may move the lines
    // and leave mark dangling.
    if (failed) {
        mark->state = dm::Delivery::State::Failed;
        event_notice(*w, NoticeLevel::Warn, reason, Activity::Medium);
    } else {
        mark->state = dm::Delivery::State::Delivered;
    }
}

// The report replaces the whole list, up to kMaxBlocked entries. Changes are announced only if an
// earlier list exists to compare with.
void App::blocklist(const std::vector<api::BlockedInfo>& blocked) {
    std::vector<dm::Person> fresh;
    fresh.reserve(std::min(blocked.size(), dm::kMaxBlocked));
    for (const api::BlockedInfo& b : blocked) {
        if (fresh.size() == dm::kMaxBlocked)
            break;
        fresh.push_back({dm::clean_nick(b.nick), pt_proto::ids::peer_tag(b.id), b.id});
    }
    // A moved-from optional still holds a value, so old tells whether a list was known, and the
    // next line gives dm.blocked its new content.
    std::optional<std::vector<dm::Person>> old = std::move(dm.blocked);
    dm.blocked = std::move(fresh);
    if (!old || current == 0)
        return;  // the start-up report, or the user is in the status window
    // Only keys are compared, so a changed nick is no news. From A, B to B, C the user reads that
    // C is now ignored and A no longer is.
    std::set<PeerKey> before, after;
    for (const dm::Person& p : *old)
        before.insert(p.key);
    for (const dm::Person& p : *dm.blocked)
        after.insert(p.key);
    for (const dm::Person& p : *dm.blocked)
        if (!before.contains(p.key))
            say_here(NoticeLevel::Ok,
                     str::cat("You now ignore ", p.full(),
                              ": their private messages are dropped silently and they are not "
                              "told. Room chat is unchanged."));
    // The names come from the old list, since the new one no longer holds these people.
    for (const dm::Person& p : *old)
        if (!after.contains(p.key))
            say_here(NoticeLevel::Ok, str::cat("You no longer ignore ", p.full(), "."));
}

void App::peer_details(const api::Event::PeerDetails& e) {
    const std::string nick = safe::safe(e.nick, safe::kNickClusters);
    const std::string fingerprint = safe::safe(e.fingerprint, safe::kFingerprintClusters);
    copy.fingerprints[e.peer] = fingerprint;
    // A copy that was waiting for this peer's fingerprint is served now; clearing the request
    // first makes it happen once.
    if (copy.pending_fingerprint == e.peer) {
        copy.pending_fingerprint.reset();
        copy_text(fingerprint);
    }
    const std::size_t w = current;
    event_notice(w, NoticeLevel::Info, str::cat("Who is ", nick, ":"), Activity::Low);
    event_text(w, str::cat("  Fingerprint: ", fingerprint), false, Activity::Low);
    // A role belongs to a room, so this line appears only when there is a current room and the
    // peer is among its members.
    if (const auto room = current_room()) {
        if (auto it = rooms.find(*room); it != rooms.end()) {
            for (const api::PeerInfo& m : it->second.members) {
                if (m.id != e.peer)
                    continue;
                // Owner is tested before admin, so someone with both flags is shown as owner.
                event_text(w,
                           str::cat("  Role here:   ", m.owner   ? "owner"
                                                       : m.admin ? "admin"
                                                                 : "member"),
                           false, Activity::Low);
                break;
            }
        }
    }
    event_text(
        w,
        str::cat("  Verified:    ",
                 e.verified ? "yes" : "no - compare the fingerprint with them, then /verify"),
        false, Activity::Low);
    // Any path value other than direct or relay reads as not connected.
    const char* path = e.path == api::kPathDirect  ? "direct (peer to peer)"
                       : e.path == api::kPathRelay ? "through a relay"
                                                   : "not connected yet";
    event_text(w, str::cat("  Connection:  ", path), false, Activity::Low);
    if (!e.rooms.empty()) {
        std::string names;
        for (const std::string& r : e.rooms) {
            if (!names.empty())
                names += ' ';
            names += "#" + safe::safe(r, safe::kRoomNameClusters);
            if (names.size() > 4096 * 4)
                break;  // the line keeps 4096 clusters; the rest would be cut anyway
        }
        event_text(w, str::cat("  Rooms:       ", names), false, Activity::Low);
    }
    if (!e.verified)
        event_text(w,
                   str::cat("  Compare the fingerprint over a call or in person. If it matches: "
                            "/verify ",
                            nick, " yes"),
                   true, Activity::Low);
}

}  // namespace plumtrove::app
