/*
 * Runs the app through its harness on manual clocks and checks what time alone changes: the flash
 * line, expiring join requests, the getting-started guide, the window title and the quit
 * confirmation. tick() reports whether anything changed that needs drawing, so many checks are on
 * its result as much as on the state behind it. A connecting app changes on every tick, so the
 * tests that expect an idle tick call set_me() first. The tests share state only through the
 * harness each one builds. Quitting leans on the flash: a second request confirms only while the
 * first one's message is still up.
 */
#include "app_testing.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;

TEST(Tick, TheFlashLastsTwelveTicks) {
    AppHarness h;
    h.set_me();
    h->set_flash("hello");
    // Ticks 1 to 11 change nothing; the twelfth takes the flash away and so reports a change.
    EXPECT_FALSE(h.tick(11));
    EXPECT_EQ(h->flash, "hello");
    EXPECT_TRUE(h.tick());
    EXPECT_FALSE(h->flash);

    h->set_flash("one");
    h.tick(6);
    h->set_flash("two");
    // 17 ticks after "one" but only 11 after "two", so the text must still be there; one more tick
    // clears it.
    h.tick(11);
    EXPECT_EQ(h->flash, "two") << "a new flash starts the count again";
    h.tick();
    EXPECT_FALSE(h->flash);
}

TEST(Tick, AnIdleTickChangesNothingButConnectingAndNewMinutesDo) {
    AppHarness h;
    EXPECT_TRUE(h.tick()) << "still connecting: the screen animates";
    h.set_me();
    EXPECT_FALSE(h.tick());
    // Sixty seconds cross exactly one minute boundary wherever the wall clock started, so one tick
    // reports a change and the next does not.
    h.wall->advance(60s);
    EXPECT_TRUE(h.tick()) << "a new minute";
    EXPECT_FALSE(h.tick());
    EXPECT_EQ(h->ticks, 4u);
}

TEST(Tick, UnansweredJoinRequestsExpire) {
    AppHarness h;
    h.set_me();
    const std::size_t room = h.add_room(1, "a");
    h->join_requests[7] = app::JoinRequestEntry{room_of(1), "carol", "fp", h.clock.now()};
    h->join_requests[9] = app::JoinRequestEntry{room_of(8), "dave", "fp", h.clock.now()};
    // The tick itself moves the clock on by 250 ms, which is why that much is left out here: the
    // check runs at 121 s. The 750 ms further down plus another tick make 122 s.
    h.clock.advance(121s - 250ms);
    EXPECT_FALSE(h.tick()) << "121 s: still waiting";
    EXPECT_EQ(h->join_requests.size(), 2u);
    h.clock.advance(750ms);
    EXPECT_TRUE(h.tick()) << "122 s";
    EXPECT_TRUE(h->join_requests.empty());
    EXPECT_EQ(h.last_text(room), "Join request #7 from carol expired.");
    // Room 8 was never added, so its notice falls back to window 0 instead of being lost.
    EXPECT_EQ(h.last_text(0), "Join request #9 from dave expired.") << "its room has no window";
    EXPECT_EQ(h->buffers[room].activity, app::Activity::Low);
}

TEST(Tick, TheGuideShowsOnTheThirdTick) {
    AppHarness h;
    h.set_me();
    h->guide.state = app::Guide::State::Waiting;
    const std::size_t before = h.texts(0).size();
    EXPECT_FALSE(h.tick(2));
    EXPECT_EQ(h.texts(0).size(), before) << "not before the third tick";
    EXPECT_TRUE(h.tick());
    EXPECT_EQ(h->guide.state, app::Guide::State::Done);
    const auto t = h.texts(0);
    // The guide adds exactly nine lines. The assert stops the test before t[before] could read
    // past the end.
    ASSERT_EQ(t.size(), before + 9);
    EXPECT_EQ(t[before], "Getting started - three steps:");
    EXPECT_EQ(t.back(),
              "Type /help for all commands, /tips to see this again. Alt-1..9 switches windows.");
    EXPECT_FALSE(h.tick(5));
    EXPECT_EQ(h.texts(0).size(), before + 9) << "shown once";

    AppHarness joined;
    joined.set_me();
    joined.add_room(1, "a");
    joined->guide.state = app::Guide::State::Waiting;
    // With a room present the first tick already settles the guide, without waiting for the third
    // and without printing.
    EXPECT_FALSE(joined.tick());
    EXPECT_EQ(joined->guide.state, app::Guide::State::Done) << "a room came first: no guide";
    for (const auto& line : joined.texts(0))
        EXPECT_EQ(line.find("Getting started"), std::string::npos);
}

std::string title_of(AppHarness& h) {
    h->refresh_title();
    auto actions = h.take_actions();
    if (actions.empty())
        return "<none>";
    EXPECT_EQ(actions.size(), 1u);
    return actions.back().as<app::TermAction::SetTitle>()->text;
}

TEST(Title, Forms) {
    AppHarness h;
    EXPECT_EQ(title_of(h), "Plumtrove");
    EXPECT_EQ(title_of(h), "<none>") << "unchanged: nothing queued";

    const std::size_t room = h.add_room(1, "friends");
    h->switch_to(room);
    h->join_requests[1] = app::JoinRequestEntry{room_of(1), "a", "fp", h.clock.now()};
    h->join_requests[2] = app::JoinRequestEntry{room_of(1), "b", "fp", h.clock.now()};
    EXPECT_EQ(title_of(h), "(2!) Plumtrove - #friends");
    h->buffers[0].activity = app::Activity::High;
    // The number adds join requests and windows with high activity: 2 + 1 = 3.
    EXPECT_EQ(title_of(h), "(3!) Plumtrove - #friends");
    h->join_requests.clear();
    h->buffers[0].activity = app::Activity::None;

    // 1536 bytes per second are 1536 / 1024 = 1.5 KiB/s.
    h->transfers[1] = transfer(1, api::Direction::Download, api::TransferState::Active{}, 1536);
    EXPECT_EQ(title_of(h), "Plumtrove - #friends (\u21931.5 KiB/s)");
    h->transfers[2] = transfer(2, api::Direction::Upload, api::TransferState::Active{}, 100);
    EXPECT_EQ(title_of(h), "Plumtrove - #friends (\u21931.5 KiB/s \u2191100 B/s)");
    h->ascii = true;
    h->transfers.erase(1);
    EXPECT_EQ(title_of(h), "Plumtrove - #friends (^100 B/s)");

    AppHarness demo({.demo = true});
    EXPECT_EQ(title_of(demo), "Plumtrove (demo)");
}

TEST(Title, TurningItOffClearsItOnce) {
    AppHarness h;
    EXPECT_EQ(title_of(h), "Plumtrove");
    h->title = false;
    // Off queues one empty title. That is then the last one set, so turning it on again queues the
    // full title although its text is the same as before.
    EXPECT_EQ(title_of(h), "");
    EXPECT_EQ(title_of(h), "<none>");
    h->title = true;
    EXPECT_EQ(title_of(h), "Plumtrove");
}

TEST(Quit, ConfirmsWhileTransfersRun) {
    AppHarness h;
    h->request_quit(false);
    EXPECT_TRUE(h->node_stopped) << "/quit with nothing running quits at once";
    ASSERT_EQ(h.sent().size(), 1u);

    AppHarness busy;
    busy->panels->queue.update(1, queue_entry(1, api::QueueState::Active{}));
    busy->panels->queue.update(2, queue_entry(2, api::QueueState::Active{}));
    // Neither the waiting entry nor the paused transfer counts as running, so the message says 2
    // and not 4.
    busy->panels->queue.update(3, queue_entry(3, api::QueueState::Waiting{}));
    busy->transfers[4] = transfer(4, api::Direction::Upload, api::TransferState::Paused{});
    busy->request_quit(false);
    EXPECT_FALSE(busy->node_stopped);
    EXPECT_EQ(busy->flash, "2 transfer(s) still running. Quit again to stop them.");
    EXPECT_TRUE(busy.sent().empty());
    // After 11 ticks the flash has one left, so the question still stands and Ctrl-C answers it
    // just as a second /quit would.
    busy.tick(11);
    busy->handle_key(pt_tui::Key::chr(U'c', pt_tui::kCtrl));
    EXPECT_TRUE(busy->node_stopped);
    auto sent = busy.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].is<api::Command::Shutdown>());

    AppHarness later;
    later->transfers[1] = transfer(1, api::Direction::Download, api::TransferState::Connecting{});
    later->request_quit(false);
    // The twelfth tick removes the flash and the confirmation with it, so the next request asks
    // again. A transfer that is still connecting counts as running.
    later.tick(12);
    later->request_quit(false);
    EXPECT_FALSE(later->node_stopped) << "the confirmation ran out";
    EXPECT_EQ(later->flash, "1 transfer(s) still running. Quit again to stop them.");
}

}  // namespace
}  // namespace plumtrove::test
