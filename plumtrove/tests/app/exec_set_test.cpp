// /set, /status, /relay and /limit through typed lines.

#include "app_testing.hpp"
#include "temp_dir.hpp"

namespace plumtrove::test {
namespace {

using app::NoticeLevel;
using Cmd = api::Command;

struct Outcome {
    std::vector<Cmd> sent;
    std::string line;
};

Outcome run(AppHarness& h, std::string_view typed) {
    h->submit(typed);
    return {h.sent(), h.last_text(h->current)};
}

// One harness serves the whole table, so settings carry from row to row: bell is turned on by ALL,
// the refused word loud leaves it on, and the checks after the loop see that end state.
TEST(ExecSet, Table) {
    AppHarness h;
    h.set_me();
    const std::size_t room = h.add_room(1, "one");
    // Values match in any case, and ALL stands for on with bell but not with emoji. An unknown key
    // is echoed cut to 24 characters, so the 30-character one ends at x. 2MB is decimal, 2'000'000
    // bytes per second. Rows without commands leave sent empty.
    const struct {
        const char* typed;
        std::string line;
        std::vector<Cmd> sent = {};
    } cases[] = {
        {"/set bell", "bell = mentions (use /set bell on | mentions | off)"},
        {"/set bell ALL", "bell is now on."},
        {"/set bell loud", "Say on, mentions, or off."},
        {"/set mouse YES", "mouse is now on."},
        {"/set emoji all", "Say on or off."},
        {"/set ascii on", "ascii is now on."},
        {"/set colour x", "Unknown setting \"colour\". Type /set to see them."},
        {"/set abcdefghijklmnopqrstuvwxyz0123",
         "Unknown setting \"abcdefghijklmnopqrstuvwx\". Type /set to see them."},
        {"/set limit down 2MB",
         "Bandwidth limits: uploads unlimited, downloads 2 MB/s.",
         {Cmd::SetLimits{0, 2'000'000}}},
    };
    for (const auto& c : cases) {
        h->settings_dirty = false;
        const Outcome o = run(h, c.typed);
        EXPECT_EQ(o.line, c.line) << c.typed;
        EXPECT_EQ(o.sent, c.sent) << c.typed;
    }
    EXPECT_EQ(h->bell, config::BellMode::On);
    EXPECT_EQ(h->settings.bell, config::BellMode::On);
    EXPECT_TRUE(h->mouse);
    EXPECT_TRUE(h->settings.ascii);
    // Actions pile up over all rows, so the two wanted are searched for rather than expected at
    // fixed places.
    const auto actions = h.take_actions();
    EXPECT_NE(
        std::find(actions.begin(), actions.end(), app::TermAction{app::TermAction::SetMouse{true}}),
        actions.end());
    EXPECT_NE(std::find(actions.begin(), actions.end(), app::TermAction{app::TermAction::Clear{}}),
              actions.end());
    run(h, "/set title off");
    EXPECT_TRUE(h->settings_dirty);
    EXPECT_FALSE(h->settings.title);

    // relay-only: the node answers in window 0; a room window says it here.
    h->switch_to(0);
    // The count is taken first because the expected outcome in window 0 is that no line is added,
    // which last_text alone could not show.
    const std::size_t before = h->buffers[0].lines.size();
    EXPECT_EQ(run(h, "/set relay-only on").sent, (std::vector<Cmd>{Cmd::SetRelayOnly{true}}));
    EXPECT_EQ(h->buffers[0].lines.size(), before);
    h->switch_to(room);
    // Saved and active are separate: the choice is stored at once while the running node still
    // works without it, and that difference brings the restart sentence.
    h->relay.relay_only_active = false;
    EXPECT_EQ(run(h, "/set relay-only on").line,
              "relay-only is now on. Restart Plumtrove for this to take effect.");
    EXPECT_TRUE(h->relay.relay_only_saved);
}

TEST(ExecSet, DownloadDir) {
    AppHarness h;
    TempDir dir;
    const auto file = dir.path() / "f.txt";
    dir.write("f.txt", "x");
    ScopedEnv home("HOME", dir.path().c_str());

    // An existing path that is not a folder is refused before a command goes out, whereas the
    // missing folder further down is accepted, with its quotes stripped.
    Outcome o = run(h, "/set download.dir " + file.string());
    EXPECT_EQ(o.line, file.string() + " is a file, not a folder. Pick a folder instead.");
    EXPECT_TRUE(o.sent.empty());

    const auto missing = dir.path() / "later";
    o = run(h, "/set download.dir \"" + missing.string() + "\"");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::SetDownloadDir{missing}}));
    EXPECT_EQ(h->download_dir, missing);

    o = run(h, "/set download.dir ~");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::SetDownloadDir{dir.path()}}));
    EXPECT_EQ(o.line, "Downloads will go to " + dir.path().string());

    // A relative path is made absolute against the process's working directory, not against HOME
    // or the download folder chosen just before.
    o = run(h, "/set download.dir rel/x");
    EXPECT_EQ(o.sent,
              (std::vector<Cmd>{Cmd::SetDownloadDir{std::filesystem::current_path() / "rel/x"}}));
}

TEST(ExecSet, LimitsOverlayRowAndListing) {
    // row is the entry the overlay opens on for the limits in force. 200'000 both ways gives row
    // 3, while 1'000'000 up with 5'000'000 down and no limit at all, written 0, both give row 0.
    const struct {
        std::uint64_t up, down;
        std::size_t row;
    } cases[] = {
        {200'000, 200'000, 3}, {1'000'000, 5'000'000, 0}, {5'000'000, 5'000'000, 2}, {0, 0, 0}};
    for (const auto& c : cases) {
        AppHarness h;
        h->panels->up_bps = c.up;
        h->panels->down_bps = c.down;
        for (const char* key : {"/set limits", "/set bandwidth"}) {
            h->submit(key);
            ASSERT_TRUE(h->panels->overlay.has_value());
            const auto* limits = h->panels->overlay->as<panels::Overlay::Limits>();
            ASSERT_NE(limits, nullptr);
            EXPECT_EQ(limits->selection, c.row) << c.up << " " << c.down;
            EXPECT_TRUE(h->panels->focus);
        }
    }

    AppHarness h({.ascii = true});
    h->submit("/set");
    // The offsets count from the end: the listing is 13 lines, from its heading to the dim colours
    // line, so adding a setting shifts them.
    const auto texts = h.texts(0);
    EXPECT_EQ(texts[texts.size() - 13], "Settings (change with /set <key> <value>):");
    EXPECT_EQ(texts[texts.size() - 10], "  ascii        = on   (plain symbols for old terminals)");
    EXPECT_EQ(texts[texts.size() - 5],
              "  relay-only   = off   (hide direct IP addresses; restart needed)");
    EXPECT_EQ(texts.back(), "  colours: truecolor");
    EXPECT_TRUE(h->buffers[0].lines.back().kind.as<app::LineKind::Text>()->dim);
}

TEST(ExecStatus, Report) {
    AppHarness demo({.demo = true});
    demo->submit("/status");
    auto texts = demo.texts(0);
    // texts is captured by reference, so refreshing it before a call makes the lambda search the
    // new lines. The search runs backwards; base() of a reverse iterator points one past the
    // match, so std::prev steps back onto the headline, and the copy runs from there to the end.
    // No match gives an empty vector.
    const auto at = [&](std::string_view first) {
        // The newest report.
        const auto it = std::find(texts.rbegin(), texts.rend(), first);
        return it == texts.rend() ? std::vector<std::string>{}
                                  : std::vector<std::string>(std::prev(it.base()), texts.end());
    };
    auto report = at("Status - connecting... (demo)");
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report[1], "  Fingerprint: (not ready yet)");
    EXPECT_EQ(report[4], "  Relay:       checking...");

    AppHarness h;
    h.set_me();
    // bob is in three rooms and counts once; cat is online with no path.
    api::PeerInfo bob = member(2, "bob");
    bob.path = api::kPathRelay;
    api::PeerInfo cat = member(3, "cat");
    api::PeerInfo dan = member(4, "dan");
    dan.online = false;
    const std::size_t w = h.add_room(1, "one", {bob, cat});
    h.add_room(2, "two", {bob, dan});
    h.add_room(3, "three", {bob});
    h->relay.arrived = true;
    h->switch_to(w);
    h->submit("/status");
    texts = h.texts(w);
    report = at("Status - me");
    ASSERT_EQ(report.size(), 9u);
    EXPECT_EQ(report[2], "  Key:         " + key_of(0).hex());
    // Bob, cat and dan make three peers, of whom dan is offline. Bob counts as the one relay peer,
    // and cat, with no path, falls in neither group. The user is left out here but included in the
    // next line's 3/3.
    EXPECT_EQ(report[3], "  Rooms:       3   Peers: 2/3 online (0 direct, 1 relay)");
    EXPECT_EQ(report[4], "  This room:   #one (3/3 online, 0 share(s))");
    EXPECT_EQ(report[5], "  Relay:       none");
    EXPECT_EQ(report[8], "  Run /netcheck for live relay, socket, and peer RTT diagnostics.");

    // Limit and waiting lines only when due; an offer fetched again after
    // a failed try waits while the new download runs.
    h->panels->down_bps = 2'000'000;
    app::Pack p;
    p.offer.id[0] = 1;
    p.number = 1;
    h->offers = app::Offers({p});
    api::TransferInfo failed =
        transfer(1, api::Direction::Download, api::TransferState::Failed{"x"});
    failed.offer = p.offer.id;
    api::TransferInfo again = transfer(2, api::Direction::Download, api::TransferState::Active{});
    again.offer = p.offer.id;
    h->transfers = {{1, failed}, {2, again}};
    h->submit("/status");
    texts = h.texts(w);
    report = at("Status - me");
    // The nine lines from before gain a limits line and a waiting line. Erasing transfer 2 further
    // down leaves only the failed one, which drops the waiting line again and gives ten.
    ASSERT_EQ(report.size(), 11u);
    EXPECT_EQ(report[8], "  Limits:      up unlimited, down 2 MB/s");
    EXPECT_EQ(report[9], "  Waiting:     0 join request(s), 1 offer(s)");
    h->transfers.erase(2);
    h->submit("/status");
    texts = h.texts(w);
    EXPECT_EQ(at("Status - me").size(), 10u) << "a failed download is not waiting";
}

TEST(ExecRelay, ShowUseOffSet) {
    AppHarness h;
    EXPECT_EQ(run(h, "/relay").line,
              "Your relay setting has not arrived yet - try again in a moment.");
    // An empty relay list means none only after the setting has arrived; before that the reply
    // asks the user to wait.
    h->relay.arrived = true;
    h->relay.in_use = true;
    run(h, "/relay");
    auto texts = h.texts(0);
    EXPECT_EQ(texts[texts.size() - 2],
              "Your relay: none. A relay passes along already-encrypted traffic when two "
              "computers cannot connect directly.");
    EXPECT_EQ(texts.back(),
              "Whoever runs a relay can see who talks to whom and when, never what is said. To use "
              "your group's own relay: /relay https://relay.example.org (whoever runs it gives you "
              "the address).");
    EXPECT_EQ(run(h, "/relay off").line, "You have no relay set, so there is nothing to turn off.");

    // A suggestion that the node would refuse is dropped, not saved.
    h->relay.suggestions = {{"https://good.example", "ada"}, {"http://user:pw@bad", "eve"}};
    // The suggestion at the back is taken first. Here that is the unusable one, so it is removed
    // without a command, and a second /relay use reaches the good one.
    Outcome o = run(h, "/relay use");
    EXPECT_TRUE(o.sent.empty());
    EXPECT_EQ(o.line, "That suggested relay address cannot be used, so it was dropped.");
    EXPECT_EQ(h->relay.suggestions.size(), 1u);
    o = run(h, "/relay use");
    EXPECT_EQ(o.sent, (std::vector<Cmd>{Cmd::SetRelays{{"https://good.example"}}}));
    texts = h.texts(0);
    EXPECT_EQ(texts[texts.size() - 2],
              "Switching to the relay ada suggested: https://good.example. Restart Plumtrove to "
              "start using it.");
    EXPECT_TRUE(h->relay.suggestions.empty());

    o = run(h, "/relay https://a.example https://b.example");
    EXPECT_EQ(o.sent,
              (std::vector<Cmd>{Cmd::SetRelays{{"https://a.example", "https://b.example"}}}));
    // With a relay stored but not in use, /relay off still has something to do: it goes by the
    // stored list and sends an empty one.
    h->relay.relays = {"https://a.example"};
    h->relay.in_use = false;
    EXPECT_EQ(run(h, "/relay off").sent, (std::vector<Cmd>{Cmd::SetRelays{{}}}));
}

}  // namespace
}  // namespace plumtrove::test
