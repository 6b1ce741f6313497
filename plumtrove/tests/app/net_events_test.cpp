// Relay and directory events.

#include <algorithm>

#include "app_testing.hpp"

namespace plumtrove::test {
namespace {

using app::NoticeLevel;
using Ev = api::Event;

void setup(AppHarness& h) {
    h->handle_event(Ev::Identity{key_of(0), "me", "fp", "/tmp"});
    h->handle_event(Ev::RoomJoined{room_info(1, "r", {})});
}

TEST(Relays, FirstReportSilentThenSavedChanges) {
    AppHarness h;
    setup(h);
    h->switch_to(1);
    const auto n = h.texts(1).size();
    h->handle_event(Ev::Relays{{}, true});
    EXPECT_TRUE(h->relay.arrived);
    EXPECT_EQ(h.texts(1).size(), n);

    h->handle_event(Ev::Relays{{"https://relay.example.org"}, false});
    EXPECT_EQ(h.last_text(1),
              "Saved your relay: https://relay.example.org. Restart Plumtrove to start using it.");
    h->handle_event(Ev::Relays{{"https://relay.example.org"}, false});
    EXPECT_EQ(h.texts(1).size(), n + 1) << "the same report again says nothing";
    h->handle_event(Ev::Relays{{}, false});
    EXPECT_EQ(h.last_text(1), "Saved: no relay. Restart Plumtrove for this to take effect.");

    h->switch_to(0);
    const auto s = h.texts(0).size();
    h->handle_event(Ev::Relays{{"https://other.example.org"}, false});
    EXPECT_EQ(h.texts(0).size(), s) << "window 0 is quiet";

    h->handle_event(Ev::RelayOnly{true, false});
    EXPECT_TRUE(h->relay.relay_only_saved);
    EXPECT_FALSE(h->relay.relay_only_active);
}

// A relay that refuses this node is told once as it starts and once as it
// ends, and /status and /netcheck show it meanwhile.
TEST(Relays, ARefusalIsToldAndShownUntilItEnds) {
    AppHarness h;
    setup(h);
    h->switch_to(1);
    const std::string url = "http://relay.example.org/";
    const std::string words =
        "this relay is private to its group: ask its operator to add your key";
    h->handle_event(Ev::Relays{{url}, true});
    const auto n = h.texts(1).size();
    h->handle_event(Ev::Relays{{url}, true, url, words});
    EXPECT_EQ(h.last_text(1), "Your relay " + url + " refuses this node (" + words +
                                  "). Give its operator your key (the Key: line of /status); "
                                  "you are let in within about ten seconds of being listed.");
    EXPECT_EQ(h->buffers[1].lines.back().kind.as<app::LineKind::Notice>()->level,
              NoticeLevel::Warn);
    h->handle_event(Ev::Relays{{url}, true, url, words});
    EXPECT_EQ(h.texts(1).size(), n + 1) << "the same refusal again says nothing";

    h->submit("/status");
    const auto t = h.texts(1);
    EXPECT_NE(std::find(t.begin(), t.end(),
                        "  Relay:       " + url +
                            " (refuses this key: ask its operator to list the Key above)"),
              t.end());
    api::NetCheckReport r;
    r.refused_by = url;
    r.refusal = words;
    h->handle_event(Ev::NetCheck{r});
    const auto c = h.texts(1);
    EXPECT_NE(std::find(c.begin(), c.end(),
                        "  Active relays: none: " + url + " refuses this key (" + words +
                            "); give its operator your key (the Key: line of /status)"),
              c.end());

    h->handle_event(Ev::Relays{{url}, true});
    EXPECT_EQ(h.last_text(1), "Your relay " + url + " lets you in now.");
}

// A refusal that comes while the user is in the status window, as it does
// at start-up, is told there and not lost.
TEST(Relays, ARefusalAtStartUpIsToldInTheStatusWindow) {
    AppHarness h;
    setup(h);
    h->switch_to(0);
    const std::string url = "http://relay.example.org/";
    h->handle_event(Ev::Relays{{url}, true});
    h->handle_event(Ev::Relays{{url}, true, url, "private"});
    EXPECT_TRUE(h.last_text(0).starts_with("Your relay " + url + " refuses this node (private)."))
        << h.last_text(0);
    h->switch_to(1);
    h->handle_event(Ev::Relays{{url}, true});
    EXPECT_EQ(h.last_text(0), "Your relay " + url + " lets you in now.");
    EXPECT_EQ(h.last_text(1), "Your relay " + url + " lets you in now.");
}

TEST(Relays, OwnRelayDropsItsSuggestion) {
    AppHarness h;
    setup(h);
    h->handle_event(Ev::RelaySuggestion{"https://relay.example.org", "ann"});
    ASSERT_EQ(h->relay.suggestions.size(), 1u);
    h->handle_event(Ev::Relays{{"HTTPS://relay.example.org/"}, false});
    EXPECT_TRUE(h->relay.suggestions.empty());
}

TEST(RelaySuggestion, OnlyPlainRelayAddresses) {
    const std::string refused[] = {
        "ftp://relay.example.org",
        "https://user:password@relay.example.org",
        "https://",
        "https://relay example.org",
        "https://relay.example.org\x01",
        "https://" + std::string(293, 'a'),
    };
    for (const std::string& url : refused) {
        AppHarness h;
        setup(h);
        const auto n = h.texts(0).size();
        h->handle_event(Ev::RelaySuggestion{url, "ann"});
        EXPECT_TRUE(h->relay.suggestions.empty()) << url;
        EXPECT_EQ(h.texts(0).size(), n) << url;
    }

    AppHarness h;
    setup(h);
    h->switch_to(1);
    h->handle_event(Ev::RelaySuggestion{"https://relay.example.org", "ann"});
    const std::string said =
        "The owner (ann) uses their own relay: https://relay.example.org. Using it helps when a "
        "direct connection is not possible (its operator sees who talks to whom, never what is "
        "said). Type /relay use to adopt it, or ignore this.";
    EXPECT_EQ(h.last_text(0), said);
    EXPECT_EQ(h.last_text(1), said) << "also in the current room window";
    EXPECT_EQ(h->buffers[0].lines.back().kind.as<app::LineKind::Notice>()->level,
              NoticeLevel::Accent);

    const auto n = h.texts(0).size();
    h->handle_event(Ev::RelaySuggestion{"https://relay.example.org/", ""});
    EXPECT_EQ(h.texts(0).size(), n) << "the same relay again: only its label changes";
    EXPECT_EQ(h->relay.suggestions[0].label, "someone you trust");

    h->handle_event(Ev::DirStatus{"srv123", {}});
    h->handle_event(Ev::RelaySuggestion{"https://dir.example.org", "srv123"});
    EXPECT_EQ(h.last_text(0).substr(0, 46), "Your directory server (srv123) uses its own re");
    h->handle_event(Ev::RelaySuggestion{"https://x.example.org", ""});
    EXPECT_EQ(h.last_text(0).substr(0, 39), "Someone you trust uses their own relay:");
}

TEST(DirStatus, FirstSilentThenChanges) {
    AppHarness h;
    setup(h);
    h->switch_to(1);
    h->dir.check_pending = true;
    const auto n = h.texts(1).size();
    h->handle_event(Ev::DirStatus{std::nullopt, {{room_of(1), "photos", true}}});
    EXPECT_TRUE(h->dir.status_known);
    EXPECT_FALSE(h->dir.check_pending);
    EXPECT_EQ(h->dir.published.size(), 1u);
    EXPECT_EQ(h.texts(1).size(), n);
    h->handle_event(Ev::DirStatus{"abc", {}});
    EXPECT_EQ(h.last_text(1),
              "Directory server is now abc. Try /list, or /publish <name> in a room you own.");
    h->handle_event(Ev::DirStatus{"abc", {}});
    EXPECT_EQ(h.texts(1).size(), n + 1);
    h->handle_event(Ev::DirStatus{"\x1b", {}});
    EXPECT_EQ(h.last_text(1), "No directory server now. Invites keep working as before.");
    EXPECT_FALSE(h->dir.server);
}

TEST(DirRooms, TextListing) {
    AppHarness h;
    setup(h);
    h->switch_to(1);
    h->switch_to(h->transfers_index());
    std::vector<api::DirEntry> rooms;
    for (int i = 0; i < 5; ++i)
        rooms.push_back({"room" + std::to_string(i), i == 0 ? "" : "films", "ab-cd-ef", key_of(1)});
    rooms[4].name = std::string(50, 'n');
    h->handle_event(Ev::DirRooms{"ro", rooms, true});
    EXPECT_EQ(h->current, 1u) << "out of the transfers window first";
    const auto t = h.texts(1);
    const std::vector<std::string> tail(t.end() - 8, t.end());
    EXPECT_EQ(tail[0], "Rooms listed on the directory starting with \"ro\" (5+):");
    EXPECT_EQ(tail[1],
              "  room0" + std::string(29, ' ') + "  -" + std::string(35, ' ') + "  owner ab-cd");
    EXPECT_EQ(tail[5],
              "  " + std::string(40, 'n') + "  films" + std::string(31, ' ') + "  owner ab-cd")
        << "names are cut at 40 and the column stops at 34";
    EXPECT_EQ(tail[6],
              "Join one with /join <name>, e.g. /join room0. The owner still has to let you in.");
    EXPECT_EQ(tail[7],
              "There are more rooms than fit here. Type the start of a name to narrow it "
              "down, e.g. /list ab");
    EXPECT_EQ(h->dir.last_prefix, "ro");
    EXPECT_EQ(h->dir.last_rooms.size(), 5u);

    h->handle_event(Ev::DirRooms{"", {}, false});
    const auto e = h.texts(1);
    EXPECT_EQ(e[e.size() - 2], "No listed rooms on the directory.");
}

TEST(DirRooms, OverlayForRooms) {
    AppHarness h;
    setup(h);
    h->panels->overlay = panels::Overlay{panels::Overlay::Themes{.start = "mocha"}};
    h->dir.want_overlay = true;
    const auto n = h.texts(0).size();
    std::vector<api::DirEntry> rooms(3, api::DirEntry{"x", "l", "fp", key_of(1)});
    h->handle_event(Ev::DirRooms{"x", rooms, false});
    EXPECT_FALSE(h->dir.want_overlay);
    ASSERT_TRUE(h->panels->overlay);
    const auto* d = h->panels->overlay->as<panels::Overlay::Directory>();
    ASSERT_TRUE(d) << "the theme picker made way";
    EXPECT_EQ(d->entries.size(), 3u);
    EXPECT_TRUE(h->panels->focus);
    EXPECT_EQ(h.texts(0).size(), n);

    // A /list answer while it is open refreshes it in place.
    h->panels->overlay->as<panels::Overlay::Directory>()->selection = 2;
    h->handle_event(Ev::DirRooms{"y", {rooms[0]}, true});
    d = h->panels->overlay->as<panels::Overlay::Directory>();
    EXPECT_EQ(d->prefix, "y");
    EXPECT_EQ(d->selection, 0u);
    EXPECT_TRUE(d->more);
    EXPECT_EQ(h.texts(0).size(), n);
}

}  // namespace
}  // namespace plumtrove::test
