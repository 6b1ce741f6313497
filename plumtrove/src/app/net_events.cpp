// Node events about relays and the room directory.

#include <algorithm>
#include <utility>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "log.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "utf8.hpp"

namespace plumtrove::app {

namespace {

constexpr std::string_view kTarget = "plumtrove::app";
// The cap counts entries of the event, before empty ones are dropped: with ten relays of which the
// second cleans to nothing, the first eight are read and seven are kept.
constexpr std::size_t kMaxRelays = 8;
constexpr std::size_t kRelayChars = 300;

// Puts a fresh listing into the open directory overlay, keeping the
// selection on an entry.
void refill(panels::Overlay::Directory& d, const directory::DirState& dir) {
    // The listing is copied, not moved, because dir keeps the last answer while the overlay shows
    // its own copy.
    d.prefix = dir.last_prefix;
    d.entries = dir.last_rooms;
    d.more = dir.more;
    d.loading = false;
    // The selection is clamped before the scroll, which is then held at or above it. With 3
    // entries, selection 7 and scroll 5, both end at 2; with no entries both become 0.
    const std::size_t last = d.entries.empty() ? 0 : d.entries.size() - 1;
    d.selection = std::min(d.selection, last);
    d.scroll = std::min(d.scroll, d.selection);
}

}  // namespace

// Compares the event with the stored relay state first, reports a change of refusal, then stores
// the new state and says whether a saved setting still waits for a restart. The comparisons must
// stay ahead of the assignments, or nothing would ever look changed.
void App::relays_event(const api::Event::Relays& e) {
    std::vector<std::string> fresh;
    for (std::size_t i = 0; i < e.relays.size() && i < kMaxRelays; ++i) {
        std::string r = safe::safe(e.relays[i], kRelayChars);
        if (!r.empty())
            fresh.push_back(std::move(r));
    }
    // The first event only sets the baseline: until relay.arrived is true nothing counts as
    // changed, so the relays present at start-up are not announced as just saved.
    const bool changed = relay.arrived && (fresh != relay.relays || e.applied != relay.in_use);
    const std::string by = safe::safe(e.refused_by, kRelayChars);
    const std::string words = safe::safe(e.refusal, kRelayChars);
    // Only a different refuser is news. A new reason from the same relay is stored without a
    // message.
    const bool refusal_news = by != relay.refused_by;
    // The old name is kept for the "lets you in now" line, which needs it after the stored one has
    // become empty.
    const std::string was_refused_by = std::exchange(relay.refused_by, by);
    relay.refusal = words;
    // Said in the status window, where a refusal at start-up lands, and
    // where the user is too.
    const auto tell = [&](NoticeLevel level, const std::string& text) {
        // Window 0 is the status window, so the second call is skipped there to avoid showing the
        // text twice.
        notice(0, level, text);
        if (current != 0)
            say_here(level, text);
    };
    if (refusal_news) {
        if (!by.empty())
            tell(NoticeLevel::Warn,
                 str::cat("Your relay ", by, " refuses this node (", words,
                          "). Give its operator your key (the Key: line of /status); you "
                          "are let in within about ten seconds of being listed."));
        else if (!was_refused_by.empty())
            tell(NoticeLevel::Ok, str::cat("Your relay ", was_refused_by, " lets you in now."));
    }
    relay.arrived = true;
    relay.relays = std::move(fresh);
    relay.in_use = e.applied;
    // Suggestions for a relay now configured are dropped. This reads relay.relays, since fresh has
    // been moved from by now.
    std::erase_if(relay.suggestions, [&](const relay::Suggestion& s) {
        return std::any_of(relay.relays.begin(), relay.relays.end(),
                           [&](const std::string& r) { return relay::same_url(r, s.url); });
    });
    // The lines below tell the user to restart, so they are left out when the node already applied
    // the setting.
    if (!changed || current == 0 || relay.in_use)
        return;
    if (relay.relays.empty()) {
        say_here(NoticeLevel::Ok, "Saved: no relay. Restart Plumtrove for this to take effect.");
        return;
    }
    std::string list;
    for (const std::string& r : relay.relays) {
        if (!list.empty())
            list += ", ";
        list += r;
    }
    say_here(NoticeLevel::Ok,
             str::cat("Saved your relay: ", list, ". Restart Plumtrove to start using it."));
}

void App::relay_suggestion(const api::Event::RelaySuggestion& e) {
    // Offered only as the plain address the node itself would dial.
    const std::string cleaned = safe::safe(e.url, kRelayChars);
    // A URL that cleaning would alter is refused, not repaired, so the address shown is exactly
    // the one remembered and later adopted.
    if (cleaned != e.url || pt_text::count_code_points(e.url) > kRelayChars ||
        !relay::looks_like_relay(e.url) || !relay::is_valid_relay(e.url)) {
        PT_WARN(kTarget, "ignored a relay suggestion that is not a plain address");
        return;
    }
    const std::string source = safe::safe(e.source, safe::kNickClusters);
    std::string sentence, label;
    if (source.empty()) {
        sentence = "Someone you trust uses their own relay";
        label = "someone you trust";
    } else if (dir.server && source == *dir.server) {
        sentence = str::cat("Your directory server (", source, ") uses its own relay");
        label = source;
    } else {
        sentence = str::cat("The owner (", source, ") uses their own relay");
        label = source;
    }
    // When remember returns false the suggestion ends here without a message.
    if (!relay.remember(relay::Suggestion{e.url, std::move(label)}))
        return;
    const std::string message =
        str::cat(sentence, ": ", e.url,
                 ". Using it helps when a direct connection is not possible (its operator sees "
                 "who talks to whom, never what is said). Type /relay use to adopt it, or ignore "
                 "this.");
    // The status window gets the lasting copy; a user sitting in a room also sees it there.
    event_notice(0, NoticeLevel::Accent, message, Activity::High);
    if (current_room())
        notice(current, NoticeLevel::Accent, message);
}

void App::directory_status(const api::Event::DirStatus& e) {
    // A server name that cleans to nothing is treated like no server at all.
    std::optional<std::string> server;
    if (e.server) {
        std::string s = safe::safe(*e.server, safe::kWordClusters);
        if (!s.empty())
            server = std::move(s);
    }
    // Compared before dir.server is overwritten. The first status is a baseline and stays silent,
    // as with the relays.
    const bool changed = dir.status_known && server != dir.server;
    dir.status_known = true;
    dir.check_pending = false;
    dir.server = server;
    // Each status carries the whole published list, so the old one is replaced even when the
    // server is the same.
    dir.published.clear();
    for (const api::PublishedInfo& p : e.published)
        dir.published.push_back({p.room, safe::safe(p.name, safe::kListedNameClusters), p.listed});
    if (!changed || current == 0)
        return;
    if (!server)
        say_here(NoticeLevel::Info, "No directory server now. Invites keep working as before.");
    else
        say_here(NoticeLevel::Ok, str::cat("Directory server is now ", *server,
                                           ". Try /list, or /publish <name> in a room you own."));
}

// Stores the cleaned answer in dir first, because both the overlay and the printed listing read it
// from there. want_overlay then tells which command asked; an open directory overlay is refilled
// in either case.
void App::directory_results(api::Event::DirRooms e) {
    dir.last_prefix = safe::safe(e.prefix, safe::kRoomNameClusters);
    dir.last_rooms = directory::clean_listing(std::move(e.rooms));
    dir.more = e.more;

    auto* open = panels->overlay ? panels->overlay->as<panels::Overlay::Directory>() : nullptr;
    if (dir.want_overlay) {
        // An answer to /rooms.
        dir.want_overlay = false;
        // The open overlay is reused so that its selection and scroll survive as far as the new
        // listing allows.
        if (open) {
            refill(*open, dir);
            return;
        }
        panels::Overlay::Directory d;
        refill(d, dir);
        open_overlay(panels::Overlay{std::move(d)});
        return;
    }
    // An answer to /list.
    if (open) {
        refill(*open, dir);
        return;
    }
    ensure_chat_buffer_for_output();
    const std::string phrase = dir.last_prefix.empty()
                                   ? std::string()
                                   : str::cat(" starting with \"", dir.last_prefix, "\"");
    if (dir.last_rooms.empty()) {
        say_here(NoticeLevel::Info, str::cat("No listed rooms", phrase, " on the directory."));
        event_text(current,
                   "Rooms published without \"listed\" do not show here; you can still join one by "
                   "its exact name: /join <name>.",
                   true, Activity::Low);
        return;
    }
    // The name column is as wide as the widest name, measured in display width, but no wider than
    // kNameColumn.
    std::size_t width = 0;
    for (const api::DirEntry& r : dir.last_rooms)
        width = std::max(width, safe::width(r.name));
    width = std::min(width, directory::kNameColumn);
    // A plus after the count marks a partial listing: 40 rooms with more to come read "(40+):".
    say_here(NoticeLevel::Info, str::cat("Rooms listed on the directory", phrase, " (",
                                         dir.last_rooms.size(), dir.more ? "+" : "", "):"));
    for (const api::DirEntry& r : dir.last_rooms)
        event_text(current, directory::entry_line(r.name, r.label, r.owner_fingerprint, width),
                   false, Activity::Low);
    // front() needs a non-empty listing, which the return above guarantees.
    event_text(current,
               str::cat("Join one with /join <name>, e.g. /join ", dir.last_rooms.front().name,
                        ". The owner still has to let you in."),
               true, Activity::Low);
    if (dir.more)
        event_text(current,
                   "There are more rooms than fit here. Type the start of a name to narrow it "
                   "down, e.g. /list ab",
                   true, Activity::Low);
}

}  // namespace plumtrove::app
