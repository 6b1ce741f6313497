// Node events of the room conversation: chat lines, join requests, invites
// and key changes.

#include "app/app.hpp"
#include "app/peer_names.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "time.hpp"

namespace plumtrove::app {

namespace {

constexpr std::string_view kTarget = "plumtrove::app";

}  // namespace

// Needs me to be set, which chat_event checks before calling. The colour comes from the user's own
// row in the member list and stays 0 if there is none.
void App::own_line(std::size_t w, api::Event::Chat e) {
    std::uint64_t color = 0;
    if (auto it = rooms.find(e.room); it != rooms.end()) {
        for (const api::PeerInfo& m : it->second.members) {
            if (m.me) {
                // Brings the number into 0 to 11, so 14 becomes 2.
                color = m.color % 12;
                break;
            }
        }
    }
    std::string text = safe::safe(e.text, pt_proto::msg::kMaxChatTextBytes);
    if (e.kind == api::ChatKind::Action)
        push(w, {LineKind::Action{true, false, color, me->nick, std::move(text)}}, Activity::None);
    else
        push(w, {LineKind::Chat{true, false, color, me->nick, std::move(text)}}, Activity::None);
}

void App::chat_event(api::Event::Chat e) {
    const auto w = room_window(e.room);
    if (!w) {
        PT_DEBUG(kTarget, "chat for unknown room dropped");
        return;
    }
    // The user's own line: drawn here only, from the node's echo of what
    // it sent.
    if (me && e.from == me->key && e.kind != api::ChatKind::Topic) {
        // The user's own topic change does not take this path, because the switch below also has
        // to store the new topic.
        own_line(*w, std::move(e));
        return;
    }

    std::string name;
    std::uint64_t color = 0;
    bool member = false;
    if (auto it = rooms.find(e.room); it != rooms.end()) {
        for (const api::PeerInfo& m : it->second.members) {
            if (m.id == e.from) {
                name = display_name(it->second.members, m);
                color = m.color % 12;
                member = true;
                break;
            }
        }
    }
    // Someone not in the member list is shown by the nick and tag the event carries, as in
    // "mira#4f". A tag that is empty after cleaning adds no "#".
    if (!member) {
        name = safe::safe(e.nick, safe::kNickClusters);
        if (std::string tag = safe::safe(e.tag, safe::kTagClusters); !tag.empty())
            name += "#" + tag;
    }
    std::string text = safe::safe(e.text, pt_proto::msg::kMaxChatTextBytes);

    switch (e.kind) {
        case api::ChatKind::Message:
        case api::ChatKind::Action: {
            // Worked out before text is moved into the line. Without me there is no nick to look
            // for, so nothing counts as a mention.
            const bool mention = me && contains_word(text, me->nick);
            const Activity a = mention ? Activity::High : Activity::Medium;
            if (e.kind == api::ChatKind::Message)
                push(*w, {LineKind::Chat{false, mention, color, std::move(name), std::move(text)}},
                     a);
            else
                push(*w,
                     {LineKind::Action{false, mention, color, std::move(name), std::move(text)}},
                     a);
            ring_bell(mention);
            break;
        }
        case api::ChatKind::Topic:
            // The stored topic is cleaned a second time under the sentence limit, while the notice
            // below shows the text as it was cleaned above.
            if (auto it = rooms.find(e.room); it != rooms.end())
                it->second.topic = safe::safe(text, safe::kSentenceClusters);
            event_notice(*w, NoticeLevel::Info, str::cat(name, " changed the topic to: ", text),
                         Activity::Low);
            break;
    }
}

void App::join_request(api::Event::JoinRequest e) {
    std::string nick = safe::safe(e.nick, safe::kNickClusters);
    std::string fingerprint = safe::safe(e.fingerprint, safe::kFingerprintClusters);
    // Stored under the request number that the commands below print and that join_request_closed
    // looks up. The cleaned nick is kept for the expiry notice.
    join_requests[e.request] = JoinRequestEntry{e.room, nick, fingerprint, clock.now()};
    const std::size_t w = room_target(e.room);
    event_notice(w, NoticeLevel::Accent, str::cat(nick, " wants to join this room."),
                 Activity::High);
    event_text(w, str::cat("  Their fingerprint: ", fingerprint), false, Activity::Low);
    event_text(w,
               str::cat("  Check it with them first. Let them in: /accept-join ", e.request,
                        "   Turn away: /deny-join ", e.request),
               false, Activity::Low);
    ring_bell(true);
    // Windows are counted from 0 inside and from 1 on screen, so w = 2 is shown as window 3.
    if (w != current)
        set_flash(str::cat(nick, " wants to join - see window ", w + 1));
}

void App::join_request_closed(const api::Event::JoinRequestClosed& e) {
    auto it = join_requests.find(e.request);
    if (it == join_requests.end())
        return;
    // Taken out before the erase, which would destroy the nick and room still needed for the
    // notice.
    const JoinRequestEntry req = std::move(it->second);
    join_requests.erase(it);
    std::size_t w = 0;
    // The room noted when the request came in is tried first; the closing event's own room is used
    // only if that one has no window.
    if (auto held = room_window(req.room))
        w = *held;
    else
        w = room_target(e.room);
    event_notice(w, NoticeLevel::Info,
                 str::cat("Join request #", e.request, " from ", req.nick,
                          " expired (unanswered after 2 minutes)."),
                 Activity::Low);
}

void App::invite_ready(api::Event::InviteReady e) {
    const std::size_t w = room_target(e.room);
    const std::uint64_t now = wall_ms() / 1000;
    // Both times are in seconds and unsigned, so an invite already past its end must be caught:
    // 1600 against 1000 leaves 600, but 900 against 1000 gives 0 instead of a huge number.
    const std::uint64_t left = e.expires_unix > now ? e.expires_unix - now : 0;
    event_notice(
        w, NoticeLevel::Ok,
        str::cat("Invite ready. It works once and expires in ", fmt::human_duration(left), "."),
        Activity::Low);
    std::string code = safe::safe(e.code, safe::kLineClusters);
    event_text(w, code, false, Activity::Low);
    event_text(w,
               "Send that whole line to your friend. They paste it into Plumtrove (or /join it).",
               true, Activity::Low);
    // Set before the copy is tried and whatever its outcome, so the code is kept even with
    // autocopy off.
    copy.last_invite = code;
    if (copy.autocopy_invite) {
        auto took = clip.set(code);
        if (!took) {
            set_flash(
                "Could not copy the invite automatically. Use /copy ticket, or select the "
                "line above.");
        } else {
            plumtrove::clip::Clipboard& board =
                *took == ClipManager::Took::Primary ? clip.primary() : clip.fallback();
            // OSC 52 only sends an escape sequence, and the terminal does not confirm that it took
            // the text. That is why this message is more careful than the other one.
            if (dynamic_cast<plumtrove::clip::Osc52*>(&board) != nullptr)
                set_flash(
                    "Invite copied via the terminal (OSC 52) - if nothing pastes, it is "
                    "blocked. You approve each person who joins.");
            else
                set_flash(
                    "Invite copied - paste it to your friend. Anyone with this code can ask "
                    "to join; you still approve each person.");
        }
    }
    if (w != current)
        switch_to(w);
}

void App::key_changed(const api::Event::KeyChanged& e) {
    const std::string nick = safe::safe(e.nick, safe::kNickClusters);
    const std::string warning =
        str::cat(nick,
                 "'s security key changed since last time. This could be a new device or "
                 "someone pretending to be ",
                 nick, ". Their file offers are blocked until you check with /verify ", nick, ".");
    bool written = false;
    // The warning goes to each room that has this peer as a member and also has a window. written
    // records whether at least one window got it.
    for (const auto& [id, room] : rooms) {
        bool holds = false;
        for (const api::PeerInfo& m : room.members)
            holds = holds || m.id == e.peer;
        if (!holds)
            continue;
        if (const auto w = room_window(id)) {
            event_notice(*w, NoticeLevel::Alert, warning, Activity::High);
            written = true;
        }
    }
    // Window 0 is the fallback when no room window took the warning. It also gets a copy when it
    // is the one on screen, so the user sees the full text there and not just the flash.
    if (!written || current == 0)
        event_notice(0, NoticeLevel::Alert, warning, Activity::High);
    ring_bell(true);
    set_flash(str::cat("SECURITY: ", nick, "'s key changed"));
}

}  // namespace plumtrove::app
