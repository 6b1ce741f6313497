/*
 * Checks the state a new demo starts with and the private log folder it creates and removes.
 * Creating a `World` collects the opening events in `opening`, and most tests read rooms, shares
 * and the log path from there. Their order is fixed, so later checks address events by index. The
 * folder tests then end the demo, either by a `Shutdown` command or by destroying it, and look at
 * what is left on disk. Things the demo did not create must survive that.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "demo_fixture.hpp"
#include "ids.hpp"
#include "node/program.hpp"

namespace plumtrove::demo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using E = api::Event;

// The escape byte that begins terminal control sequences: `[31m` after it switches to red and
// `[0m` resets.
const std::string kEsc = "\x1b";
const std::string kRlo = "\u202E";

TEST(DemoWorld, OpeningEventsInOrder) {
    World w;
    const auto& ev = w.opening;
    // An assertion that stops the test, because the checks below index into `ev` and would read
    // the wrong event, or past the end, if the sequence changed.
    ASSERT_EQ(kinds(ev),
              "Identity RoomJoined RoomJoined Chat Chat Chat Chat Chat Offer Offer Offer Transfer "
              "Limits Share Share Share Share Share Queue LogInfo DirStatus Notice Blocklist "
              "Notice Relays RelayOnly")
        << dump(ev);

    const auto& id = *ev[0].as<E::Identity>();
    EXPECT_EQ(id.id, key(person::sam));
    EXPECT_EQ(id.nick, "sam");
    EXPECT_EQ(id.fingerprint, pt_proto::ids::fingerprint_string(key(person::sam)));
    EXPECT_EQ(id.download_dir, fs::path("demo-downloads"));

    const auto chats = only<E::Chat>(ev);
    EXPECT_EQ(chats[2].kind, api::ChatKind::Action);
    // The demo passes the raw escape byte on in the event instead of cleaning the nick, so
    // whatever displays it has to cope.
    EXPECT_EQ(chats[3].nick, kEsc + "[31mmallory");
    // `size` counts bytes, not characters, here and for the nicks in the rooms test.
    EXPECT_EQ(chats[3].text.size(), 36u);
    for (const auto& c : chats) {
        EXPECT_EQ(c.room, room_id(0x0A));
        EXPECT_EQ(c.time_ms, kNowMs);
        EXPECT_EQ(c.tag, pt_proto::ids::peer_tag(c.from));
    }

    const auto offers = only<E::Offer>(ev);
    EXPECT_EQ(offers[1].info.name, kRlo + "gpj.exe");
    EXPECT_EQ(offers[2].info.size, 2'040'000'000u);
    api::ContentHash ones;
    ones.fill(0x01);
    EXPECT_EQ(offers[0].info.root, ones);
    EXPECT_FALSE(offers[0].info.mine);

    const auto& t = ev[11].as<E::Transfer>()->info;
    EXPECT_EQ(t.id, 1u);
    EXPECT_EQ(t.done, 6'000'000u);
    EXPECT_EQ(t.direction, api::Direction::Upload);
    EXPECT_EQ(t.path_kind, api::kPathRelay);
    EXPECT_TRUE(t.state.is<api::TransferState::Active>());

    struct ShareWant {
        std::uint8_t id;
        const char* name;
        std::uint64_t bytes;
        std::uint32_t count;
    } const want[] = {{0xA0, "holiday-photos", 1'303'917'812, 208},
                      {0xB0, "dave-docs", 5'301'193, 9},
                      {0xC0, "demo-tracks", 22'813'370, 5},
                      {0xD0,
                       "\u202E"
                       "free-stuff",
                       97'011, 3},
                      {0xE0, "carol-pics", 305'549'111, 12}};
    const auto shares = only<E::Share>(ev);
    ASSERT_EQ(shares.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(shares[i].info.id, share_id(want[i].id));
        EXPECT_EQ(shares[i].info.name, want[i].name);
        EXPECT_EQ(shares[i].info.total_size, want[i].bytes) << want[i].name;
        EXPECT_EQ(shares[i].info.count, want[i].count);
    }
    // Index 18 follows from the sequence above: identity, two rooms, five chats, three offers, the
    // transfer, the limits and five shares take 0 to 17.
    EXPECT_TRUE(ev[18].as<E::Queue>()->entries.empty());
    EXPECT_EQ(ev[19].as<E::LogInfo>()->level, "info");
    EXPECT_EQ(ev[20].as<E::DirStatus>()->server, pt_proto::ids::peer_tag(key(person::dir_server)));
    EXPECT_EQ(*ev[24].as<E::Relays>(), (E::Relays{.relays = {}, .applied = true}));
    EXPECT_EQ(*ev[25].as<E::RelayOnly>(), (E::RelayOnly{.saved = false, .active = false}));
}

TEST(DemoWorld, RoomsHoldTheAwkwardCases) {
    World w;
    const auto& photos = w.opening[1].as<E::RoomJoined>()->info;
    const auto& music = w.opening[2].as<E::RoomJoined>()->info;
    ASSERT_EQ(photos.members.size(), 8u);
    const auto& bob = photos.members[2];
    const auto& bob2 = photos.members[7];
    // Two members share a nick on purpose. Id, tag and colour must differ, and `member` has to
    // search by key: the second bob's row is the unverified one.
    EXPECT_EQ(bob.nick, bob2.nick);
    EXPECT_NE(bob.id, bob2.id);
    EXPECT_NE(bob.tag, bob2.tag);
    EXPECT_NE(bob.color, bob2.color);
    EXPECT_TRUE(bob.admin);
    EXPECT_FALSE(bob2.verified);
    EXPECT_EQ(w.demo->member(key(person::bob2))->nick, "bob");
    EXPECT_FALSE(w.demo->member(key(person::bob2))->verified);
    EXPECT_EQ(photos.members[5].nick.size(), 16u);
    EXPECT_EQ(photos.owner, key(person::alice));

    const auto& yuki = music.members[2];
    EXPECT_EQ(yuki.nick.size(), 10u);
    EXPECT_EQ(music.members[3].nick, "oscar");
    EXPECT_FALSE(music.members[3].online);
    EXPECT_EQ(music.members[3].path, api::kPathNone);
    EXPECT_EQ(music.owner, key(person::sam));

    // bob is in both rooms: the row of the earlier room describes him.
    EXPECT_TRUE(w.demo->member(key(person::bob))->admin);
    // The newcomer only asks to join later in the script, so no room has a row for that key yet.
    EXPECT_FALSE(w.demo->member(key(person::newcomer)));

    const auto block = only<E::Blocklist>(w.opening);
    ASSERT_EQ(block.size(), 1u);
    ASSERT_EQ(block[0].blocked.size(), 1u);
    EXPECT_EQ(block[0].blocked[0].id, key(person::mallory));
    EXPECT_EQ(block[0].blocked[0].nick, kEsc + "[31mmallory" + kEsc + "[0m");
}

TEST(DemoWorld, PeerRowsAreStable) {
    // The two calls use the same key but another nick and opposite flags. What comes from the key
    // stays equal, and no choice of these arguments makes the peer an admin.
    const auto a = peer(person::carol, "x", true, false, 2, true, false);
    const auto b = peer(person::carol, "y", false, true, 1, false, true);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.tag, b.tag);
    EXPECT_EQ(a.color, b.color);
    EXPECT_LT(a.color, 12u);
    EXPECT_FALSE(a.admin);
    EXPECT_FALSE(b.admin);
}

// `USERPROFILE` wins when both variables are set. With neither, `home` stays empty, but the wall
// clock and the temporary folder are still filled in.
TEST(DemoWorld, HomeFolderFromTheEnvironment) {
    using pt_node::MapEnv;
    struct Case {
        MapEnv env;
        std::optional<fs::path> home;
    } const cases[] = {
        {MapEnv{{"USERPROFILE", "/u/p"}, {"HOME", "/home/sam"}}, fs::path("/u/p")},
        {MapEnv{{"HOME", "/home/sam"}}, fs::path("/home/sam")},
        {MapEnv{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const Settings s = Settings::from_environment(c.env);
        EXPECT_EQ(s.home, c.home);
        EXPECT_TRUE(s.wall);
        EXPECT_FALSE(s.temp_dir.empty());
    }
}

TEST(DemoWorld, NowMsIsZeroBefore1970) {
    pt_log::ManualClock before(pt_log::TimePoint(-std::chrono::seconds(5)));
    // Five seconds before the epoch would be a negative count, so the result is held at 0.
    EXPECT_EQ(now_ms(before), 0u);
    pt_log::ManualClock after(pt_log::TimePoint(std::chrono::milliseconds(1'234)));
    EXPECT_EQ(now_ms(after), 1'234u);
}

// ---- the private log folder ----

fs::path log_dir(const World& w) {
    return only<E::LogInfo>(w.opening).at(0).dir;
}

TEST(DemoLogFolder, PrivateFolderWithTheFakeLog) {
    World w;
    const auto info = only<E::LogInfo>(w.opening).at(0);
    EXPECT_EQ(info.dir.parent_path(), w.tmp.path());
    EXPECT_TRUE(info.dir.filename().string().starts_with("plumtrove-demo-logs-"));
    EXPECT_EQ(info.file, info.dir / "plumtrove.log");
    struct stat st {};
    // `lstat` describes the path itself, so a link to a folder would fail the directory check. The
    // mask leaves only the permission bits: access for the owner alone.
    ASSERT_EQ(::lstat(info.dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(info.file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, extra::demo_log_lines());

    // A second demo in the same process gets another folder.
    World other;
    EXPECT_NE(log_dir(other), info.dir);

    // Destroying the demo removes the folder even without a `Shutdown`.
    w.demo.reset();
    EXPECT_FALSE(fs::exists(info.dir));
}

TEST(DemoLogFolder, RemovalFollowsNoLink) {
    plumtrove::test::TempDir outside;
    outside.write("precious.txt", "keep me");
    fs::create_directories(outside.path() / "folder");
    outside.write("folder/inner.txt", "keep me too");
    World w;
    const fs::path dir = log_dir(w);
    fs::create_symlink(outside.path() / "precious.txt", dir / "file-link");
    fs::create_symlink(outside.path() / "folder", dir / "folder-link");
    // The link further down checks that the rule also holds inside subfolders, not just at the
    // top, where a removal that recurses could still step outside.
    fs::create_directories(dir / "sub" / "deeper");
    std::ofstream(dir / "sub" / "deeper" / "x") << "x";
    fs::create_symlink(outside.path() / "folder", dir / "sub" / "deeper" / "back-out");

    const auto ev = w.send(api::Command::Shutdown{});
    EXPECT_EQ(kinds(ev), "Stopped");
    // `symlink_status` looks at the name itself. A plain `exists` would follow a link and also
    // report a dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    EXPECT_EQ(outside.read("precious.txt"), "keep me");
    EXPECT_EQ(outside.read("folder/inner.txt"), "keep me too");
}

TEST(DemoLogFolder, AReplacedFolderIsLeftAlone) {
    World w;
    const fs::path dir = log_dir(w);
    const fs::path moved = w.tmp.path() / "moved";
    // The path now names a different folder from the one the demo made, so the name alone is not
    // enough to decide on removal. Neither the new folder nor the moved original may be touched.
    fs::rename(dir, moved);
    fs::create_directories(dir);
    std::ofstream(dir / "someone-elses.txt") << "x";
    w.demo.reset();
    EXPECT_TRUE(fs::exists(dir / "someone-elses.txt"));
    EXPECT_TRUE(fs::exists(moved / "plumtrove.log"));
}

TEST(DemoLogFolder, UnusableTemporaryFolderStillStarts) {
    World w(false);
    // Rebuild with a parent that does not exist.
    auto [tx, rx] = api::event_channel();
    Settings s;
    s.wall = w.wall;
    s.temp_dir = w.tmp.path() / "missing";
    // The demo takes over the sending end, while the test keeps `rx` to read what `start` sends.
    Demo d(std::move(tx), std::move(s));
    d.start();
    std::vector<api::Event> ev;
    // `try_recv` does not wait, so this relies on `start` having queued the opening events before
    // it returns.
    while (auto e = rx.try_recv())
        ev.push_back(std::move(*e));
    const auto info = only<E::LogInfo>(ev).at(0);
    // No folder could be made, so the reported path still ends in the unfilled `XXXXXX` of the
    // name pattern.
    EXPECT_EQ(info.dir, w.tmp.path() / "missing" / "plumtrove-demo-logs-XXXXXX");
    // `RelayOnly` is nine characters long and the last opening event, so finding it at the end
    // shows that the opening ran through despite the failure.
    EXPECT_EQ(kinds(ev).substr(kinds(ev).size() - 9), "RelayOnly");
}

}  // namespace
}  // namespace plumtrove::demo
