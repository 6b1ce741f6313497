// Node events: dispatch, identity, notices and stop; room windows; room
// chat, join requests, invites and key changes.

#include <functional>

#include "app/peer_names.hpp"
#include "app_testing.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;
using app::Activity;
using app::NoticeLevel;
using Ev = api::Event;

// Key 0 is the user's own key throughout: chat sent under it counts as the user's own line, and a
// room whose owner becomes key 0 reports the user as owner. The nick "me" is plain enough to draw
// no nickname tip; tests that depend on the nick pass their own.
api::Event identity(std::string nick = "me") {
    return Ev::Identity{key_of(0), std::move(nick), "abcd-efgh-ijkl", "/tmp/incoming"};
}

// Counts back from the newest line, so back 0 is the last one. Null means either too few lines or
// a line of another kind, which is why callers assert on the result before using it. The pointer
// leads into the window's own line, so read it before handling the next event.
const app::LineKind::Notice* notice_at(const AppHarness& h, std::size_t w, std::size_t back = 0) {
    const auto& lines = h.app->buffers.at(w).lines;
    // Guards the unsigned subtraction below. With 3 lines, back 2 gives index 0, while back 3
    // would wrap to a huge index and returns null here instead.
    if (lines.size() <= back)
        return nullptr;
    return lines[lines.size() - 1 - back].kind.as<app::LineKind::Notice>();
}

// Sums over all windows, so a line that lands in an unexpected window still shows up as a
// difference.
std::size_t total_lines(const AppHarness& h) {
    std::size_t n = 0;
    for (const auto& b : h.app->buffers)
        n += b.lines.size();
    return n;
}

TEST(Identity, WelcomesOnceAndArmsTheGuide) {
    AppHarness h;
    // "anon" is the nick that draws the tip about /nick; "bob" further down gets the same greeting
    // one line shorter.
    h->handle_event(identity("anon"));
    EXPECT_EQ(h->me->nick, "anon");
    EXPECT_EQ(h->download_dir, std::filesystem::path("/tmp/incoming"));
    const auto t = h.texts(0);
    // A fatal check, because t[4] is read next and would lie past the end of a shorter list.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[1], "Welcome, anon! You are online.");
    EXPECT_EQ(t[2], "Your fingerprint: abcd-efgh-ijkl");
    EXPECT_EQ(t[4], "Tip: pick a friendly display name anytime with /nick <name>.");
    // The guide waits because no room exists yet. The last part of this test has a room before the
    // identity arrives, and there the guide is not due at all.
    EXPECT_EQ(h->guide.state, app::Guide::State::Waiting);

    h->handle_event(identity("ann"));
    EXPECT_EQ(h->me->nick, "ann");
    EXPECT_EQ(h.texts(0).size(), 5u) << "the second identity (after /nick) says nothing";

    AppHarness named;
    named->handle_event(identity("bob"));
    EXPECT_EQ(named.texts(0).size(), 4u) << "no tip for a chosen nick";

    AppHarness joined;
    // The user and a room are put in place by hand before the first identity event, the reverse of
    // the usual order.
    joined.set_me();
    joined.add_room(1, "a");
    joined->handle_event(identity());
    EXPECT_EQ(joined->guide.state, app::Guide::State::NotDue);
}

TEST(Notice, LevelsAndWhereTheyGo) {
    // Each row is one notice and where it must end up. Levels 0 to 3 map to Info, Warn, Error and
    // Alert. From level 1 up, a notice that names no room is written to window 0 and repeated in
    // the current window; one that names a room is not repeated, even when that room has no window
    // and the notice falls back to window 0.
    struct Case {
        const char* name;
        std::uint8_t level;
        bool names_room;   // the notice names room 1 (which has a window)
        bool names_other;  // the notice names room 9 (no window)
        bool at_status;    // window 0 is current
        NoticeLevel shown;
        // Checked only when the target window is not the current one, so the value in the "warning
        // at status" row is never compared.
        Activity activity;
        bool in_room;     // written into the room's window
        bool in_current;  // repeated in the current window
    } const cases[] = {
        {"info", 0, false, false, false, NoticeLevel::Info, Activity::Low, false, false},
        {"warning", 1, false, false, false, NoticeLevel::Warn, Activity::Medium, false, true},
        {"warning at status", 1, false, false, true, NoticeLevel::Warn, Activity::Medium, false,
         false},
        {"problem", 2, false, false, false, NoticeLevel::Error, Activity::Medium, false, true},
        {"confirm stays an alert", 3, false, false, false, NoticeLevel::Alert, Activity::High,
         false, true},
        {"room", 2, true, false, false, NoticeLevel::Error, Activity::Medium, true, false},
        {"room without window", 2, false, true, false, NoticeLevel::Error, Activity::Medium, false,
         false},
    };
    // A new harness for each row keeps lines and activity marks of one case out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        h.set_me();
        const std::size_t room = h.add_room(1, "a");
        const std::size_t other = h.add_room(2, "b");
        // The view rests on room 2 or on window 0, never on room 1, so a line written to the named
        // room cannot be mistaken for the repeat in the current window.
        h->switch_to(c.at_status ? 0 : other);
        const auto before0 = h.texts(0).size();
        std::optional<api::RoomId> r;
        if (c.names_room)
            r = room_of(1);
        if (c.names_other)
            r = room_of(9);
        h->handle_event(Ev::Notice{"something happened", c.level, r});
        // Room 9 has no window, so its notice is expected in window 0 like one without a room.
        const std::size_t target = c.in_room ? room : 0;
        ASSERT_TRUE(notice_at(h, target));
        EXPECT_EQ(notice_at(h, target)->level, c.shown);
        EXPECT_EQ(h.last_text(target), "something happened");
        if (target != h->current) {
            EXPECT_EQ(h->buffers[target].activity, c.activity);
        }
        // Exactly one new line in window 0, or none when the room took it. For the warning that
        // arrives while window 0 is current, this also proves it is not written there twice.
        EXPECT_EQ(h.texts(0).size(), before0 + (c.in_room ? 0 : 1));
        // Comparing two booleans checks both directions: the repeat must be there when expected
        // and absent otherwise.
        EXPECT_EQ(h.last_text(other) == "something happened", c.in_current);
    }
}

TEST(Notice, ExportsFlashUnderAnOverlay) {
    AppHarness h;
    // With no overlay open, the same export notice leaves the flash empty. The overlay is the one
    // thing that changes before it is sent again.
    h->handle_event(Ev::Notice{"Exported 3 rows to /tmp/x.csv", 0, std::nullopt});
    EXPECT_FALSE(h->flash);
    h->panels->overlay = panels::Overlay{panels::Overlay::History{}};
    h->handle_event(Ev::Notice{"Exported 3 rows to /tmp/x.csv", 0, std::nullopt});
    EXPECT_EQ(h->flash, "Exported 3 rows to /tmp/x.csv");
    // The failed export arrives at level 2 and with another text. It does not replace the flash,
    // which still holds the earlier export.
    h->handle_event(Ev::Notice{"Export failed", 2, std::nullopt});
    EXPECT_EQ(h->flash, "Exported 3 rows to /tmp/x.csv");
}

TEST(Stopped, WritesAndStops) {
    AppHarness h;
    // The stop arrives after a quit was requested, and must still set node_stopped and leave its
    // warning line in window 0.
    h->request_quit(false);
    h->handle_event(Ev::Stopped{});
    EXPECT_TRUE(h->node_stopped);
    EXPECT_EQ(h.last_text(0), "The Plumtrove node has stopped.");
    EXPECT_EQ(notice_at(h, 0)->level, NoticeLevel::Warn);
}

TEST(PanelEvents, WriteNothingHere) {
    AppHarness h;
    const auto before = h.texts(0);
    h.events({Ev::Limits{1, 2}, Ev::Queue{}, Ev::ShareGone{}, Ev::LogInfo{}});
    // Compares the full texts and not just their number, so a changed line would fail as well as
    // an added one.
    EXPECT_EQ(h.texts(0), before);
}

// ---- room windows ----

TEST(RoomJoined, CreatingARoom) {
    AppHarness h;
    h->handle_event(identity());
    // Set by hand to ask for the view to follow the next join. The join uses it up: the view moves
    // to the new window and the flag is cleared, so a later join does not pull the view along.
    h->follow_join = true;
    h->handle_event(Ev::RoomJoined{room_info(1, "photos", {})});
    // Window 0, the new room and the transfers window, which stays last.
    ASSERT_EQ(h->buffers.size(), 3u);
    EXPECT_EQ(h->buffers[1].name, "#photos");
    EXPECT_EQ(h->current, 1u);
    EXPECT_FALSE(h->follow_join);
    EXPECT_EQ(h.texts(1), (std::vector<std::string>{"You joined #photos",
                                                    "Nobody else is here yet. Type /invite to get "
                                                    "a line you can send to a friend."}));
    EXPECT_EQ(h->guide.state, app::Guide::State::Done);
}

TEST(RoomJoined, JoiningAndSnapshots) {
    AppHarness h;
    h->handle_event(identity());
    // The last argument of room_info is the owner's key number. With follow_join unset the view
    // stays where it is, and this room takes window 1, so the next one gets index 2.
    h->handle_event(Ev::RoomJoined{room_info(3, "x", {}, 0)});  // current: window 0
    // room_info puts the user first in the member list, so ann is members[1] and bob members[2].
    // The "People here" line below shows that order.
    auto info = room_info(1, "photos", {member(1, "ann"), member(2, "bob")}, 1);
    info.topic = "summer";
    h->handle_event(Ev::RoomJoined{info});
    EXPECT_EQ(h->current, 0u) << "a snapshot's room does not take the view";
    EXPECT_EQ(h->buffers[2].name, "#photos") << "inserted before the transfers window";
    EXPECT_EQ(h.texts(2), (std::vector<std::string>{"You joined #photos", "Topic: summer",
                                                    "People here: me, ann, bob"}));
    // A joiner alone gets no invite hint.
    h->handle_event(Ev::RoomJoined{room_info(4, "quiet", {}, 7)});
    // The single line is the "You joined" one: the owner is key 7 and not the user, which sets
    // this room apart from the created one above.
    EXPECT_EQ(h.texts(3).size(), 1u);

    // The snapshot after /nick repeats it: no lines, no switch.
    h->follow_join = true;
    // A new nick brings a fresh identity and then the rooms again. follow_join is on at this
    // point, to show that a room which already has a window does not take the view even then.
    h->handle_event(identity("new"));
    info.members[1].nick = "anna";
    h->handle_event(Ev::RoomJoined{info});
    // Still the three lines from the first join, although ann became anna. The stored member list
    // below does take the new nick.
    EXPECT_EQ(h.texts(2).size(), 3u);
    EXPECT_EQ(h->rooms.at(room_of(1)).members[1].nick, "anna");
    EXPECT_EQ(h->current, 0u);
}

TEST(RoomUpdated, Diffs) {
    // One row is one edit to a room of the user, ann and bob, at member indexes 0, 1 and 2. The
    // lines are exactly what the update must add to the room's window, in order, and the activity
    // is the mark it must leave there.
    struct Case {
        const char* name;
        std::function<void(api::RoomInfo&)> change;
        std::vector<std::string> lines;
        Activity activity;
    };
    const std::vector<Case> cases = {
        {"offline joiner is quiet",
         [](api::RoomInfo& r) {
             // Eve is added but offline, so nothing is announced; the check on the stored room at
             // the end of the loop shows that she is recorded all the same.
             r.members.push_back(member(5, "eve"));
             r.members.back().online = false;
         },
         {},
         Activity::None},
        {"online joiner",
         [](api::RoomInfo& r) { r.members.push_back(member(5, "eve")); },
         {"eve joined"},
         Activity::Low},
        {"offline, verified, admin",
         [](api::RoomInfo& r) {
             // Three changes in one update. The lines follow the member order, ann before bob, and
             // for bob the verification comes before the admin right.
             r.members[1].online = false;
             r.members[2].verified = true;
             r.members[2].admin = true;
         },
         {"ann went offline", "bob is now verified", "bob is now an admin"},
         Activity::Low},
        {"owner change without admin lines",
         [](api::RoomInfo& r) {
             // The owner change arrives together with flipped admin flags for both ann and bob.
             // One owner line covers it all, so neither flag may add a line of its own.
             r.owner = key_of(2);
             r.members[1].admin = true;  // the old owner
             r.members[2].admin = false;
         },
         {"bob is now the room owner"},
         Activity::Low},
        {"owner not among the members",
         [](api::RoomInfo& r) { r.owner = key_of(9); },
         {},
         Activity::None},
        {"the user becomes owner",
         [](api::RoomInfo& r) { r.owner = key_of(0); },
         {"You are now the room owner."},
         Activity::Low},
        {"the user loses admin",
         [](api::RoomInfo& r) { r.members[0].admin = false; },
         {"You are no longer a room admin."},
         Activity::Medium},
        {"banned, not left",
         [](api::RoomInfo& r) {
             // Bob vanishes from the members and appears in the ban list in the same update. That
             // must read as a ban alone, without a "left" line, and it marks the window High where
             // a plain leave marks it Low.
             r.members.erase(r.members.begin() + 2);
             r.banned.push_back({key_of(2), "bob", "t2", true});
         },
         {"bob#t2 was banned from the room"},
         Activity::High},
        {"left and topic",
         [](api::RoomInfo& r) {
             // The same removal without a ban entry, so here it counts as leaving. The topic line
             // follows the member line.
             r.members.erase(r.members.begin() + 2);
             r.topic = "new topic";
         },
         {"bob left the room", "Topic: new topic"},
         Activity::Low},
        {"unbanned",
         [](api::RoomInfo& r) { r.banned.clear(); },
         {"old was unbanned"},
         Activity::Low},
        {"namesakes with tags",
         [](api::RoomInfo& r) { r.members.push_back(member(6, "ANN")); },
         {"ANN#t6 joined"},
         Activity::Low},
    };
    // Each row starts from the same base room in a new harness. In the last row "ANN" joins beside
    // "ann": the two nicks match when case is ignored, so the joiner is shown with a tag.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        h->handle_event(identity());
        auto base = room_info(1, "r", {member(1, "ann"), member(2, "bob")}, 1);
        // Gives the row where the user loses admin something to take away. The ban added next
        // serves the "unbanned" row in the same way.
        base.members[0].admin = true;
        base.banned.push_back({key_of(8), "old", "", false});
        h->handle_event(Ev::RoomJoined{base});
        const std::size_t w = 1;
        // Taken after the join, whose own lines must not count towards the diff.
        const std::size_t before = h.texts(w).size();
        // The join may have marked the window already. Without this reset, the rows that expect no
        // activity could not tell a quiet update from a noisy one.
        h->buffers[w].activity = Activity::None;
        auto next = base;
        c.change(next);
        h->handle_event(Ev::RoomUpdated{next});
        const auto t = h.texts(w);
        // Compares everything added since the join as one list, so surplus lines and a wrong order
        // fail too.
        EXPECT_EQ(std::vector<std::string>(t.begin() + static_cast<long>(before), t.end()),
                  c.lines);
        EXPECT_EQ(h->buffers[w].activity, c.activity);
        // The update is stored in cleaned form whether or not it wrote a line.
        EXPECT_EQ(h->rooms.at(room_of(1)), app::clean_room(next));
    }
}

TEST(RoomUpdated, RenamesAndJoinsUnknownRooms) {
    AppHarness h;
    h->handle_event(identity());
    // No RoomJoined came before this, so the update itself has to open the window and write the
    // usual join lines.
    h->handle_event(Ev::RoomUpdated{room_info(1, "r", {member(1, "ann")})});
    ASSERT_EQ(h->buffers.size(), 3u) << "an update without a window joins";
    EXPECT_EQ(h.texts(1).front(), "You joined #r");
    auto renamed = room_info(1, "renamed", {member(1, "ann")});
    h->handle_event(Ev::RoomUpdated{renamed});
    EXPECT_EQ(h->buffers[1].name, "#renamed");
    // The two lines are those of the first update, the join and the list of people.
    EXPECT_EQ(h.texts(1).size(), 2u) << "a rename shows in the name only";
}

TEST(RoomLeft, ForgetsTheRoomAndMovesTheView) {
    AppHarness h;
    h->handle_event(identity());
    h.events({Ev::RoomJoined{room_info(1, "a", {member(1, "ann")})},
              Ev::RoomJoined{room_info(2, "b", {member(2, "bob")})}});
    // The view sits on the window about to go, so that the leave has to move it.
    h->switch_to(2);
    // One request per room, with ids crossed against room numbers: request 1 belongs to room 2 and
    // goes with it, request 2 belongs to room 1 and must survive.
    h->join_requests[1] = {room_of(2), "x", "fp", h.clock.now()};
    h->join_requests[2] = {room_of(1), "y", "fp", h.clock.now()};
    api::OfferInfo o1{
        .id = {1}, .room = room_of(1), .from = key_of(1), .from_nick = "ann", .name = "f1"};
    api::OfferInfo o2{
        .id = {2}, .room = room_of(2), .from = key_of(2), .from_nick = "bob", .name = "f2"};
    h.events({Ev::Offer{o1}, Ev::Offer{o2}});
    // Besides the two received offers, the user's own offer in room 2 has to be forgotten with the
    // room.
    h->offers.own(api::OfferId{3}, room_of(2));

    h->handle_event(Ev::RoomLeft{room_of(2)});
    EXPECT_EQ(h->current, 1u) << "the window before it";
    EXPECT_EQ(h->buffers.size(), 3u);
    EXPECT_FALSE(h->rooms.contains(room_of(2)));
    EXPECT_EQ(h->join_requests.size(), 1u);
    ASSERT_EQ(h->offers.packs().size(), 1u);
    EXPECT_EQ(h->offers.packs()[0].offer.room, room_of(1)) << "other rooms' offers stay";
    EXPECT_TRUE(h->offers.own_rooms().empty());
    // The record of seen offer ids is cleaned by room as well: offer 2 went with room 2, while
    // offer 1 is still known.
    EXPECT_FALSE(h->offers.seen(api::OfferId{2}));
    EXPECT_TRUE(h->offers.seen(api::OfferId{1}));
    EXPECT_EQ(h.last_text(0), "You left #b.");

    const auto status = h.texts(0).size();
    h->handle_event(Ev::RoomLeft{room_of(7)});
    EXPECT_EQ(h.texts(0).size(), status) << "an unknown room writes nothing";
}

TEST(RoomLeft, ThePreviousWindowIsNeverTheRemovedOne) {
    AppHarness h;
    h->handle_event(identity());
    h.events({Ev::RoomJoined{room_info(1, "a", {})}, Ev::RoomJoined{room_info(2, "b", {})}});
    h->switch_to(2);
    // Leaving window 2 for the transfers window makes 2 the previous window, the very one removed
    // next.
    h->switch_to(h->transfers_index());
    ASSERT_EQ(h->prev_window, 2u);
    h->handle_event(Ev::RoomLeft{room_of(2)});
    // Once #b is gone, index 2 belongs to the transfers window. A previous window left at 2 would
    // point there, so it moves back to #a.
    EXPECT_EQ(h->prev_window, 1u);
    // Output that needs a chat window goes through this call. From the transfers window it follows
    // prev_window, so it must land on #a.
    h->ensure_chat_buffer_for_output();
    EXPECT_EQ(h->current, 1u);
}

// ---- chat, join requests, invites, key changes ----

TEST(Chat, LinesMentionsAndTopics) {
    AppHarness h;
    h->handle_event(identity("Me"));
    // Two nicks that differ only in case, which is why bob's lines below carry a tag.
    h->handle_event(Ev::RoomJoined{room_info(1, "r", {member(1, "bob"), member(2, "BOB")})});
    h.take_actions();
    // Every event carries the same nick and tag, "nick" and "tg". For a member of the room the
    // line uses the name from the member list instead, giving "bob#t1"; for key 9, which is not a
    // member, the event's own "nick#tg" is shown.
    auto chat = [&](std::uint8_t from, std::string text,
                    api::ChatKind kind = api::ChatKind::Message) {
        h.clock.advance(5s);
        h->handle_event(Ev::Chat{room_of(1), key_of(from), "nick", "tg", std::move(text), kind, 0});
    };
    chat(1, "hello there");
    const auto* line = h->buffers[1].lines.back().kind.as<app::LineKind::Chat>();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->nick, "bob#t1");
    EXPECT_EQ(line->color, 1u);
    EXPECT_FALSE(line->mention);
    EXPECT_EQ(h->buffers[1].activity, Activity::Medium);
    EXPECT_EQ(h.bells(), 0u) << "mentions-only bell";

    // The user's nick is "Me", so this also checks that a mention is found whatever the case. It
    // raises the activity from Medium to High and rings the bell.
    chat(2, "hey ME, look");
    line = h->buffers[1].lines.back().kind.as<app::LineKind::Chat>();
    EXPECT_TRUE(line->mention);
    EXPECT_EQ(h->buffers[1].activity, Activity::High);
    EXPECT_EQ(h.bells(), 1u);

    chat(9, "a stranger", api::ChatKind::Action);
    const auto* act = h->buffers[1].lines.back().kind.as<app::LineKind::Action>();
    ASSERT_TRUE(act);
    EXPECT_EQ(act->nick, "nick#tg");
    EXPECT_EQ(act->color, 0u);

    const auto n = h.texts(1).size();
    chat(0, "my own echo");
    EXPECT_EQ(h.texts(1).size(), n + 1) << "own lines are drawn from the node's echo alone";
    const auto* own = h->buffers[1].lines.back().kind.as<app::LineKind::Chat>();
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->own);
    EXPECT_FALSE(own->mention) << "the user's own line never calls for them";
    EXPECT_EQ(own->text, "my own echo");
    // A topic message is written as a sentence and also updates the stored room, without a
    // RoomUpdated event.
    chat(0, "new topic", api::ChatKind::Topic);
    EXPECT_EQ(h.last_text(1), "me changed the topic to: new topic");
    EXPECT_EQ(h->rooms.at(room_of(1)).topic, "new topic");

    // Counts every window, since a message for room 5 could stray into window 0 as easily as into
    // room 1.
    const std::size_t all = total_lines(h);
    h->handle_event(Ev::Chat{room_of(5), key_of(1), "x", "", "lost", api::ChatKind::Message, 0});
    EXPECT_EQ(total_lines(h), all) << "chat for a room without a window is dropped";
}

TEST(JoinRequests, LinesFlashAndClosing) {
    AppHarness h;
    h->handle_event(identity());
    h->handle_event(Ev::RoomJoined{room_info(1, "r", {})});
    h.take_actions();
    h->handle_event(Ev::JoinRequest{7, room_of(1), "carol", "fp-carol", key_of(3)});
    const auto t = h.texts(1);
    // Counted from the end, because the lines of the join come first in this window.
    EXPECT_EQ(t[t.size() - 3], "carol wants to join this room.");
    EXPECT_EQ(t[t.size() - 2], "  Their fingerprint: fp-carol");
    EXPECT_EQ(t[t.size() - 1],
              "  Check it with them first. Let them in: /accept-join 7   Turn away: /deny-join 7");
    EXPECT_EQ(notice_at(h, 1, 2)->level, NoticeLevel::Accent);
    // Window numbers shown to the user start at 1, so index 1 reads as window 2.
    EXPECT_EQ(h->flash, "carol wants to join - see window 2");
    EXPECT_EQ(h.bells(), 1u);

    h->switch_to(1);
    h->flash.reset();
    // Request id 7 again, from another person. The later one replaces the first, and the closing
    // below names dave.
    h->handle_event(Ev::JoinRequest{7, room_of(1), "dave", "fp-dave", key_of(4)});
    EXPECT_FALSE(h->flash) << "the room window is current";
    EXPECT_EQ(h->join_requests.size(), 1u);
    EXPECT_EQ(h->join_requests.at(7).nick, "dave") << "the same id keeps the newer";

    h->handle_event(Ev::JoinRequestClosed{7, room_of(1)});
    EXPECT_EQ(h.last_text(1), "Join request #7 from dave expired (unanswered after 2 minutes).");
    const auto n = h.texts(1).size();
    // The first closing removed the request, so a repeat finds nothing to report.
    h->handle_event(Ev::JoinRequestClosed{7, room_of(1)});
    EXPECT_EQ(h.texts(1).size(), n) << "no longer held: nothing";
}

TEST(Invite, LinesCopyAndSwitch) {
    AppHarness h;
    h->handle_event(identity());
    h->handle_event(Ev::RoomJoined{room_info(1, "r", {})});
    // The harness's wall clock has to stand at this value, as an expiry 3600 seconds later must
    // read exactly "1 h".
    const std::uint64_t now = 1'700'000'000;
    h->handle_event(Ev::InviteReady{"pt1:abcdef", room_of(1), now + 3600});
    const auto t = h.texts(1);
    // An invite writes three lines: this one, the bare code on a line of its own, and the advice
    // on how to send it.
    EXPECT_EQ(t[t.size() - 3], "Invite ready. It works once and expires in 1 h.");
    EXPECT_EQ(t[t.size() - 2], "pt1:abcdef");
    EXPECT_EQ(h->copy.last_invite, "pt1:abcdef");
    EXPECT_EQ(h.system_clip->copied, (std::vector<std::string>{"pt1:abcdef"}));
    EXPECT_EQ(h->flash,
              "Invite copied - paste it to your friend. Anyone with this code can ask to join; you "
              "still approve each person.");
    EXPECT_EQ(h->current, 1u) << "the view follows the invite";

    // Expired five seconds ago. The remaining time stops at 0 s; subtracting the unsigned times
    // directly would wrap to a huge number.
    h->handle_event(Ev::InviteReady{"pt1:old", room_of(1), now - 5});
    EXPECT_EQ(h.texts(1)[h.texts(1).size() - 3], "Invite ready. It works once and expires in 0 s.");

    h->copy.autocopy_invite = false;
    h->flash.reset();
    h->handle_event(Ev::InviteReady{"pt1:quiet", room_of(1), now + 60});
    // The two copies are from the earlier invites. With autocopy off, the third adds neither a
    // copy nor a flash, though it came with a valid expiry.
    EXPECT_EQ(h.system_clip->copied.size(), 2u);
    EXPECT_FALSE(h->flash);

    // This harness has no room 1, so besides the other wording of the flash it shows where the
    // invite lines go without a room window.
    AppHarness over_ssh({.osc52_first = true});
    over_ssh->handle_event(Ev::InviteReady{"pt1:x", room_of(1), now});
    EXPECT_EQ(over_ssh->flash,
              "Invite copied via the terminal (OSC 52) - if nothing pastes, it is "
              "blocked. You approve each person who joins.");
    EXPECT_EQ(over_ssh.last_text(0),
              "Send that whole line to your friend. They paste it into "
              "Plumtrove (or /join it).")
        << "no room window: window 0";

    AppHarness failing;
    failing.system_clip->set_error = "no display";
    // Both clipboards are fakes that share the failing state, so there is no working one to fall
    // back to.
    failing->clip = clip::ClipManager(std::make_unique<FakeClipboard>(failing.system_clip),
                                      std::make_unique<FakeClipboard>(failing.system_clip));
    failing->handle_event(Ev::InviteReady{"pt1:y", room_of(1), now});
    EXPECT_EQ(failing->flash,
              "Could not copy the invite automatically. Use /copy ticket, or select "
              "the line above.");
    // The invite is remembered although copying failed; otherwise the /copy ticket that the flash
    // suggests would have nothing to copy.
    EXPECT_EQ(failing->copy.last_invite, "pt1:y");
}

TEST(KeyChanged, WarnsInEveryRoomOfThePeer) {
    AppHarness h;
    h->handle_event(identity());
    // Eve is in the first two rooms but not in the third, which must stay without the warning.
    h.events({Ev::RoomJoined{room_info(1, "a", {member(5, "eve")})},
              Ev::RoomJoined{room_info(2, "b", {member(5, "eve")})},
              Ev::RoomJoined{room_info(3, "c", {})}});
    h.take_actions();
    const auto status = h.texts(0).size();
    h->handle_event(Ev::KeyChanged{key_of(5), "eve"});
    const std::string warning =
        "eve's security key changed since last time. This could be a new device or someone "
        "pretending to be eve. Their file offers are blocked until you check with /verify eve.";
    EXPECT_EQ(h.last_text(1), warning);
    EXPECT_EQ(h.last_text(2), warning);
    EXPECT_NE(h.last_text(3), warning);
    EXPECT_EQ(notice_at(h, 1)->level, NoticeLevel::Alert);
    EXPECT_EQ(h.texts(0).size(), status + 1) << "window 0 is current: there too";
    EXPECT_EQ(h->flash, "SECURITY: eve's key changed");
    // One bell for the whole event, although the warning went into three windows.
    EXPECT_EQ(h.bells(), 1u);

    // The view moves to a room without eve, so window 0 is no longer current and loses its reason
    // for a copy.
    h->switch_to(3);
    const auto status2 = h.texts(0).size();
    h.clock.advance(5s);
    h->handle_event(Ev::KeyChanged{key_of(5), "eve"});
    EXPECT_EQ(h.texts(0).size(), status2) << "a room window got it";
    // Key 6 is in none of the rooms. Window 0 then takes the warning although it is not current,
    // so that it is not lost.
    h->handle_event(Ev::KeyChanged{key_of(6), "zed"});
    EXPECT_EQ(h.texts(0).size(), status2 + 1) << "no room of the peer: window 0";
}

}  // namespace
}  // namespace plumtrove::test
