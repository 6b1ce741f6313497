/*
 * Plays the demo's script tick by tick and checks which events come at which tick, and how
 * commands sent beforehand change them. Each test owns a fresh `World`, sends commands with
 * `send`, moves time with `tick` or `tick_to`, and reads the result from the returned events or
 * from the demo's share state. No real time passes, so a tick number is an exact point in the
 * script. Commands must be sent before the tick they are meant to influence. Queue ids count from
 * 1 in the order in which entries were confirmed.
 */
#include <gtest/gtest.h>

#include <map>

#include "demo_fixture.hpp"
#include "ids.hpp"

namespace plumtrove::demo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using E = api::Event;
using C = api::Command;
using QS = api::QueueState;

// The events of each tick up to `t`, by tick number.
std::map<std::uint64_t, std::vector<api::Event>> run_to(World& w, std::uint64_t t) {
    // The key is read after the tick has run, so events are filed under the tick that produced
    // them. A quiet tick still gets an empty entry, which lets callers use `at(t)` for it. Ticks
    // that ran before the call are not in the map.
    std::map<std::uint64_t, std::vector<api::Event>> out;
    while (w.demo->tick() < t) {
        auto ev = w.tick();
        out[w.demo->tick()] = std::move(ev);
    }
    return out;
}

// The ticks at which an event of kind V came.
template <typename V>
std::vector<std::uint64_t> ticks_of(const std::map<std::uint64_t, std::vector<api::Event>>& by) {
    // The map is ordered, so the ticks come out ascending. A tick counts once however many such
    // events it had.
    std::vector<std::uint64_t> out;
    for (const auto& [t, ev] : by) {
        if (!only<V>(ev).empty())
            out.push_back(t);
    }
    return out;
}

// Looks up by queue id, not by position, which changes as entries finish. Callers that dereference
// the result at once need the id to be queued. Fetch the entry again after a tick instead of
// keeping the pointer.
const api::QueueEntry* entry(World& w, std::uint64_t id) {
    for (const auto& e : w.demo->share_state().queue) {
        if (e.id == id)
            return &e;
    }
    return nullptr;
}

TEST(DemoTimeline, TheUntouchedScript) {
    World w;
    const auto by = run_to(w, 181);

    // The upload to carol: 1.5 MB per tick from 6 MB, done at tick 23.
    const auto t1 = only<E::Transfer>(by.at(1)).at(0).info;
    EXPECT_EQ(t1.done, 7'500'000u);
    EXPECT_EQ(t1.rate, 1'200'000u);
    // 6,000,000 + 22 * 1,500,000 = 39,000,000. One more full step would give 40,500,000, so the
    // last one is cut to the file's size of 40,000,000.
    EXPECT_EQ(only<E::Transfer>(by.at(22)).at(0).info.done, 39'000'000u);
    const auto t23 = only<E::Transfer>(by.at(23)).at(0).info;
    EXPECT_EQ(t23.done, 40'000'000u);
    EXPECT_EQ(t23.rate, 0u);
    EXPECT_EQ(t23.state, (api::TransferState::Done{.path = fs::path("demo-downloads") / "notes.pdf",
                                                   .sent = true}));
    // Ticks 1 to 23 without a gap, and nothing after the transfer is done.
    std::vector<std::uint64_t> transfer_ticks(23);
    for (std::uint64_t i = 0; i < 23; ++i)
        transfer_ticks[i] = i + 1;
    EXPECT_EQ(ticks_of<E::Transfer>(by), transfer_ticks);

    // Private messages 1 to 4; mallory's (tick 10) is dropped.
    struct Dm {
        std::uint64_t tick, number;
        std::uint8_t from;
        api::ChatKind kind;
    } const dms[] = {{6, 1, person::alice, api::ChatKind::Message},
                     {14, 2, person::yuki, api::ChatKind::Message},
                     {24, 3, person::bob2, api::ChatKind::Message},
                     {25, 4, person::bob2, api::ChatKind::Action}};
    // The dropped line uses up no number: yuki's at tick 14 is number 2, straight after alice's
    // number 1.
    EXPECT_EQ(ticks_of<E::DmLine>(by), (std::vector<std::uint64_t>{6, 14, 24, 25}));
    for (const auto& d : dms) {
        const auto line = only<E::DmLine>(by.at(d.tick)).at(0);
        EXPECT_EQ(line.number, d.number);
        EXPECT_EQ(line.peer, key(d.from));
        EXPECT_EQ(line.kind, d.kind);
        EXPECT_FALSE(line.outgoing);
        // The wall clock stands still while ticks advance, so the lines of tick 6 and tick 25
        // carry the same time.
        EXPECT_EQ(line.time_ms, kNowMs);
        EXPECT_EQ(line.tag, pt_proto::ids::peer_tag(key(d.from)));
    }
    // The second bob shows the same nick as the first. Only the key and the tag made from it tell
    // them apart.
    EXPECT_EQ(only<E::DmLine>(by.at(24)).at(0).nick, "bob");

    EXPECT_EQ(ticks_of<E::JoinRequest>(by), (std::vector<std::uint64_t>{20}));
    const auto req = only<E::JoinRequest>(by.at(20)).at(0);
    EXPECT_EQ(req, (E::JoinRequest{
                       .request = 1,
                       .room = room_id(0x0B),
                       .nick = "newcomer",
                       .fingerprint = pt_proto::ids::fingerprint_string(key(person::newcomer)),
                       .peer = key(person::newcomer)}));

    // A suggestion from a room member names its source by nick, the one from the directory server
    // by peer tag.
    EXPECT_EQ(ticks_of<E::RelaySuggestion>(by), (std::vector<std::uint64_t>{30, 34, 44}));
    EXPECT_EQ(only<E::RelaySuggestion>(by.at(30)).at(0).source, "alice");
    EXPECT_EQ(only<E::RelaySuggestion>(by.at(44)).at(0).source,
              pt_proto::ids::peer_tag(key(person::dir_server)));

    // dave leaves at 120 and comes back at 180.
    EXPECT_EQ(kinds(by.at(120)), "RoomUpdated ShareGone Queue");
    EXPECT_EQ(kinds(by.at(180)), "RoomUpdated Share Queue");
    EXPECT_FALSE(only<E::RoomUpdated>(by.at(120)).at(0).info.members[4].online);
    EXPECT_EQ(only<E::RoomUpdated>(by.at(180)).at(0).info.members[4].path, api::kPathDirect);
    // The returning share is at the back of the list, although the opening announces it second.
    // Find shares by id, not by position.
    EXPECT_EQ(w.demo->share_state().shares.back().id, share_id(0xB0));
    // Quiet between the scripted moments.
    for (std::uint64_t t : {45u, 119u, 121u, 179u, 181u})
        EXPECT_TRUE(by.at(t).empty()) << t << "\n" << dump(by.at(t));
}

TEST(DemoTimeline, BlockingDecidesMallorysMessage) {
    World before;
    // Mallory is on the blocklist from the opening, so the unblock has to come before tick 10 to
    // let her line through.
    before.send(C::Unblock{.peer = key(person::mallory)});
    auto by = run_to(before, 10);
    ASSERT_EQ(ticks_of<E::DmLine>(by), (std::vector<std::uint64_t>{6, 10}));
    EXPECT_EQ(only<E::DmLine>(by.at(10)).at(0).number, 2u);

    // Blocked until tick 10, her line is dropped, and it does not come
    // after the unblock: the later lines are the others' only.
    World after;
    ASSERT_EQ(ticks_of<E::DmLine>(run_to(after, 10)), (std::vector<std::uint64_t>{6}));
    after.send(C::Unblock{.peer = key(person::mallory)});
    // Covers ticks 11 to 30, which include the lines of ticks 14, 24 and 25.
    std::vector<api::PeerKey> later;
    for (const auto& line : only<E::DmLine>(after.tick(20)))
        later.push_back(line.peer);
    EXPECT_EQ(later,
              (std::vector<api::PeerKey>{key(person::yuki), key(person::bob2), key(person::bob2)}));
}

TEST(DemoTimeline, RepliesFromPeopleInNoRoomAreDropped) {
    World w;
    w.send(C::LeaveRoom{.room = room_id(0x0A)});
    const auto by = run_to(w, 25);
    // The second bob was only in "photos"; yuki is still in "music".
    EXPECT_EQ(ticks_of<E::DmLine>(by), (std::vector<std::uint64_t>{14}));
    // Alice's line at tick 6 was dropped as well, and since a dropped line takes no number, yuki's
    // becomes number 1.
    EXPECT_EQ(only<E::DmLine>(by.at(14)).at(0).number, 1u);
}

TEST(DemoTimeline, SavingAlicesRelaySuppressesHerSuggestions) {
    World w;
    w.send(C::SetRelays{.urls = {"https://relay.alice.example"}});
    // Alice's one saved relay removes both tick 30 and tick 34. The directory server's suggestion
    // is matched separately, as the second world shows.
    const auto by = run_to(w, 44);
    EXPECT_EQ(ticks_of<E::RelaySuggestion>(by), (std::vector<std::uint64_t>{44}));
    World d;
    d.send(C::SetRelays{.urls = {"https://relay.dir.example:8443"}});
    EXPECT_EQ(ticks_of<E::RelaySuggestion>(run_to(d, 44)), (std::vector<std::uint64_t>{30, 34}));
}

TEST(DemoTimeline, LeavingPhotosSilencesDavesRoomUpdates) {
    World w;
    w.send(C::LeaveRoom{.room = room_id(0x0A)});
    const auto by = run_to(w, 180);
    // Leaving the room removes only its `RoomUpdated`. Dave's share still goes and returns, and
    // the queue is still sent each time.
    EXPECT_EQ(kinds(by.at(120)), "ShareGone Queue");
    EXPECT_EQ(kinds(by.at(180)), "Share Queue");
}

TEST(DemoTimeline, ThreeDownloadsShareTheRate) {
    World w;
    w.send(C::ConfirmDownload{.share = share_id(0xA0), .entries = {0, 1, 2, 3, 4}});
    const auto first = only<E::QueueItem>(w.tick());
    // Five entries are queued, but only three run at once. They split 3,200,000 evenly: 1,066,666
    // each with the fraction dropped, and a tick moves a quarter of the rate, 266,666 bytes.
    ASSERT_EQ(first.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& e = first[i].entry;
        EXPECT_EQ(e.id, i + 1);
        EXPECT_TRUE(e.state.is<QS::Active>());
        EXPECT_EQ(e.rate, 1'066'666u);
        EXPECT_EQ(e.done, 266'666u);
        EXPECT_EQ(e.path_kind, api::kPathDirect);
    }
    // Entry 0 (1,200,000 bytes) is done at the fifth tick; entry 3 starts
    // at the sixth.
    w.tick(3);
    // After four ticks the first file has 4 * 266,666 = 1,066,664 of its 1,200,000 bytes, so the
    // fifth tick completes it. The freed slot is not filled until the next tick.
    const auto fifth = only<E::QueueItem>(w.tick());
    ASSERT_EQ(fifth.size(), 3u);
    const auto& done = fifth[0].entry;
    // The folders inside the share are joined with underscores into one file name, placed in a
    // folder named after the share.
    EXPECT_EQ(done.state, (QS::Done{.path = fs::path("demo-downloads") / "holiday-photos" /
                                            "2025_month-01_day-01_IMG_0000.jpg"}));
    EXPECT_EQ(done.rate, 0u);
    EXPECT_EQ(done.path_kind, api::kPathNone);
    EXPECT_EQ(done.position, 0u);
    EXPECT_EQ(fifth[1].entry.position, 0u);  // renumbered: first unfinished
    EXPECT_TRUE(entry(w, 4)->state.is<QS::Waiting>());
    w.tick();
    EXPECT_TRUE(entry(w, 4)->state.is<QS::Active>());
}

TEST(DemoTimeline, TheRateFloorBeatsTheLimit) {
    World w;
    w.send(C::SetLimits{.up_bps = 0, .down_bps = 100'000});
    w.send(C::ConfirmDownload{.share = share_id(0xA0), .entries = {0, 1, 2}});
    const auto items = only<E::QueueItem>(w.tick());
    ASSERT_EQ(items.size(), 3u);
    // A third of 100,000 would be 33,333, which the floor raises to 50,000 for each download. A
    // quarter of that, 12,500 bytes, arrives per tick.
    for (const auto& i : items) {
        EXPECT_EQ(i.entry.rate, 50'000u);
        EXPECT_EQ(i.entry.done, 12'500u);
    }
}

TEST(DemoTimeline, EntryFiftyThreeFailsHalfWay) {
    World w;
    std::vector<std::uint32_t> entries;
    for (std::uint32_t i = 0; i < 60; ++i)
        entries.push_back(i);
    w.send(C::ConfirmDownload{.share = share_id(0xA0), .entries = entries});
    // Each move puts its entry in front of the earlier ones, so the queue begins 52, 53, 54. Those
    // three take the three slots, and the failing entry runs between two ordinary neighbours.
    for (std::uint64_t id : {54u, 53u, 52u})
        w.send(C::QueueMove{.id = id, .to_front = true});
    // The bound keeps the test from looping for ever if the entry never fails; the assertion below
    // then reports it.
    for (int i = 0; i < 40 && !entry(w, 53)->state.is<QS::Failed>(); ++i)
        w.tick();
    const auto* e = entry(w, 53);
    ASSERT_EQ(e->state, (QS::Failed{.message = "the sender changed this file after sharing it"}));
    EXPECT_EQ(e->rate, 0u);
    // Doubling avoids the rounding of a division: for a size of 5 bytes, at least 3 must have
    // arrived.
    EXPECT_GE(2 * e->done, e->size);
    EXPECT_LT(e->done, e->size);
    // Long enough for both neighbours to finish, and it shows that the failed entry is not started
    // again.
    for (int i = 0; i < 40; ++i)
        w.tick();
    EXPECT_TRUE(entry(w, 52)->state.is<QS::Done>());
    EXPECT_TRUE(entry(w, 54)->state.is<QS::Done>());
    EXPECT_TRUE(entry(w, 53)->state.is<QS::Failed>());
}

TEST(DemoTimeline, UploadLineCountsDownEveryEighthTick) {
    World w;
    // The line moves when the tick number is a multiple of 8, not after eight ticks of waiting.
    // Confirmed at tick 7, the entry goes from place 3 to 2 just one tick later.
    w.tick_to(7);
    w.send(C::ConfirmDownload{.share = share_id(0xA0), .entries = {5}});
    ASSERT_EQ(entry(w, 1)->line_place, 3u);
    struct Step {
        std::uint64_t tick;
        std::optional<std::uint32_t> place;
        bool active;
    } const steps[] = {
        {8, 2, false}, {15, 2, false}, {16, 1, false}, {23, 1, false}, {24, std::nullopt, true}};
    for (const auto& s : steps) {
        const auto ev = w.tick_to(s.tick);
        const auto* e = entry(w, 1);
        EXPECT_EQ(e->line_place, s.place) << s.tick;
        EXPECT_EQ(e->state.is<QS::Active>(), s.active) << s.tick;
        // The step before each multiple of 8 ends one tick earlier, so `ev` holds a single tick
        // here and the count is exact.
        if (s.tick % 8 == 0) {
            EXPECT_EQ(only<E::QueueItem>(ev).size(), 1u) << s.tick;
        }
    }
}

TEST(DemoTimeline, DavesDownloadsWaitForHim) {
    World w;
    w.send(C::ConfirmDownload{.share = share_id(0xB0), .entries = {0, 8}});
    // The second entry is paused so that it is still unfinished when dave leaves at tick 120.
    w.send(C::QueuePause{.id = 2});
    w.tick_to(119);
    // Entry 0 (400,000 bytes) finished long ago; the paused one lost its pause.
    w.tick();
    EXPECT_TRUE(entry(w, 1)->state.is<QS::Done>());
    EXPECT_TRUE(entry(w, 2)->state.is<QS::WaitingPeer>());
    EXPECT_EQ(entry(w, 2)->rate, 0u);
    // Back at 180: waiting again in the whole queue, then started in the
    // same tick like any waiting entry.
    const auto back = w.tick_to(180);
    // The finished entry stays in the queue at index 0, so the one that waited for dave is at
    // index 1.
    EXPECT_TRUE(only<E::Queue>(back).at(0).entries[1].state.is<QS::Waiting>());
    EXPECT_TRUE(only<E::QueueItem>(back).at(0).entry.state.is<QS::Active>());
}

TEST(DemoTimeline, SharesArePreparedWithinFourTicks) {
    World w;
    const fs::path folder = w.tmp.path() / "to-share";
    fs::create_directories(folder);
    for (int i = 0; i < 10; ++i)
        w.tmp.write("to-share/f" + std::to_string(i), "x");
    fs::create_directories(folder / "empty");
    w.send(C::CreateShare{.room = room_id(0x0B), .path = folder, .include_hidden = false});
    w.send(
        C::CreateShare{.room = room_id(0x0B), .path = folder / "empty", .include_hidden = false});
    std::vector<std::uint64_t> done;
    std::vector<E::Share> made;
    for (int i = 0; i < 4; ++i) {
        const auto ev = w.tick();
        for (const auto& p : only<E::ShareProgress>(ev)) {
            // Both shares report progress in the same ticks, so the path picks out the larger one.
            if (p.path == folder)
                done.push_back(p.done);
        }
        for (const auto& s : only<E::Share>(ev))
            made.push_back(s);
    }
    // Ten files over four ticks, rounded up, make 3 per tick, and the last tick brings the
    // remaining one.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{3, 6, 9, 10}));
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].info.name, "empty");  // total 1: done at the first tick
    EXPECT_EQ(made[0].info.total_size, 1'000u);
    api::ShareId first;
    first.fill(0xEE);
    first[0] = 1;
    // Ids are given when a share is finished, not when it is asked for. The empty folder was
    // requested second but is ready first and gets number 1.
    EXPECT_EQ(made[0].info.id, first);
    const auto& big = made[1].info;
    // The size is 1,000 per counted file, not what is on disk: each of the ten files holds one
    // byte.
    EXPECT_EQ(big.total_size, 10'000u);
    EXPECT_EQ(big.count, 10u);
    EXPECT_TRUE(big.mine);
    EXPECT_EQ(big.from, key(person::sam));
    EXPECT_EQ(big.id[0], 2);
    // A share of one's own has a single row with the share's name and whole size, although its
    // count is 10.
    EXPECT_EQ(*w.demo->share_state().rows(big.id),
              (std::vector<api::ManifestRow>{shares::row(0, {big.name}, 10'000, false)}));
}

}  // namespace
}  // namespace plumtrove::demo
