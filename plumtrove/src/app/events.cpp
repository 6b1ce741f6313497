// The entry point for node events: dispatch by kind, and the identity,
// notice and stop events.

#include <type_traits>
#include <utility>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::app {

namespace {

// The node's notice levels 0 to 3 as shown; a level past 3 stands out like 3.
std::pair<NoticeLevel, Activity> node_level(std::uint8_t level) {
    // Warnings and problems raise the same Medium activity and differ only in the level shown.
    // Level 3 has no case of its own: default takes it together with any higher value, so an
    // unexpected level is shown loudly and not lost.
    switch (level) {
        case api::kNoticeInfo:
            return {NoticeLevel::Info, Activity::Low};
        case api::kNoticeWarning:
            return {NoticeLevel::Warn, Activity::Medium};
        case api::kNoticeProblem:
            return {NoticeLevel::Error, Activity::Medium};
        default:
            return {NoticeLevel::Alert, Activity::High};
    }
}

// Events 21 to 32 belong to the overlays.
template <typename E>
constexpr bool kPanelEvent =
    std::is_same_v<E, api::Event::SharePreview> || std::is_same_v<E, api::Event::ShareProgress> ||
    std::is_same_v<E, api::Event::Share> || std::is_same_v<E, api::Event::ShareGone> ||
    std::is_same_v<E, api::Event::Limits> || std::is_same_v<E, api::Event::ManifestRows> ||
    std::is_same_v<E, api::Event::DownloadPlan> || std::is_same_v<E, api::Event::Queue> ||
    std::is_same_v<E, api::Event::QueueItem> || std::is_same_v<E, api::Event::SearchResults> ||
    std::is_same_v<E, api::Event::TransferLog> || std::is_same_v<E, api::Event::LogInfo>;

}  // namespace

// The finished line is cleaned here, so callers may join node text with fixed words. The length
// limit covers the whole line, which is why callers cut long parts such as nicks beforehand;
// otherwise such a part could crowd out the words after it.
void App::event_notice(std::size_t w, NoticeLevel level, std::string_view text, Activity a) {
    push(w, {LineKind::Notice{level, safe::safe(text, safe::kLineClusters)}}, a);
}

void App::event_text(std::size_t w, std::string_view text, bool dim, Activity a) {
    push(w, {LineKind::Text{dim, safe::safe(text, safe::kLineClusters)}}, a);
}

// The index is good only until windows are inserted or removed. Use this and not room_target where
// a room without a window must be told apart from window 0.
std::optional<std::size_t> App::room_window(const RoomId& room) const {
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const auto* r = buffers[i].kind.as<BufferKind::Room>();
        if (r && r->room == room)
            return i;
    }
    return std::nullopt;
}

// Falls back to window 0, the status window, so that a line for a room without a window is still
// shown somewhere.
std::size_t App::room_target(const RoomId& room) const {
    return room_window(room).value_or(0);
}

// The kind is tested first by const reference, which leaves the event intact, because
// handle_extra_event takes it whole and not just the alternative inside.
void App::handle_event(api::Event ev) {
    // Events 21 to 32 go whole to App::handle_extra_event.
    if (std::visit([](const auto& e) { return kPanelEvent<std::decay_t<decltype(e)>>; },
                   ev.value)) {
        // The event is moved away here, so the return must follow; the second visit would
        // otherwise read a moved-from value.
        handle_extra_event(std::move(ev));
        return;
    }
    // The variant is visited as an rvalue, so handlers that keep parts of their event can take
    // them by move, while those that only read get a reference. decay_t strips the reference from
    // the type, without which none of the is_same_v tests would match.
    std::visit(
        [this](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, api::Event::DmLine>) {
                dm_line(std::move(e));
            } else if constexpr (std::is_same_v<E, api::Event::DmDelivery>) {
                dm_delivery(e);
            } else if constexpr (std::is_same_v<E, api::Event::Relays>) {
                relays_event(e);
            } else if constexpr (std::is_same_v<E, api::Event::RelayOnly>) {
                relay.relay_only_saved = e.saved;
                relay.relay_only_active = e.active;
            } else if constexpr (std::is_same_v<E, api::Event::RelaySuggestion>) {
                relay_suggestion(e);
            } else if constexpr (std::is_same_v<E, api::Event::Blocklist>) {
                blocklist(e.blocked);
            } else if constexpr (std::is_same_v<E, api::Event::DirStatus>) {
                directory_status(e);
            } else if constexpr (std::is_same_v<E, api::Event::DirRooms>) {
                directory_results(std::move(e));
            } else if constexpr (std::is_same_v<E, api::Event::Identity>) {
                identity(std::move(e));
            } else if constexpr (std::is_same_v<E, api::Event::RoomJoined>) {
                room_joined(std::move(e.info));
            } else if constexpr (std::is_same_v<E, api::Event::RoomUpdated>) {
                room_updated(std::move(e.info));
            } else if constexpr (std::is_same_v<E, api::Event::RoomLeft>) {
                room_left(e.room);
            } else if constexpr (std::is_same_v<E, api::Event::Chat>) {
                chat_event(std::move(e));
            } else if constexpr (std::is_same_v<E, api::Event::Notice>) {
                node_notice(e);
            } else if constexpr (std::is_same_v<E, api::Event::JoinRequest>) {
                join_request(std::move(e));
            } else if constexpr (std::is_same_v<E, api::Event::JoinRequestClosed>) {
                join_request_closed(e);
            } else if constexpr (std::is_same_v<E, api::Event::InviteReady>) {
                invite_ready(std::move(e));
            } else if constexpr (std::is_same_v<E, api::Event::Offer>) {
                offer_event(e.info);
            } else if constexpr (std::is_same_v<E, api::Event::Transfer>) {
                transfer_event(std::move(e.info));
            } else if constexpr (std::is_same_v<E, api::Event::KeyChanged>) {
                key_changed(e);
            } else if constexpr (std::is_same_v<E, api::Event::PeerDetails>) {
                peer_details(e);
            } else if constexpr (kPanelEvent<E>) {
                // Handed on whole above.
            } else if constexpr (std::is_same_v<E, api::Event::NetCheck>) {
                net_check(e.report);
            } else if constexpr (std::is_same_v<E, api::Event::PeerCancelled>) {
                // Only one-shot runs cancel; the join or transfer that the
                // close ends reports itself.
            } else if constexpr (std::is_same_v<E, api::Event::Stopped>) {
                // The stop concerns no single room, so it is told in window 0.
                event_notice(0, NoticeLevel::Warn, "The Plumtrove node has stopped.",
                             Activity::Medium);
                node_stopped = true;
            } else {
                // The condition depends on E, so it is checked only for a type that reaches this
                // branch. A new event kind without a branch therefore stops the build. This is
                // also why the overlay events need their empty branch above, although they have
                // returned by then.
                static_assert(!sizeof(E), "an event without a handler");
            }
        },
        std::move(ev.value));
}

// Can run more than once: the download directory and me are replaced with each event, while the
// greeting is given only the first time. The nick is cleaned before it goes into me, because other
// code, such as dm_line, puts me->nick into lines as it is.
void App::identity(api::Event::Identity e) {
    std::string nick = safe::safe(e.nick, safe::kNickClusters);
    std::string fingerprint = safe::safe(e.fingerprint, safe::kFingerprintClusters);
    download_dir = std::move(e.download_dir);
    me = Me{nick, fingerprint, e.id};
    if (!welcomed) {
        welcomed = true;
        event_notice(0, NoticeLevel::Ok, str::cat("Welcome, ", nick, "! You are online."),
                     Activity::Low);
        event_text(0, str::cat("Your fingerprint: ", fingerprint), true, Activity::Low);
        event_text(
            0, "Friends can compare it with theirs (using /verify) to be sure it is really you.",
            true, Activity::Low);
        if (nick == "anon")
            text_line();
    }
    // The guide starts waiting only for a user without rooms, and only from NotDue, so a repeated
    // identity event does not restart one that is already under way.
    if (rooms.empty() && guide.state == Guide::State::NotDue)
        guide = Guide{Guide::State::Waiting, 0};
}

void App::node_notice(const api::Event::Notice& e) {
    // Both a notice without a room and one whose room has no window end up in window 0. Only the
    // first kind is repeated in the current window below, since that test looks at e.room and not
    // at the target.
    const std::size_t target = e.room ? room_target(*e.room) : 0;
    const auto [level, activity] = node_level(e.level);
    event_notice(target, level, e.text, activity);
    // Problems without a room are said where the user is, too.
    if (e.level != api::kNoticeInfo && !e.room && current != 0)
        say_here(level, e.text);
    // An overlay hides the window of an export's confirmation.
    if (panels->overlay && e.text.size() > 8 && e.text.starts_with("Exported "))
        set_flash(e.text);
    // While a preview is awaited, a problem notice is taken as its failure, whether or not it
    // names a room. An open dialog holds this back.
    if (e.level == api::kNoticeProblem && panels->previews.awaited() &&
        !(panels->overlay && panels->overlay->is<panels::Overlay::Dialog>())) {
        // The preview failed: it is no longer awaited; the series goes on.
        panels->previews.answered();
        // Called after answered(), so that the next preview is asked for when the failed one no
        // longer counts as awaited. Without this step one failure would leave the rest of the
        // series waiting.
        next_share_preview();
    }
}

}  // namespace plumtrove::app
