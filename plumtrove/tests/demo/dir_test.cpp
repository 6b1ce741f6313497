/*
 * Checks how the demo answers the directory commands: setting a server, publishing, listing,
 * joining by name and forgetting a name. A table covers single answers, with a new world for each
 * case, while the later tests send several commands to one world and look inside the events. Those
 * later tests depend on their order, because published names and the counter for new room ids
 * carry over from one command to the next.
 */
#include <gtest/gtest.h>

#include "demo_fixture.hpp"
#include "ids.hpp"

namespace plumtrove::demo {
namespace {

using namespace test;
using E = api::Event;
using C = api::Command;

// The two rooms differ in ownership: the local user may publish kMusic, but is refused for kPhotos
// as not being its owner.
const api::RoomId kPhotos = room_id(0x0A);
const api::RoomId kMusic = room_id(0x0B);
// Publishing, joining by plain name and listing all refuse with this same text once the server is
// removed.
const std::string kNoServer =
    "no directory server is set. Ask whoever runs one for its code, then: /server pts1:...";
// Expected for a listed demo name, for the unlisted secret-garden, and for a name held by another
// of the user's own rooms, so being hidden doesn't make a name free.
const std::string kTaken = "that name is already taken on this server - pick another";

// Keeps the order of the reply, so comparing the result checks the ranking as well as the
// contents.
std::vector<std::string> names(const E::DirRooms& r) {
    std::vector<std::string> out;
    for (const auto& e : r.rooms)
        out.push_back(e.name);
    return out;
}

// One command with its expected answer; before brings a new world into the needed state and its
// events are dropped.
struct Case {
    const char* what;
    std::vector<api::Command> before;
    api::Command cmd;
    const char* kinds;
    std::string notice;  // the last notice
    // In this table 0 goes with commands that succeed and 2 with those that are refused.
    std::uint8_t level;
};

TEST(DemoDir, Answers) {
    // The text for a listed room. It repeats the name twice, so the case that publishes MY-music
    // spells out its own copy.
    const std::string published_music =
        "Published as \"my-music\" and listed. Friends can now type /join my-music (you must "
        "approve them). It stays for 30 days and is renewed while you are online.";
    // Some cases sit on a boundary. Whitespace in a server code is dropped and the prefix may be
    // in capitals: " PTS1:ab cde" becomes ten characters and passes, while "pts1:abcd" has nine
    // and fails. The room count goes from 13 to 14 after a publish, even an unlisted one. Names
    // compare without regard to case, so MY-music updates my-music instead of clashing with it. A
    // name followed by @ and a code can be joined with no server set.
    const Case cases[] = {
        {"forget the server",
         {},
         C::SetServer{std::nullopt},
         "DirStatus Notice",
         "Directory server removed. Invite codes keep working as before.",
         0},
        {"ten characters in capitals",
         {},
         C::SetServer{" PTS1:ab cde\t"},
         "DirStatus Notice",
         "Directory server " + pt_proto::ids::peer_tag(key(person::dir_server2)) +
             " is ready (13 rooms). (demo)",
         0},
        {"nine characters",
         {},
         C::SetServer{"pts1:abcd"},
         "Notice",
         "that is not a server code: invalid input: server code is not valid",
         2},
        {"ready with one published",
         {C::PublishRoom{kMusic, "my-music", false}},
         C::SetServer{"pts1:abcdefgh"},
         "DirStatus Notice",
         "Directory server " + pt_proto::ids::peer_tag(key(person::dir_server2)) +
             " is ready (14 rooms). (demo)",
         0},
        {"publish without a server",
         {C::SetServer{std::nullopt}},
         C::PublishRoom{kMusic, "my-music", true},
         "Notice",
         kNoServer,
         2},
        {"join without a server",
         {C::SetServer{std::nullopt}},
         C::JoinByName{"family"},
         "Notice",
         kNoServer,
         2},
        {"list without a server",
         {C::SetServer{std::nullopt}},
         C::ListRooms{""},
         "Notice",
         kNoServer,
         2},
        {"join with a code after @",
         {C::SetServer{std::nullopt}},
         C::JoinByName{" family @ x "},
         "Notice Notice Notice RoomJoined",
         "Found it. Asking the owner to let you in... (demo: they say yes at once)",
         0},
        {"publish a bad name",
         {},
         C::PublishRoom{kMusic, "ab", true},
         "Notice",
         "invalid input: room name must be 3 to 32 characters",
         2},
        {"publish a room not owned",
         {},
         C::PublishRoom{kPhotos, "my-photos", true},
         "Notice",
         "only the room owner can publish it",
         2},
        {"publish a fake room's name",
         {},
         C::PublishRoom{kMusic, "Family", true},
         "Notice",
         kTaken,
         2},
        {"publish the unlisted name",
         {},
         C::PublishRoom{kMusic, "secret-garden", true},
         "Notice",
         kTaken,
         2},
        {"publish",
         {},
         C::PublishRoom{kMusic, "my-music", true},
         "DirStatus Notice",
         published_music,
         0},
        {"publish again, other flag",
         {C::PublishRoom{kMusic, "my-music", false}},
         C::PublishRoom{kMusic, "MY-music", true},
         "DirStatus Notice",
         "Published as \"MY-music\" and listed. Friends can now type /join MY-music (you must "
         "approve them). It stays for 30 days and is renewed while you are online.",
         0},
        {"publish under another name",
         {C::PublishRoom{kMusic, "my-music", false}},
         C::PublishRoom{kMusic, "other-name", true},
         "Notice",
         "this room is already published as \"my-music\". Use /unpublish first, then publish it "
         "under the new name.",
         2},
        {"another room, same name",
         {C::CreateRoom{"x"}, C::PublishRoom{kMusic, "my-music", false}},
         C::PublishRoom{room_id(101), "my-music", true},
         "Notice",
         kTaken,
         2},
        {"unpublish",
         {C::PublishRoom{kMusic, "my-music", false}},
         C::UnpublishRoom{kMusic},
         "DirStatus Notice",
         "\"my-music\" is no longer published; the name is free again.",
         0},
        {"unpublish what is not published",
         {},
         C::UnpublishRoom{kMusic},
         "Notice",
         "this room is not published",
         2},
        {"join the own name",
         {C::PublishRoom{kMusic, "my-music", false}},
         C::JoinByName{"My-Music"},
         "Notice",
         "that is your own room",
         2},
        {"join a bad name",
         {},
         C::JoinByName{"a b"},
         "Notice",
         "invalid input: room names cannot contain spaces",
         2},
        {"join an unknown name",
         {},
         C::JoinByName{"nothing-here"},
         "Notice Notice",
         "no room with that name on this server",
         2},
        {"forget a name",
         {},
         C::ForgetName{"family"},
         "Notice",
         "Forgot remembered owner for \"family\" (demo).",
         0},
    };
    for (const auto& c : cases) {
        World w;
        for (const auto& b : c.before)
            w.send(b);
        // send() drains the channel, so ev holds just the answer to this command and nothing from
        // the preparation.
        const auto ev = w.send(c.cmd);
        EXPECT_EQ(kinds(ev), c.kinds) << c.what << "\n" << dump(ev);
        const auto n = w.last_notice(ev);
        // Must stop the test here, because the lines below dereference the optional. It also means
        // that every case in the table has to end in at least one notice.
        ASSERT_TRUE(n) << c.what;
        EXPECT_EQ(n->text, c.notice) << c.what;
        EXPECT_EQ(n->level, c.level) << c.what;
    }
}

TEST(DemoDir, PublishedStateAndNoticeRooms) {
    World w;
    const auto ev = w.send(C::PublishRoom{kMusic, "my-music", true});
    // Compares the whole list, so an extra entry or a wrong listed flag fails too.
    EXPECT_EQ(
        only<E::DirStatus>(ev).at(0).published,
        (std::vector<api::PublishedInfo>{{.room = kMusic, .name = "my-music", .listed = true}}));
    // The notice carries the room it concerns, which lets it be shown in that room; the text alone
    // wouldn't reveal this.
    EXPECT_EQ(w.last_notice(ev)->room, kMusic);
    // The published list survives a change of server.
    const auto none = only<E::DirStatus>(w.send(C::SetServer{std::nullopt})).at(0);
    EXPECT_EQ(none.server, std::nullopt);
    EXPECT_EQ(none.published.size(), 1u);
    // Unpublishing works with no server set, and its notice still names the room.
    EXPECT_EQ(w.last_notice(w.send(C::UnpublishRoom{kMusic}))->room, kMusic);
}

TEST(DemoDir, Listing) {
    World w;
    // An empty prefix matches every listed room, but the reply stops at eight names and sets more.
    // film-night and fotografia, found further down by "f", are among those left out.
    const auto all = only<E::DirRooms>(w.send(C::ListRooms{""})).at(0);
    EXPECT_EQ(names(all), (std::vector<std::string>{"family", "book-club", "café-crème", "Μουσική",
                                                    "日本語の部屋", "\U0001F3B8guitar-tabs",
                                                    "board-games", "hiking"}));
    EXPECT_TRUE(all.more);
    EXPECT_EQ(all.rooms[6].label.size(), 36u);
    // The fingerprint must be derived from the owner key sent beside it, so the two can't drift
    // apart.
    EXPECT_EQ(all.rooms[0].owner_fingerprint,
              pt_proto::ids::fingerprint_string(all.rooms[0].owner));
    for (const auto& r : all.rooms) {
        // The owners of the demo rooms must not share a key with alice or with sam, the local
        // user, or a stranger's room would seem to belong to one of them.
        EXPECT_NE(r.owner, key(person::alice));
        EXPECT_NE(r.owner, key(person::sam));
    }

    // Matching ignores case and accents, so CAFE finds café-crème, yet the reply returns the
    // prefix exactly as typed.
    const auto cafe = only<E::DirRooms>(w.send(C::ListRooms{"CAFE"})).at(0);
    EXPECT_EQ(cafe.prefix, "CAFE");
    EXPECT_EQ(names(cafe), std::vector<std::string>{"café-crème"});
    EXPECT_FALSE(cafe.more);
    // secret-garden exists but is unlisted, so even a fitting prefix gives an empty list, not an
    // error.
    EXPECT_TRUE(only<E::DirRooms>(w.send(C::ListRooms{"secret"})).at(0).rooms.empty());

    // Own listed rooms come after the fake ones, labelled with their topic.
    w.send(C::SetTopic{kMusic, "our tunes"});
    // Published after the topic was set, so the entry can show that topic as its label.
    w.send(C::PublishRoom{kMusic, "film-fans", true});
    const auto f = only<E::DirRooms>(w.send(C::ListRooms{"f"})).at(0);
    // film-fans stands last and isn't sorted in beside film-night, because own rooms are appended
    // after the demo ones.
    EXPECT_EQ(names(f),
              (std::vector<std::string>{"family", "film-night", "fotografia", "film-fans"}));
    EXPECT_EQ(f.rooms[3].label, "our tunes");
    EXPECT_EQ(f.rooms[3].owner, key(person::sam));
    // Publishing the same room and name again changes the flag in place. The room then drops out
    // of the listing and leaves the three demo rooms.
    w.send(C::PublishRoom{kMusic, "film-fans", false});
    EXPECT_EQ(only<E::DirRooms>(w.send(C::ListRooms{"f"})).at(0).rooms.size(), 3u);
}

TEST(DemoDir, JoiningByName) {
    World w;
    // This name never shows in a listing, but the exact name finds it.
    const auto ev = w.send(C::JoinByName{"secret-garden"});
    const auto notices = only<E::Notice>(ev);
    // Guards the indexing below. The three notices are the lookup, the first-use warning with the
    // fingerprint, and the request to the owner.
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].text, "Looking up \"secret-garden\"...");
    const auto room = only<E::RoomJoined>(ev).at(0).info;
    EXPECT_EQ(notices[1].text,
              "First time you use \"secret-garden\" here. Its owner's fingerprint is " +
                  pt_proto::ids::fingerprint_string(room.owner) +
                  " - if it matters, check it with them (I will warn you if it ever changes).");
    // New rooms are numbered from 101, whether they are created or joined by name.
    EXPECT_EQ(room.id, room_id(101));
    EXPECT_EQ(room.name, "secret-garden");
    EXPECT_EQ(room.topic, "Only found by its exact name");
    ASSERT_EQ(room.members.size(), 2u);
    // The second member is the owner, reached through a relay; the first is not an owner.
    EXPECT_EQ(room.members[1].nick, "host");
    EXPECT_EQ(room.members[1].path, api::kPathRelay);
    EXPECT_TRUE(room.members[1].owner);
    EXPECT_FALSE(room.members[0].owner);
    // The counter is shared with new rooms: the next one is 102.
    EXPECT_EQ(only<E::RoomJoined>(w.send(C::CreateRoom{"x"})).at(0).info.id, room_id(102));
    // Joining twice makes a second room.
    EXPECT_EQ(only<E::RoomJoined>(w.send(C::JoinByName{"Secret-Garden"})).at(0).info.id,
              room_id(103));

    // The id counter wraps after 255. The 155 rooms created here take 101 to 255, so the next
    // room, joined by name, gets 0 and the one after it gets 1. A separate world is needed because
    // the one above has already used three ids.
    World wrap;
    for (int i = 0; i < 155; ++i)
        wrap.send(C::CreateRoom{"r"});
    EXPECT_EQ(only<E::RoomJoined>(wrap.send(C::JoinByName{"hiking"})).at(0).info.id, room_id(0));
    EXPECT_EQ(only<E::RoomJoined>(wrap.send(C::CreateRoom{"r"})).at(0).info.id, room_id(1));
}

}  // namespace
}  // namespace plumtrove::demo
