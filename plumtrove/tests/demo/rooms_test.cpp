/*
 * Checks how the demo answers commands about rooms, chat, moderation, invites, join requests and
 * people. Two tables run through check, which replays the preparing commands on a new World, sends
 * the one under test and compares event types and the closing notice. The later tests keep one
 * World over several commands and look at the room data itself, in events or through rooms(). They
 * rely on the starting state: sam is the user, photos belongs to alice and music to sam.
 */
#include <gtest/gtest.h>

#include "demo_fixture.hpp"
#include "ids.hpp"

namespace plumtrove::demo {
namespace {

using namespace test;
using E = api::Event;
using C = api::Command;

// sam can kick and ban in photos without owning it, while music is sam's own. Running a command in
// both shows which answers depend on ownership.
const api::RoomId kPhotos = room_id(0x0A);
const api::RoomId kMusic = room_id(0x0B);

// One command on a fresh world after `before`: the kinds of its events and
// the notice it ends with (empty text: no notice expected).
struct Case {
    const char* what;
    // Events from these commands are thrown away, so a step that goes wrong here shows up only in
    // the result of cmd.
    std::vector<api::Command> before;
    api::Command cmd;
    // Event type names in order, separated by spaces. An empty string means that the command must
    // cause no event.
    const char* kinds;
    // The fields from here on have defaults, so a row for a quiet command can end after kinds. A
    // room left at nullopt is checked too: the notice must then name no room.
    std::string notice = "";
    std::uint8_t level = 0;
    std::optional<api::RoomId> room = std::nullopt;
};

void check(const Case& c) {
    World w;
    for (const auto& b : c.before)
        w.send(b);
    const auto ev = w.send(c.cmd);
    EXPECT_EQ(kinds(ev), c.kinds) << c.what << "\n" << dump(ev);
    const auto n = w.last_notice(ev);
    // Has to return here, because the checks further down dereference n, which is empty when no
    // notice came.
    if (c.notice.empty()) {
        EXPECT_FALSE(n) << c.what;
        return;
    }
    // ASSERT leaves check but not the calling test, so the loop there goes on with the next case.
    ASSERT_TRUE(n) << c.what;
    EXPECT_EQ(n->text, c.notice) << c.what;
    EXPECT_EQ(n->level, c.level) << c.what;
    EXPECT_EQ(n->room, c.room) << c.what;
}

TEST(DemoRooms, ModerationAnswers) {
    // nobody is the key of a person who is in neither room at the start.
    const auto alice = key(person::alice), bob = key(person::bob), carol = key(person::carol),
               sam = key(person::sam), dave = key(person::dave), nobody = key(person::newcomer);
    // The owner rule comes before the one for oneself: sam kicking sam gets the owner notice in
    // music but silence in photos. In this table level 2 marks refusals, 0 a kick, and 3 the other
    // changes.
    const Case cases[] = {
        {"kick the owner",
         {},
         C::RemoveMember{kPhotos, alice},
         "Notice",
         "the room owner can never be kicked",
         2,
         kPhotos},
        {"kick a member",
         {},
         C::RemoveMember{kPhotos, carol},
         "RoomUpdated Notice",
         "Removed carol from the room (demo).",
         0,
         kPhotos},
        {"kick oneself in someone else's room", {}, C::RemoveMember{kPhotos, sam}, ""},
        {"kick oneself in an own room",
         {},
         C::RemoveMember{kMusic, sam},
         "Notice",
         "the room owner can never be kicked",
         2,
         kMusic},
        {"kick in a missing room", {}, C::RemoveMember{room_id(9), carol}, ""},
        {"ban the owner",
         {},
         C::BanMember{kMusic, sam},
         "Notice",
         "the room owner can never be banned",
         2,
         kMusic},
        {"ban oneself", {}, C::BanMember{kPhotos, sam}, ""},
        {"ban a member",
         {},
         C::BanMember{kMusic, bob},
         "RoomUpdated Notice",
         "Banned bob from the room (demo).",
         3,
         kMusic},
        {"ban a stranger", {}, C::BanMember{kMusic, nobody}, ""},
        {"ban again in someone else's room",
         {C::BanMember{kPhotos, dave}},
         C::BanMember{kPhotos, dave},
         ""},
        {"ban again in an own room",
         {C::BanMember{kMusic, bob}},
         C::BanMember{kMusic, bob},
         "RoomUpdated Notice",
         "Upgraded bob's ban to an owner ban (demo).",
         3,
         kMusic},
        {"unban",
         {C::BanMember{kMusic, bob}},
         C::UnbanMember{kMusic, bob},
         "RoomUpdated Notice",
         "Unbanned bob (demo).",
         3,
         kMusic},
        {"unban who is not banned", {}, C::UnbanMember{kMusic, bob}, ""},
        {"appoint in someone else's room",
         {},
         C::SetAdmin{kPhotos, carol, true},
         "Notice",
         "only the room owner can appoint or remove admins",
         2,
         kPhotos},
        {"appoint",
         {},
         C::SetAdmin{kMusic, bob, true},
         "RoomUpdated Notice",
         "bob is now an admin (demo).",
         3,
         kMusic},
        {"dismiss",
         {},
         C::SetAdmin{kMusic, bob, false},
         "RoomUpdated Notice",
         "bob is no longer an admin (demo).",
         3,
         kMusic},
        {"appoint the owner", {}, C::SetAdmin{kMusic, sam, true}, ""},
        {"transfer someone else's room",
         {},
         C::TransferOwner{kPhotos, bob},
         "Notice",
         "only the current room owner can transfer ownership",
         2,
         kPhotos},
        {"transfer to a non-admin",
         {},
         C::TransferOwner{kMusic, bob},
         "Notice",
         "ownership can only be transferred to a current admin",
         2,
         kMusic},
        {"transfer to an admin",
         {C::SetAdmin{kMusic, bob, true}},
         C::TransferOwner{kMusic, bob},
         "RoomUpdated Notice",
         "Transferred ownership to bob. You are now an admin (demo).",
         3,
         kMusic},
    };
    // Repeated actions are not all alike: a second ban is silent in photos, but in music it is
    // reported as an upgrade to an owner ban. Dismissing bob gets the full answer although bob was
    // no admin.
    for (const auto& c : cases)
        check(c);
}

TEST(DemoRooms, RoomsChatAndPeople) {
    // The length of an invite includes its prefix: pt1:abc has 7 bytes and is refused, pt1:abcd
    // has 8 and passes. The prefix is case-sensitive.
    const Case cases[] = {
        {"create", {}, C::CreateRoom{"x"}, "RoomJoined"},
        {"invite too short",
         {},
         C::JoinWithInvite{"pt1:abc"},
         "Notice",
         "That code doesn't work. It may have expired or been mistyped. Ask your friend for a new "
         "one.",
         2},
        {"invite prefix only",
         {},
         C::JoinWithInvite{"pt1:"},
         "Notice",
         "That code doesn't work. It may have expired or been mistyped. Ask your friend for a new "
         "one.",
         2},
        {"invite in capitals",
         {},
         C::JoinWithInvite{"PT1:abcd"},
         "Notice",
         "That code doesn't work. It may have expired or been mistyped. Ask your friend for a new "
         "one.",
         2},
        {"invite of eight bytes", {}, C::JoinWithInvite{"pt1:abcd"}, "RoomJoined"},
        {"leave a missing room", {}, C::LeaveRoom{room_id(9)}, "RoomLeft"},
        {"say", {}, C::Say{kPhotos, "hi"}, "Chat"},
        {"action", {}, C::Action{kPhotos, "waves"}, "Chat"},
        {"topic", {}, C::SetTopic{kPhotos, "new"}, "RoomUpdated"},
        {"topic in a missing room", {}, C::SetTopic{room_id(9), "new"}, ""},
        {"accept",
         {},
         C::AnswerJoin{7, true},
         "RoomUpdated Notice",
         "Request accepted (demo).",
         0,
         kMusic},
        {"accept twice",
         {C::AnswerJoin{1, true}},
         C::AnswerJoin{1, true},
         "Notice",
         "Request accepted (demo).",
         0,
         kMusic},
        {"accept without music",
         {C::LeaveRoom{kMusic}},
         C::AnswerJoin{1, true},
         "Notice",
         "Request accepted (demo).",
         0,
         kMusic},
        {"decline", {}, C::AnswerJoin{1, false}, "Notice", "Request declined (demo).", 0, kMusic},
        {"verify", {}, C::MarkVerified{key(person::carol)}, "RoomUpdated RoomUpdated"},
        {"whois a stranger", {}, C::Whois{key(person::newcomer)}, ""},
        {"nick",
         {},
         C::SetNick{"zed"},
         "RoomUpdated RoomUpdated Notice",
         "You are now known as zed (demo)."},
        {"download folder",
         {},
         C::SetDownloadDir{"/x/y"},
         "Notice",
         "Downloads will be saved to /x/y (demo)."},
    };
    // Accepting a request changes the room once: a second time, or with music left, the notice
    // still comes but no RoomUpdated. Leaving an unknown room is still confirmed, while setting a
    // topic there is silent. A new nickname updates both rooms, hence two RoomUpdated events.
    for (const auto& c : cases)
        check(c);
}

TEST(DemoRooms, NewRoomsAndTheirIds) {
    World w;
    const auto made = only<E::RoomJoined>(w.send(C::CreateRoom{"  odd name "})).at(0).info;
    // Created and joined rooms draw ids from one counter, so the room joined next gets 102.
    EXPECT_EQ(made.id, room_id(101));
    // The name is kept as typed, outer spaces included.
    EXPECT_EQ(made.name, "  odd name ");
    EXPECT_EQ(made.owner, key(person::sam));
    ASSERT_EQ(made.members.size(), 1u);
    EXPECT_TRUE(made.members[0].owner && made.members[0].me && made.members[0].verified);
    EXPECT_FALSE(made.members[0].admin);

    const auto joined = only<E::RoomJoined>(w.send(C::JoinWithInvite{"pt1:whatever"})).at(0).info;
    EXPECT_EQ(joined.id, room_id(102));
    EXPECT_EQ(joined.name, "joined-room");
    EXPECT_EQ(joined.topic, "You joined with an invite");
    EXPECT_EQ(joined.owner, key(person::alice));
    ASSERT_EQ(joined.members.size(), 2u);
    // The user's own entry comes first in a joined room as well, so the owner is at index 1 here.
    EXPECT_FALSE(joined.members[0].owner);
    EXPECT_FALSE(joined.members[1].verified);
    EXPECT_TRUE(joined.members[1].owner);

    // Leaving removes every room with the id.
    w.send(C::LeaveRoom{room_id(101)});
    // Two rooms from the start plus two new ones, less the one just left.
    EXPECT_EQ(w.demo->rooms().size(), 3u);
}

TEST(DemoRooms, InvitesShareOneCodeAndAreNotClamped) {
    World w;
    const auto a = only<E::InviteReady>(w.send(C::CreateInvite{kMusic, 3600})).at(0);
    const auto b = only<E::InviteReady>(w.send(C::CreateInvite{room_id(77), 0})).at(0);
    EXPECT_EQ(a.code.size(), 168u);
    EXPECT_TRUE(a.code.starts_with("pt1:DEMOabcdefghijklmnopqrstuvwxyz234567abc"));
    // Room 77 does not exist, yet it gets the same code as music: the room is neither looked up
    // nor part of the code.
    EXPECT_EQ(a.code, b.code);
    // kNowMs is in milliseconds and the expiry in seconds, hence the division. A lifetime of 0
    // expires at the current second, with no minimum applied.
    EXPECT_EQ(a.expires_unix, kNowMs / 1000 + 3600);
    EXPECT_EQ(b.expires_unix, kNowMs / 1000);
    EXPECT_EQ(b.room, room_id(77));
    const auto far = only<E::InviteReady>(w.send(C::CreateInvite{kMusic, ~0ull})).at(0);
    // The sum stops at the largest value. Plain unsigned addition would wrap round to one second
    // before now.
    EXPECT_EQ(far.expires_unix, ~0ull);
}

TEST(DemoRooms, ModerationChangesTheRoom) {
    World w;
    w.send(C::BanMember{kPhotos, key(person::dave)});
    const auto& photos = w.demo->rooms()[0];
    ASSERT_EQ(photos.banned.size(), 1u);
    EXPECT_EQ(photos.banned[0].nick, "dave");
    // sam does not own photos, so the ban is not marked as an owner's. It also takes dave off the
    // member list, from 8 to 7.
    EXPECT_FALSE(photos.banned[0].by_owner);
    EXPECT_EQ(photos.members.size(), 7u);

    w.send(C::SetAdmin{kMusic, key(person::bob), true});
    // bob has to be an admin first, or the transfer is refused. Afterwards neither of them holds
    // both flags: sam drops from owner to admin, and bob gives up admin for owner.
    const auto moved = w.send(C::TransferOwner{kMusic, key(person::bob)});
    const auto music = only<E::RoomUpdated>(moved).at(0).info;
    EXPECT_EQ(music.owner, key(person::bob));
    EXPECT_TRUE(music.members[0].admin && !music.members[0].owner);
    EXPECT_TRUE(music.members[1].owner && !music.members[1].admin);

    // sam is just an admin of music by now and can still let people in.
    const auto accepted = w.send(C::AnswerJoin{1, true});
    const auto with_newcomer = only<E::RoomUpdated>(accepted).at(0).info;
    EXPECT_EQ(with_newcomer.members.back().nick, "newcomer");
    EXPECT_TRUE(with_newcomer.members.back().online);
    EXPECT_FALSE(with_newcomer.members.back().verified);
    w.send(C::AnswerJoin{1, true});
    // The second accept adds no copy: four members and the newcomer make five.
    EXPECT_EQ(w.demo->rooms()[1].members.size(), 5u);
}

TEST(DemoRooms, PeopleAnswers) {
    World w;
    const auto details = only<E::PeerDetails>(w.send(C::Whois{key(person::bob)})).at(0);
    // Rooms are listed by name in the order the demo holds them, photos before music.
    EXPECT_EQ(details,
              (E::PeerDetails{.peer = key(person::bob),
                              .nick = "bob",
                              .fingerprint = pt_proto::ids::fingerprint_string(key(person::bob)),
                              .rooms = {"photos", "music"},
                              .verified = true,
                              .path = api::kPathDirect}));
    EXPECT_EQ(only<E::PeerDetails>(w.send(C::Whois{key(person::carol)})).at(0).path,
              api::kPathRelay);

    const auto verified = w.send(C::MarkVerified{key(person::bob2)});
    // The mark goes by key, so it lands on bob2 at index 7 and not on the other bob.
    EXPECT_TRUE(only<E::RoomUpdated>(verified).at(0).info.members[7].verified);

    const auto renamed = only<E::RoomUpdated>(w.send(C::SetNick{"\x1b[1mzed"}));
    // The escape sequence in the new nickname is stored as it is, and in both rooms.
    EXPECT_EQ(renamed.at(0).info.members[0].nick, "\x1b[1mzed");
    EXPECT_EQ(renamed.at(1).info.members[0].nick, "\x1b[1mzed");
    EXPECT_EQ(renamed.at(1).info.members[1].nick, "bob");
}

TEST(DemoRooms, SayGetsBobsAnswerFourTicksLater) {
    World w;
    // Two ticks pass before the message, so the delay is seen to count from the sending and not
    // from the start of the world: sent at tick 2, answered at tick 6.
    w.tick(2);
    // The room is not looked up, now or when the line comes.
    w.send(C::Say{room_id(99), "anyone?"});
    // An answer that came too early would fail here; one that came too late would make at(0) throw
    // below.
    EXPECT_TRUE(only<E::Chat>(w.tick(3)).empty());
    const auto line = only<E::Chat>(w.tick()).at(0);
    EXPECT_EQ(line.room, room_id(99));
    EXPECT_EQ(line.from, key(person::bob));
    EXPECT_EQ(line.nick, "bob");
    EXPECT_EQ(line.text, "ha, nice one");
    EXPECT_EQ(line.kind, api::ChatKind::Message);
}

}  // namespace
}  // namespace plumtrove::demo
