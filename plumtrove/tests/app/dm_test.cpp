// Private windows and people, and the node events about private messages.

#include "app_testing.hpp"
#include "ids.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;
using app::Activity;
using app::NoticeLevel;
using Ev = api::Event;
using State = dm::Delivery::State;

// The user "me" with a room of the given members.
void with_room(AppHarness& h, std::vector<api::PeerInfo> others) {
    // Identity comes first so that the App knows key 0 as the user when the room's members arrive.
    // Afterwards there are three windows: 0, the room at 1 and "(transfers)" at 2. Private windows
    // are put in before "(transfers)", so the first one opened gets index 2 and the next 3, which
    // the tests below rely on.
    h->handle_event(Ev::Identity{key_of(0), "me", "fp", "/tmp"});
    h->handle_event(Ev::RoomJoined{room_info(1, "r", std::move(others))});
}

// A line from someone else. The key is the sender's, and it picks the private window.
api::Event dm_in(std::uint8_t from, std::string nick, std::string text, std::uint64_t number = 1) {
    return Ev::DmLine{key_of(from), std::move(nick),       "", std::move(text), number, 0,
                      false,        api::ChatKind::Message};
}

// The node's copy of a line the user sent. Here the key and nick are the recipient's, so the line
// still finds that person's window; the true flag marks it as the user's own. The number ties
// later delivery reports to it.
api::Event dm_echo(std::uint8_t to, std::string text, std::uint64_t number) {
    return Ev::DmLine{key_of(to), "bob", "t2", std::move(text),
                      number,     0,     true, api::ChatKind::Message};
}

// Two names that match once case and accents are ignored need a tag to tell them apart, and a
// unique name goes without. The second half checks that a failed pick returns nothing and explains
// itself in window 0, with wording that depends on the cause.
TEST(People, LabelsPickAndReach) {
    AppHarness h;
    std::vector<api::PeerInfo> others{member(1, "Ren\xc3\xa9"), member(2, "rene"),
                                      member(3, "ann")};
    with_room(h, others);
    // ann is in both rooms: three others here and two there make four people, not five.
    h->handle_event(Ev::RoomJoined{room_info(2, "s", {member(3, "ann"), member(4, "zed")})});
    const auto people = h->dm_people();
    ASSERT_EQ(people.size(), 4u) << "each other member once; never the user";
    EXPECT_EQ(h->dm_label(key_of(1)), "Ren\xc3\xa9#t1");
    EXPECT_EQ(h->dm_label(key_of(3)), "ann");
    EXPECT_EQ(h->dm_label(key_of(9)), pt_proto::ids::peer_tag(key_of(9))) << "a stranger";
    EXPECT_EQ(h->dm_completion(false),
              (std::vector<std::string>{"Ren\xc3\xa9#t1", "rene#t2", "ann", "zed"}));

    // Surrounding spaces and a leading @ are dropped before the name is compared.
    EXPECT_EQ(h->pick(people, " @ann ", "/msg")->key, key_of(3));
    // "rene" equals one nick exactly, yet it is refused because the accented name matches as well.
    // Guessing could send private text to the wrong person.
    EXPECT_FALSE(h->pick(people, "rene", "/msg"));
    EXPECT_EQ(h.last_text(0),
              "More than one person is called Ren\xc3\xa9, so I did not guess. Which one? /msg "
              "Ren\xc3\xa9#t1  or  /msg rene#t2 (the letters after # tell them apart; /whois shows "
              "more)");
    // The list of people leaves the user out, so the user's own nick gets an answer of its own
    // instead of "nobody".
    EXPECT_FALSE(h->pick(people, "me", "/msg"));
    EXPECT_EQ(h.last_text(0),
              "That is you. Private messages go to someone else in one of your rooms.");
    // The command passed in selects the wording: the same miss speaks of the ignore list for
    // /unignore and of shared rooms for /msg.
    EXPECT_FALSE(h->pick(people, "carol", "/unignore"));
    EXPECT_EQ(h.last_text(0),
              "Nobody called \"carol\" is on your ignore list. /ignore alone lists it.");
    EXPECT_FALSE(h->pick({}, "carol", "/msg"));
    EXPECT_EQ(h.last_text(0),
              "You share no room with anyone yet, so there is nobody to message. "
              "Private messages work only between people in the same room.");
    EXPECT_FALSE(h->pick(people, "@carol", "/msg"));
    EXPECT_EQ(h.last_text(0),
              "Nobody called \"carol\" shares a room with you. You can reach: "
              "Ren\xc3\xa9#t1, rene#t2, ann, zed. People you share no room with "
              "cannot be messaged.");
}

// Both sides of the limit on names listed: fifteen are all spelled out, while with sixteen the
// last is replaced by a count.
TEST(People, FifteenAndSixteenReachable) {
    for (std::size_t n : {15u, 16u}) {
        AppHarness h;
        std::vector<api::PeerInfo> others;
        for (std::size_t i = 1; i <= n; ++i)
            others.push_back(member(static_cast<std::uint8_t>(i), "p" + std::to_string(i)));
        with_room(h, others);
        h->pick(h->dm_people(), "nobody", "/msg");
        const std::string last = h.last_text(0);
        EXPECT_NE(last.find("p15"), std::string::npos);
        EXPECT_EQ(last.find("p16"), std::string::npos);
        EXPECT_EQ(last.find(", and 1 more."), n == 16 ? last.find(", and") : std::string::npos)
            << last;
    }
}

TEST(People, PeerInfoAndColours) {
    AppHarness h;
    auto offline = member(1, "ann");
    offline.online = false;
    with_room(h, {offline});
    h->handle_event(Ev::RoomJoined{room_info(2, "s", {member(1, "ann")})});
    // Index 1 is ann, as the user's own entry takes index 0. The odd colour marks the second
    // room's entry so the check below can tell which room was used.
    h->rooms[room_of(2)].members[1].color = 7;
    EXPECT_TRUE(h->peer_info_any(key_of(1))->online) << "an online entry in a later room wins";
    EXPECT_FALSE(h->peer_info_any(key_of(0))) << "never the user's own";
    // The colour comes from the first room, so it is 1 and not the 7 just set, even though the
    // online state above came from the second.
    EXPECT_EQ(h->nick_slot(key_of(1)), 1u);
    // Someone in no shared room gets a slot worked out from the key, one of 12.
    EXPECT_EQ(h->nick_slot(key_of(9)), pt_proto::ids::nick_color_slot(key_of(9), 12));
}

TEST(PrivateWindows, OpenAndClose) {
    AppHarness h;
    with_room(h, {member(1, "ann"), member(2, "bob")});
    // The second argument says whether to switch to the window: false opens it in the background
    // and leaves the view where it was.
    const std::size_t a = h->open_dm(*h->person_of(key_of(1)), false);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(h->current, 0u);
    EXPECT_EQ(h->buffers[a].name, "@ann");
    EXPECT_EQ(
        h.texts(a).front(),
        "Private conversation with ann. End-to-end encrypted and straight to them; it arrives "
        "only while you are both online, and nothing is stored.");
    // Opening the same person again returns the existing window instead of adding another, and
    // here also switches to it.
    EXPECT_EQ(h->open_dm(*h->person_of(key_of(1)), true), a);
    EXPECT_EQ(h->current, a);
    const std::size_t b = h->open_dm(*h->person_of(key_of(2)), true);
    EXPECT_EQ(b, 3u);
    EXPECT_EQ(h->current_dm(), key_of(2));

    // A namesake joining renames the window.
    h->handle_event(
        Ev::RoomUpdated{room_info(1, "r", {member(1, "ann"), member(2, "bob"), member(3, "ANN")})});
    EXPECT_EQ(h->buffers[a].name, "@ann#t1");

    // Closing the current window selects the one before; closing another
    // keeps it; the way back from "(transfers)" never names a closed window.
    h->switch_to(h->transfers_index());
    ASSERT_EQ(h->prev_window, b);
    // bob's window at 3 was the way back. Once it is gone the index would point at "(transfers)"
    // itself, so it steps back to ann's at 2.
    h->close_dm(key_of(2));
    EXPECT_EQ(h->prev_window, a);
    EXPECT_EQ(h.last_text(0), "Closed the private window with @bob. /query opens it again.");
    h->switch_to(a);
    h->close_dm(key_of(1));
    EXPECT_EQ(h->current, 1u);
    // Window 0, the room and "(transfers)" remain.
    EXPECT_EQ(h->buffers.size(), 3u);
    EXPECT_FALSE(h->dm.people.contains(key_of(1)));
    const auto n = h.texts(0).size();
    h->close_dm(key_of(1));
    EXPECT_EQ(h.texts(0).size(), n) << "no window: nothing";

    // A closed window before the way back moves it down with its window.
    const std::size_t c = h->open_dm(*h->person_of(key_of(1)), false);
    // ann is at 2, bob at 3 and "(transfers)" at 4. Closing ann shifts the others down by one, so
    // the stored way back must go from 3 to 2 to keep meaning bob, and the current index from 4 to
    // 3.
    const std::size_t d = h->open_dm(*h->person_of(key_of(2)), true);
    h->switch_to(h->transfers_index());
    ASSERT_EQ(h->prev_window, d);
    h->close_dm(key_of(1));
    EXPECT_EQ(h->prev_window, c) << "still the window of bob";
    EXPECT_EQ(h->buffers[h->prev_window].name, "@bob");
    EXPECT_EQ(h->current, h->transfers_index());
}

TEST(PrivateWindows, SendDm) {
    AppHarness h;
    h->switch_to(0);
    // No Identity has arrived yet, so sending is refused with a notice.
    h->send_dm(key_of(1), "hi", false);
    EXPECT_EQ(h.last_text(0), "Still connecting - try again in a moment.");
    with_room(h, {member(1, "ann")});
    // The last argument makes it an action, and it is checked below as the command's kind.
    h->send_dm(key_of(1), ":wave: hi", true);
    // Reading the commands also empties the list, so each later check sees just what was sent
    // since the one before.
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* c = sent[0].as<api::Command::SendDm>();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->peer, key_of(1));
    EXPECT_EQ(c->kind, api::ChatKind::Action);
    EXPECT_NE(c->text, ":wave: hi") << "emoji expanded";

    // A space, an escape byte and a space: the text counts as blank only after the control byte is
    // removed, so the test for emptiness has to follow the cleaning.
    h->send_dm(key_of(1), " \x1b ", false);
    EXPECT_TRUE(h.sent().empty()) << "blank after cleaning: nothing";
    // 4096 is the longest text accepted and 4097 is refused whole, with a notice, rather than cut
    // short.
    h->send_dm(key_of(1), std::string(4096, 'x'), false);
    EXPECT_EQ(h.sent().size(), 1u);
    h->send_dm(key_of(1), std::string(4097, 'x'), false);
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(h.last_text(0), "Message is too long to send (keep it shorter).");

    h->handle_event(Ev::Blocklist{{api::BlockedInfo{key_of(1), "ann"}}});
    // Ignoring works on what comes in. The message still goes out, and the notice warns that an
    // answer would stay hidden.
    h->send_dm(key_of(1), "still", false);
    EXPECT_EQ(h.sent().size(), 1u);
    EXPECT_EQ(h.last_text(0),
              "You are ignoring ann, so you will not see an answer. /unignore ann "
              "to see it.");

    // Writes the record directly to get a person the App remembers but shares no room with. The
    // name in the notice comes from this record, as no member list holds key 7.
    h->dm.people[key_of(7)] = {"gone", "t7", key_of(7)};
    h->send_dm(key_of(7), "hello", false);
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(h.last_text(0),
              "You no longer share a room with gone, so a private message cannot "
              "reach them. Private messages work only between people in the same "
              "room.");

    // Chat typed in a private window goes the same way.
    h->open_dm(*h->person_of(key_of(1)), true);
    h->submit("typed");
    sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].as<api::Command::SendDm>()->kind, api::ChatKind::Message);
}

TEST(PrivateWindows, RightClickOnAPerson) {
    AppHarness h;
    with_room(h, {member(1, "ann")});
    // Hit areas are set by hand in place of drawing: columns 60 to 79 and rows 1 to 10, with the
    // user on row 2 and ann on row 3. The clicks at column 62 fall inside.
    h->panels->hits.people_area = {60, 1, 20, 10};
    h->panels->hits.people = {{2, key_of(0)}, {3, key_of(1)}};
    const auto right = [&](std::uint16_t row) {
        h->handle_mouse(pt_tui::Mouse{.kind = pt_tui::MouseKind::Down,
                                      .button = pt_tui::MouseButton::Right,
                                      .column = 62,
                                      .row = row});
    };
    right(2);
    // Still the three windows from with_room: nobody can open a private window with themselves.
    EXPECT_EQ(h->buffers.size(), 3u) << "the user's own row";
    right(3);
    ASSERT_EQ(h->buffers.size(), 4u);
    EXPECT_EQ(h->current_dm(), key_of(1));
}

TEST(DmEvents, IncomingAndEchoedLines) {
    AppHarness h;
    with_room(h, {member(1, "ann"), member(2, "bob")});
    // The room is on screen, so the message arrives in a window out of view; that is what raises
    // the activity mark and the flash.
    h->switch_to(1);
    // Clears actions left over from the setup, so the bell count below covers this message alone.
    h.take_actions();
    h->handle_event(dm_in(1, "ann", "hello"));
    ASSERT_EQ(h->buffers.size(), 4u);
    EXPECT_EQ(h->current, 1u) << "the view stays";
    const auto* line = h->buffers[2].lines.back().kind.as<app::LineKind::Chat>();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->nick, "ann");
    EXPECT_FALSE(line->own);
    EXPECT_EQ(h->buffers[2].activity, Activity::High);
    // Windows are numbered from one for the user, so index 2 is shown as window 3.
    EXPECT_EQ(h->flash, "Private message from ann - window 3");
    EXPECT_EQ(h.bells(), 1u) << "a private message is a mention";
    EXPECT_EQ(h->dm.reply_to, key_of(1));

    h.clock.advance(5s);
    h->handle_event(dm_in(2, "bob", "me too"));
    EXPECT_EQ(h->dm.reply_to, key_of(2)) << "/reply answers the later sender";

    h->handle_event(Ev::DmLine{key_of(2), "bob", "", "topic", 3, 0, false, api::ChatKind::Topic});
    EXPECT_EQ(h.last_text(3), "me too") << "a topic line in private is dropped";

    h->switch_to(3);
    h.take_actions();
    // Pretends the user had scrolled back; the user's own line has to bring the view down to the
    // newest text again.
    h->buffers[3].scroll = 9;
    h->handle_event(dm_echo(2, "mine", 40));
    const auto& echo = h->buffers[3].lines.back();
    EXPECT_TRUE(echo.kind.as<app::LineKind::Chat>()->own);
    // The event named bob, the recipient, but the line shows the user's own nick.
    EXPECT_EQ(echo.kind.as<app::LineKind::Chat>()->nick, "me");
    // An echo starts as pending, and its number, 40, is what a delivery report must carry to
    // change it.
    EXPECT_EQ(echo.delivery, (dm::Delivery{40, State::Pending}));
    EXPECT_EQ(h->buffers[3].scroll, 0u);
    EXPECT_EQ(h.bells(), 0u);
    EXPECT_EQ(h->dm.reply_to, key_of(2));
}

// A report finds its line by person and number. Success changes the mark without a word, a failure
// also writes its reason, and a line once delivered keeps that state even if a failure follows.
TEST(DmEvents, DeliveryStates) {
    const std::string empty_reason =
        "It was not delivered. Nothing was stored: send it again when they are online.";
    struct Case {
        const char* name;
        std::vector<api::DeliveryState> statuses;
        State final_state;
        std::vector<std::string> lines;  // written after the echo
    } const cases[] = {
        {"delivered", {api::DeliveryState::Delivered{}}, State::Delivered, {}},
        {"pending again", {api::DeliveryState::Pending{}}, State::Pending, {}},
        {"failed",
         {api::DeliveryState::Failed{"they went away"}},
         State::Failed,
         {"they went away"}},
        {"failed without a reason",
         {api::DeliveryState::Failed{" \x1b "}},
         State::Failed,
         {empty_reason}},
        {"failed after delivered",
         {api::DeliveryState::Delivered{}, api::DeliveryState::Failed{"late"}},
         State::Delivered,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        with_room(h, {member(2, "bob")});
        h->handle_event(dm_echo(2, "mine", 5));
        const std::size_t w = 2;
        // Counted after the echo, so the echo is the line at before - 1 and whatever the reports
        // write starts at before.
        const std::size_t before = h.texts(w).size();
        for (const auto& s : c.statuses)
            h->handle_event(Ev::DmDelivery{key_of(2), 5, s});
        EXPECT_EQ(h->buffers[w].lines[before - 1].delivery->state, c.final_state);
        const auto t = h.texts(w);
        EXPECT_EQ(std::vector<std::string>(t.begin() + static_cast<long>(before), t.end()),
                  c.lines);
    }

    AppHarness h;
    with_room(h, {member(2, "bob")});
    h->handle_event(dm_echo(2, "mine", 5));
    // No line can be marked, but the reason is still written in bob's window so that the failure
    // is not lost.
    h->handle_event(Ev::DmDelivery{key_of(2), 99, api::DeliveryState::Failed{"unknown"}});
    EXPECT_EQ(h.last_text(2), "unknown") << "a number no line carries still tells a failure";
    h->close_dm(key_of(2));
    const auto n = h.texts(0).size();
    h->handle_event(Ev::DmDelivery{key_of(2), 5, api::DeliveryState::Delivered{}});
    EXPECT_EQ(h.texts(0).size(), n) << "a success after the window closed is silent";
    // With the window gone the failure goes to window 0, and it opens by saying what failed, since
    // no line nearby shows it. An empty reason gets the same stock text as a blank one.
    h->handle_event(Ev::DmDelivery{key_of(2), 5, api::DeliveryState::Failed{""}});
    EXPECT_EQ(h.last_text(0), "A private message was not delivered: " + empty_reason);
}

TEST(DmEvents, BlockList) {
    AppHarness h;
    with_room(h, {member(1, "bob")});
    h->switch_to(1);
    const auto n = h.texts(1).size();
    // Each report carries the complete list. The App compares it with the one it holds to find who
    // was added or removed; the first has nothing to be compared with.
    h->handle_event(Ev::Blocklist{{api::BlockedInfo{key_of(5), "eve"}}});
    EXPECT_EQ(h->dm.blocked->size(), 1u);
    EXPECT_EQ(h.texts(1).size(), n) << "the first report is silent";

    h->handle_event(Ev::Blocklist{{api::BlockedInfo{key_of(5), "eve"}, {key_of(1), "bob"}}});
    const std::string tag = pt_proto::ids::peer_tag(key_of(1));
    EXPECT_EQ(h.last_text(1), "You now ignore bob#" + tag +
                                  ": their private messages are dropped silently and they are not "
                                  "told. Room chat is unchanged.");
    // eve is missing from the new list, which is how a removal shows.
    h->handle_event(Ev::Blocklist{{api::BlockedInfo{key_of(1), "bob"}}});
    EXPECT_EQ(h.last_text(1),
              "You no longer ignore eve#" + pt_proto::ids::peer_tag(key_of(5)) + ".");

    h->switch_to(0);
    const auto s = h.texts(0).size();
    // bob is removed by this report, a change that would be announced in a room window.
    h->handle_event(Ev::Blocklist{{}});
    EXPECT_EQ(h.texts(0).size(), s) << "window 0 is quiet";

    std::vector<api::BlockedInfo> many;
    // The keys repeat after 250 to fit in a byte, so the kept entries contain repeated keys. The
    // limit counts entries as they come: the first 1000 stay, n0 to n999, and the rest are left
    // out.
    for (int i = 0; i < 1500; ++i)
        many.push_back({key_of(static_cast<std::uint8_t>(i % 250)), "n" + std::to_string(i)});
    h->handle_event(Ev::Blocklist{many});
    ASSERT_EQ(h->dm.blocked->size(), 1000u);
    EXPECT_EQ(h->dm.blocked->back().nick, "n999");
}

TEST(DmEvents, PeerDetails) {
    AppHarness h;
    auto ann = member(1, "ann");
    ann.admin = true;
    with_room(h, {ann});
    h->switch_to(1);
    // Stands for a copy request waiting for this person's fingerprint. The details below fulfil
    // it: the text goes to the clipboard once and the request is cleared.
    h->copy.pending_fingerprint = key_of(1);
    // The role is not part of this event; "admin" comes from ann's entry in the room on screen.
    // The last value selects the connection line: 2 is shown as a relay here, and 1 as direct
    // further down.
    h->handle_event(Ev::PeerDetails{key_of(1), "ann", "ab-cd", {"r", "other"}, false, 2});
    const auto t = h.texts(1);
    const std::vector<std::string> tail(t.end() - 7, t.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Who is ann:", "  Fingerprint: ab-cd", "  Role here:   admin",
                        "  Verified:    no - compare the fingerprint with them, then /verify",
                        "  Connection:  through a relay", "  Rooms:       #r #other",
                        "  Compare the fingerprint over a call or in person. If it matches: "
                        "/verify ann yes"}));
    EXPECT_EQ(h->copy.fingerprints.at(key_of(1)), "ab-cd");
    EXPECT_FALSE(h->copy.pending_fingerprint);
    EXPECT_EQ(h.system_clip->copied, (std::vector<std::string>{"ab-cd"}));

    h->open_dm(*h->person_of(key_of(1)), true);
    // An empty room list drops the "Rooms" line, and being verified drops the closing hint, which
    // leaves four lines.
    h->handle_event(Ev::PeerDetails{key_of(1), "ann", "ab-cd", {}, true, 1});
    const auto p = h.texts(h->current);
    EXPECT_EQ(std::vector<std::string>(p.end() - 4, p.end()),
              (std::vector<std::string>{"Who is ann:", "  Fingerprint: ab-cd", "  Verified:    yes",
                                        "  Connection:  direct (peer to peer)"}))
        << "no role line in a private window; verified: no hint";
}

}  // namespace
}  // namespace plumtrove::test
