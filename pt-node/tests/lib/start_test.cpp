/*
 * Starts real nodes on temporary data folders and checks what a start makes of the files it finds
 * there. A test usually writes its files first, starts a RunningNode inside a coroutine driven by
 * run_co, reads the events the node sends, looks into its core and stops it. Files are written
 * before the start and read back after the stop, because a running node holds the folder's lock.
 * The rebuild test that compares with a plain batch has no node: it calls lib::rebuild_rooms on a
 * State filled by hand.
 */
#include <gtest/gtest.h>

#include "conn/conn_state.hpp"
#include "lib/start.hpp"
#include "lib_testing.hpp"
#include "node_testing.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "transfer/queue/queue.hpp"
#include "transfer/queue/saver.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node {
namespace {

namespace fs = std::filesystem;
using pt_test::read_file;
using pt_test::write_file;
using store::testing::names_in;
using testing::run_co;
using testing::RunningNode;

// Joins the event names in order of arrival, each followed by a space, for the messages of failed
// checks.
std::string names(const std::vector<api::Event>& events) {
    std::string out;
    for (const auto& e : events)
        out += std::string(api::name_of(e)) + " ";
    return out;
}

// Writes state.json as a node would have saved it.
void save_state(const fs::path& data, const store::Persist& p) {
    // The store lives no longer than this call, so the folder is free again when the test starts a
    // node on it. An ASSERT here returns from this helper alone; the calling test goes on.
    auto st = store::Store::open(data);
    ASSERT_TRUE(st) << st.error().full();
    ASSERT_TRUE((*st)->save_state(p));
}

// Gives a Persist with the nick set and the rest at its defaults; tests add the rooms, offers or
// limits they need before saving it.
store::Persist records(std::string nick) {
    store::Persist p;
    p.nick = std::move(nick);
    return p;
}

// The data folder is not created beforehand, so this also covers a start that has to make it. The
// default download folder lies next to the data folder, not inside it.
TEST(StartTest, ANewFolderGivesAnonAndIncomingBesideIt) {
    pt_test::TempDir root("pt_start_");
    RunningNode node;
    run_co([&]() -> boost::asio::awaitable<void> {
        NodeConfig cfg_started{.data_dir = root.path() / "data"};
        auto started = co_await node.start(std::move(cfg_started));
        PT_CO_ASSERT(started.has_value());
        // until_event hands back what arrived up to and including the awaited event. RelayOnly
        // comes at the end of the snapshot, so the list covers it from its first event, which has
        // to be the Identity.
        auto events = co_await node.until_event<api::Event::RelayOnly>();
        PT_CO_ASSERT(!events.empty());
        const auto* id = events.front().as<api::Event::Identity>();
        PT_CO_ASSERT(id != nullptr);
        EXPECT_EQ(id->nick, "anon");
        EXPECT_EQ(id->download_dir, root.path() / "incoming");
        EXPECT_EQ(id->id, node.core->public_key);
        auto stopped = co_await node.stop();
        // stop() returns the events that came while stopping, and the last of them must be
        // Stopped. If it is not, the names of those that came are printed.
        EXPECT_TRUE(stopped.back().is<api::Event::Stopped>()) << names(stopped);
    });
}

// A saved download_dir counts when download_dir_custom is set with it. Otherwise the start works
// the folder out again from the place of the data folder.
TEST(StartTest, OnlyACustomDownloadFolderIsKept) {
    struct Case {
        bool custom;
        bool kept;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        pt_test::TempDir root("pt_start_");
        const fs::path data = root.path() / "data";
        auto p = records("ann");
        // Both cases save the same folder, so the flag alone decides between "elsewhere" and
        // "incoming".
        p.download_dir = root.path() / "elsewhere";
        p.download_dir_custom = c.custom;
        save_state(data, p);
        RunningNode node;
        run_co([&]() -> boost::asio::awaitable<void> {
            {
                NodeConfig cfg{.data_dir = data};
                auto ok = co_await node.start(std::move(cfg));
                PT_CO_ASSERT(ok.has_value());
            }
            auto events = co_await node.until_event<api::Event::Identity>();
            const auto* id = events.back().as<api::Event::Identity>();
            PT_CO_ASSERT(id != nullptr);
            EXPECT_EQ(id->nick, "ann");
            EXPECT_EQ(id->download_dir,
                      c.kept ? root.path() / "elsewhere" : root.path() / "incoming")
                << "custom " << c.custom;
            (void)co_await node.stop();
        });
    }
}

// Both nodes live in this one process, so the folder's lock has to keep out a second store here
// too, not just another process.
TEST(StartTest, ASecondStartOnTheSameFolderFailsAndLeavesTheFirstRunning) {
    pt_test::TempDir root("pt_start_");
    const fs::path data = root.path() / "data";
    RunningNode first, second;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = data};
            auto ok = co_await first.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        (void)co_await first.until_event<api::Event::RelayOnly>();
        NodeConfig cfg_r{.data_dir = data};
        auto r = co_await second.start(std::move(cfg_r));
        // The whole text is compared, because it must name the folder and tell the user what to
        // do.
        PT_CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().message(), "another Plumtrove instance is already using " +
                                           data.string() + " (close it first)");
        (void)first.channels.commands.send(api::Command::Snapshot{});
        // The first node's start snapshot was already read up to RelayOnly, so an Identity seen
        // now is the answer to the Snapshot command. It shows that the first node still handles
        // commands after the second start was refused.
        auto again = co_await first.until_event<api::Event::Identity>();
        EXPECT_FALSE(again.empty());
        // The refused start must not give up the lock that the first node holds on the same
        // folder.
        EXPECT_TRUE(first.core->store->is_lock_held());
        (void)co_await first.stop();
    });
}

TEST(StartTest, FailingStepsReleaseTheFolder) {
    pt_test::TempDir root("pt_start_");
    const fs::path data = root.path() / "data";
    // A room whose owner is not a key.
    auto bad_owner = records("ann");
    store::RoomRec room;
    room.id = {1};
    room.name = "r";
    // Tries keys made of one repeated byte, 0, 1, 2 and so on, and keeps the first that
    // PeerKey::from_bytes refuses. The check itself picks the bad value, so the test needs no
    // fixed one. The loop has no other end than such a refusal.
    for (std::uint8_t b = 0;; ++b) {
        room.owner.fill(b);
        if (!pt_proto::PeerKey::from_bytes(room.owner))
            break;
    }
    bad_owner.rooms.push_back(room);

    // prepare puts the broken file in place, and error_start is the beginning the error message
    // must have.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error_start;
    };
    const Case cases[] = {
        {"damaged state.json", [&] { write_file(data / "state.json", "{not json"); }, ""},
        {"bad owner key", [&] { save_state(data, bad_owner); }, "bad peer key: "},
    };
    for (const auto& c : cases) {
        // The first case writes its file directly and needs the folder to exist; for the second
        // case the folder is already there and this does nothing.
        fs::create_directories(data);
        c.prepare();
        RunningNode node;
        run_co([&]() -> boost::asio::awaitable<void> {
            NodeConfig cfg_r{.data_dir = data};
            auto r = co_await node.start(std::move(cfg_r));
            PT_CO_ASSERT(!r.has_value());
            EXPECT_TRUE(r.error().message().starts_with(c.error_start))
                << c.name << ": " << r.error().full();
        });
        // A failed start leaves no half-built core behind for others to use.
        EXPECT_EQ(node.core, nullptr);
        // The lock is free again: after fixing the file, a start succeeds.
        save_state(data, records("fixed"));
        // This is a second node object, so nothing held by the failed one can help the start. The
        // saving just above already needed the folder to be free, since it opens the store itself.
        RunningNode again;
        run_co([&]() -> boost::asio::awaitable<void> {
            {
                NodeConfig cfg{.data_dir = data};
                auto ok = co_await again.start(std::move(cfg));
                PT_CO_ASSERT(ok.has_value());
            }
            auto events = co_await again.until_event<api::Event::Identity>();
            EXPECT_EQ(events.back().as<api::Event::Identity>()->nick, "fixed") << c.name;
            (void)co_await again.stop();
        });
        // The cases share one folder, so the repaired file is removed to keep it out of the next
        // case.
        fs::remove(data / "state.json");
    }
}

// Unlike a damaged state.json, which makes the start fail, these three documents are not worth
// refusing the start for: each is moved aside, the node runs without it and the user gets one
// warning per file.
TEST(StartTest, UnreadableDocumentsAreMovedAsideWithNoticesAfterTheSnapshot) {
    pt_test::TempDir root("pt_start_");
    const fs::path data = root.path() / "data";
    fs::create_directories(data);
    // The three files fail in different ways: JSON that breaks off, well-formed JSON whose item is
    // a number instead of an object, and bytes that the reader of the binary sets refuses.
    write_file(data / "shares.v2.json", "[{\"broken\"");
    write_file(data / "queue.v2.json", "{\"items\":[1]}");
    write_file(data / "sets.v2.bin", "\xff\xff\xff\xff\xff\xff\xff\xff\xff");
    RunningNode node;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = data};
            auto ok = co_await node.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        auto events = co_await node.until_event<api::Event::RelayOnly>();
        // Logging may be active in this process: LogInfo ends the snapshot then.
        PT_CO_ASSERT(co_await node.time.co_idle());
        // until_event stopped at RelayOnly, so events sent after it are still waiting in the
        // channel. They are appended in order, which gives the loop below one unbroken sequence to
        // check.
        for (auto& e : node.drain())
            events.push_back(std::move(e));
        std::vector<std::string> notices;
        bool snapshot_done = false;
        for (const auto& e : events) {
            if (e.is<api::Event::RelayOnly>() || e.is<api::Event::LogInfo>())
                snapshot_done = true;
            if (const auto* n = e.as<api::Event::Notice>()) {
                // A notice that came before the end of the snapshot would find snapshot_done still
                // false and fail here.
                EXPECT_TRUE(snapshot_done) << names(events);
                EXPECT_EQ(n->level, api::kNoticeWarning);
                // These warnings concern the whole node, so they carry no room.
                EXPECT_EQ(n->room, std::nullopt);
                notices.push_back(n->text);
            }
        }
        // The count is checked first because the next lines index the list. The notices come in a
        // fixed order: shares, queue, sets.
        PT_CO_ASSERT(notices.size() == 3u);
        EXPECT_NE(notices[0].find("shares.v2.json"), std::string::npos) << notices[0];
        EXPECT_NE(notices[1].find("queue.v2.json"), std::string::npos) << notices[1];
        EXPECT_NE(notices[2].find("sets.v2.bin"), std::string::npos) << notices[2];
        EXPECT_TRUE(node.core->transfer.queue.with([](auto& q) { return q.items.empty(); }));
        (void)co_await node.stop();
    });
    // The folder is listed after the stop. Each refused document must still be there under a name
    // containing ".corrupt-", so its content is not lost.
    int corrupt = 0;
    for (const auto& name : names_in(data))
        corrupt += name.find(".corrupt-") != std::string::npos ? 1 : 0;
    EXPECT_EQ(corrupt, 3) << ::testing::PrintToString(names_in(data));
}

// A queue whose ids clash (two items with one id, or an id the next new
// item would take again) is refused whole: moved aside with the notice, and
// the queue starts empty.
TEST(StartTest, AQueueWithClashingIdsIsMovedAside) {
    // Builds the text of a queue document with the given ids and next_id. It goes through
    // write_document, so the form is right and the ids are the one thing wrong. The items are
    // paused, so none would ask to run.
    auto doc = [](std::vector<std::uint64_t> ids, std::uint64_t next_id) {
        transfer::queue::Queue q;
        q.next_id = next_id;
        for (auto id : ids) {
            transfer::queue::QItem item;
            item.id = id;
            item.state = transfer::queue::QS::Paused{};
            q.items.push_back(std::move(item));
        }
        return transfer::queue::write_document(q);
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // In the first case next_id 3 lies above both ids, so the duplicate alone is the clash. In the
    // second the ids differ, but next_id 2 is not above 7, so new ids counted on from 2 would come
    // to 7 again.
    const Case cases[] = {
        {"two items of id 1", doc({1, 1}, 3)},
        {"id 7 with next_id 2", doc({1, 7}, 2)},
    };
    for (const auto& c : cases) {
        pt_test::TempDir root("pt_start_");
        const fs::path data = root.path() / "data";
        fs::create_directories(data);
        write_file(data / "queue.v2.json", c.text);
        RunningNode node;
        run_co([&]() -> boost::asio::awaitable<void> {
            {
                NodeConfig cfg{.data_dir = data};
                auto ok = co_await node.start(std::move(cfg));
                PT_CO_ASSERT(ok.has_value());
            }
            // The notice awaited is the last event in the returned list, so back() is the one to
            // read.
            auto events = co_await node.until_event<api::Event::Notice>();
            PT_CO_ASSERT(!events.empty());
            const auto& text = events.back().as<api::Event::Notice>()->text;
            EXPECT_NE(text.find("queue.v2.json"), std::string::npos) << c.name << ": " << text;
            node.core->transfer.queue.with([&](transfer::queue::Queue& q) {
                EXPECT_TRUE(q.items.empty()) << c.name;
                // The counter starts at 1 again as well: neither the items nor the next_id of the
                // refused document may be taken over.
                EXPECT_EQ(q.next_id, 1u) << c.name;
            });
            (void)co_await node.stop();
        });
        std::vector<std::string> moved;
        for (const auto& name : names_in(data))
            if (name.starts_with("queue.v2.json.corrupt-"))
                moved.push_back(name);
        // This has to be an ASSERT, because moved[0] is read next. Exactly one file is expected,
        // so the document was moved once and not copied repeatedly.
        ASSERT_EQ(moved.size(), 1u) << c.name << ": " << ::testing::PrintToString(names_in(data));
        // The file moved aside keeps its exact bytes, so the queue can still be looked at or
        // repaired by hand.
        EXPECT_EQ(read_file(data / moved[0]), c.text) << c.name;
    }
}

// A saved queue comes back with nothing running: what was running or
// waiting for its sharer waits again and is tried at once, the rest keeps
// its state. The sharer's key here is no key, so an item that runs fails
// at once and shows that it ran.
TEST(StartTest, TheQueueComesBackWithNothingRunning) {
    using transfer::queue::QS;
    pt_test::TempDir root("pt_start_");
    const fs::path data = root.path() / "data";
    save_state(data, records("ann"));
    transfer::queue::KeyBytes no_key{};
    // Fills the key with 1, 2, 3 and so on until the bytes are not a curve point. An item with
    // this key fails at the key check, before any sharer is contacted, so the result does not
    // depend on a network.
    for (std::uint8_t b = 1; no_key[0] == 0 || pt_proto::is_curve_point(no_key); ++b)
        no_key.fill(b);
    // Holds one item for each state, in the same order as the expected results in want below; a
    // state added here needs its result at the same place there.
    const std::vector<QS> saved = {QS::Active{},     QS::WaitingPeer{}, QS::Paused{},
                                   QS::Done{"/d/a"}, QS::Failed{"f"},   QS::Cancelled{},
                                   QS::Waiting{}};
    transfer::queue::Queue q;
    // The seven items get the ids 1 to 7 and next_id becomes 8. A next_id that is not above the
    // ids would have the whole document refused, as the test before this one shows.
    q.next_id = saved.size() + 1;
    for (std::size_t i = 0; i < saved.size(); ++i) {
        transfer::queue::QItem item;
        item.id = i + 1;
        item.index = static_cast<std::uint32_t>(i);
        item.from = no_key;
        item.dest = {"f" + std::to_string(i)};
        item.size = 10;
        item.state = saved[i];
        q.items.push_back(std::move(item));
    }
    write_file(data / "queue.v2.json", transfer::queue::write_document(q));

    // Turns a state into a string that can be compared and printed: the index of its alternative,
    // and for Failed its message too. A Done is therefore compared by its kind, without its path.
    const auto text = [](const QS& s) {
        const auto* f = s.as<QS::Failed>();
        return std::to_string(s.value.index()) + (f ? " " + f->message : "");
    };
    // What an item looks like once it has run: failed with the error of the key check. The saved
    // Failed item has the message "f", so the two cannot be mixed up.
    const std::string ran = text(QS::Failed{"bad peer key: not a point of the Ed25519 curve"});
    // The items saved as Active, WaitingPeer and Waiting, at places 0, 1 and 6, must have run. The
    // other four must come back as they were saved.
    const std::vector<std::string> want = {ran,
                                           ran,
                                           text(QS::Paused{}),
                                           text(QS::Done{"/d/a"}),
                                           text(QS::Failed{"f"}),
                                           text(QS::Cancelled{}),
                                           ran};
    RunningNode node;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = data};
            auto ok = co_await node.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        std::vector<std::string> got;
        // Copies the states out under the queue's lock and compares the copy. got lives outside
        // the lambda, so after a timeout the check below still prints the last states seen.
        const auto settled = [&] {
            got = node.core->transfer.queue.with([&](transfer::queue::Queue& qq) {
                std::vector<std::string> out;
                for (const auto& i : qq.items)
                    out.push_back(text(i.state));
                return out;
            });
            return got == want;
        };
        (void)co_await pt_rt::testing::co_wait_for(settled, "the loaded items to settle");
        EXPECT_EQ(got, want);
        // The changes are saved a second later, and read back as they are
        // (moving the clock first lets the saver end before the stop).
        PT_CO_ASSERT(co_await node.time.co_advance(transfer::queue::kSaveDelay));
        (void)co_await node.stop();
    });
    // The file is read after the node has stopped, so no save can be under way.
    auto again = transfer::queue::read_document(read_file(data / "queue.v2.json"));
    ASSERT_TRUE(again) << again.error().full();
    std::vector<std::string> reread;
    for (const auto& i : again->items)
        reread.push_back(text(i.state));
    // The file must now hold the states after the run. The former Active item, for example, is
    // stored as failed, so a further start would not run it again.
    EXPECT_EQ(reread, want);
}

// One bad record costs that record alone: the start succeeds and its room is still there.
TEST(StartTest, AnUndecodableRoomObjectIsSkipped) {
    pt_test::TempDir root("pt_start_");
    const fs::path data = root.path() / "data";
    auto p = records("ann");
    store::RoomRec room;
    room.id = {7};
    room.name = "den";
    // The owner has to be a real key, since a bad owner makes the whole start fail. A fixed seed
    // gives the same key on each run.
    pt_proto::sign::Seed seed{};
    seed.fill(3);
    room.owner = pt_proto::sign::SecretKey::from_seed(seed).public_key().bytes;
    room.objects.push_back({0xff, 0x01});
    p.rooms.push_back(room);
    save_state(data, p);
    RunningNode node;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = data};
            auto ok = co_await node.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        // No event is awaited first: the saved rooms must already be in the state when start()
        // returns.
        EXPECT_TRUE(node.core->state.with(
            [](core::State& s) { return s.rooms.contains(api::RoomId{{7}}); }));
        (void)co_await node.stop();
    });
}

// A node for one-shot flows keeps no room on disk: with keep_rooms off the
// rooms it creates are never written (the saved ones are), and with
// forget_rooms the rooms and offers an earlier run left are dropped at once.
TEST(StartTest, AOneShotNodeKeepsNoRoomsOnDisk) {
    pt_test::TempDir root("pt_start_");
    const fs::path data = root.path() / "data";
    auto p = records("ann");
    store::RoomRec old;
    old.id = {7};
    old.name = "transfer";
    pt_proto::sign::Seed seed{};
    seed.fill(3);
    old.owner = pt_proto::sign::SecretKey::from_seed(seed).public_key().bytes;
    p.rooms.push_back(old);
    store::OfferRec offer;
    offer.room = old.id;
    offer.name = "f.bin";
    p.offers.push_back(offer);
    save_state(data, p);
    // Reads the folder as a later start would find it: the names of the saved rooms, then the
    // number of offers. It opens the store itself, so it is called after the node has stopped and
    // released the lock.
    const auto saved_rooms = [&] {
        auto st = store::Store::open(data);
        auto loaded = (*st)->load_state();
        std::vector<std::string> out;
        for (const auto& r : (**loaded).rooms)
            out.push_back(r.name);
        out.push_back(std::to_string((**loaded).offers.size()) + " offers");
        return out;
    };
    // The order matters, because both passes use the same folder. The first keeps the old room and
    // its offer on disk, and the second needs them there to show that they are dropped.
    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget ? "forget" : "keep the old");
        RunningNode node;
        run_co([&]() -> boost::asio::awaitable<void> {
            NodeConfig cfg{.data_dir = data, .keep_rooms = false, .forget_rooms = forget};
            auto ok = co_await node.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
            (void)co_await node.until_event<api::Event::RelayOnly>();
            // In memory the old room is present exactly when it was not to be forgotten.
            EXPECT_EQ(node.core->state.with(
                          [](core::State& s) { return s.rooms.contains(api::RoomId{{7}}); }),
                      !forget);
            // The test waits for RoomJoined before it stops the node. The new room then really
            // existed, and its absence from the disk is not due to an early stop.
            PT_CO_ASSERT(node.channels.commands.send(api::Command::CreateRoom{.name = "new"}));
            (void)co_await node.until_event<api::Event::RoomJoined>();
            (void)co_await node.stop();
        });
        // "new" is in neither list. The old room and its offer stay or go together, as forget
        // says.
        EXPECT_EQ(saved_rooms(), forget ? (std::vector<std::string>{"0 offers"})
                                        : (std::vector<std::string>{"transfer", "1 offers"}));
    }
}

// Rooms are rebuilt side by side at start: each from its own records, and
// refusing what a room built alone refuses: a forged signature,
// a record of another room, an undecodable one.
TEST(StartTest, RoomsRebuildFromTheirOwnRecordsAndRefuseTheSame) {
    pt_test::TempDir root("pt_start_");
    const fs::path data = root.path() / "data";
    auto p = records("ann");
    // Makes a key from two bytes: the first tells the role (1 owner, 2 member, 3 the subject of a
    // misplaced record), the second counts. The same pair gives the same key, so the checks below
    // can make the owner again.
    auto seeded = [](std::uint8_t a, std::uint8_t b) {
        pt_proto::sign::Seed seed{};
        seed[0] = a;
        seed[1] = b;
        return pt_proto::sign::SecretKey::from_seed(seed);
    };
    std::vector<std::vector<pt_proto::sign::Signed>> logs;
    for (std::uint8_t r = 0; r < 12; ++r) {
        const auto owner = seeded(1, r);
        const api::RoomId id{{static_cast<std::uint8_t>(40 + r)}};
        // The neighbouring room, wrapping at the end: room 3 has id 43 and neighbour 44, and room
        // 11 has id 51 and neighbour 40. The neighbour is thus another room of this test, where a
        // record applied to the wrong room would show.
        const api::RoomId other{{static_cast<std::uint8_t>(40 + (r + 1) % 12)}};
        std::vector<pt_proto::sign::Signed> log;
        for (std::uint8_t m = 0; m < 30; ++m)
            log.push_back(pt_proto::room::make_cert(owner, id, seeded(2, m).public_key(),
                                                    static_cast<std::uint64_t>(r % 3))
                              .value());
        log[5].sig[7] ^= 1;    // forged
        log[9].body[20] ^= 1;  // changed after signing
        // The signature of this record is good; it is refused because it names the neighbour and
        // not the room it is stored in.
        log.push_back(
            pt_proto::room::make_cert(owner, other, seeded(3, r).public_key(), 0).value());
        // Rooms 0, 4 and 8 also take member 1 out again. The revocation carries 5, above the
        // certificates' r % 3, which is at most 2.
        if (r % 4 == 0)
            log.push_back(
                pt_proto::room::make_revoke(owner, id, seeded(2, 1).public_key(), 5).value());
        store::RoomRec room;
        room.id = id.bytes;
        room.name = "room " + std::to_string(r);
        room.owner = owner.public_key().bytes;
        for (const auto& s : log)
            room.objects.push_back(store::encode_obj(s));
        // The undecodable bytes go to the disk but not into logs, since a batch takes decoded
        // records.
        room.objects.push_back({0xff, 0x01});
        p.rooms.push_back(room);
        logs.push_back(std::move(log));
    }
    save_state(data, p);
    RunningNode node;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = data};
            auto ok = co_await node.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        for (std::size_t r = 0; r < logs.size(); ++r) {
            const api::RoomId id{p.rooms[r].id};
            // The measure is a room built alone from the same records. Its result is ignored
            // because refusals are expected; what counts is that both rooms end up equal.
            pt_proto::room::RoomState want(id,
                                           seeded(1, static_cast<std::uint8_t>(r)).public_key());
            (void)want.apply_batch(logs[r]);
            node.core->state.with([&](core::State& st) {
                auto it = st.rooms.find(id);
                // ASSERT_NE can stand here because the lambda is a plain function without a
                // result; in the coroutine around it the macro's return statement would not
                // compile.
                ASSERT_NE(it, st.rooms.end()) << r;
                EXPECT_EQ(it->second.state_hash(), want.state_hash()) << r;
                EXPECT_EQ(it->second.members(), want.members()) << r;
                EXPECT_EQ(it->second.known(), want.known()) << r;
                // The owner and 30 certified members make 31. The forged and the changed
                // certificate leave 29, and the revocation in every fourth room leaves 28.
                EXPECT_EQ(it->second.members().size(), r % 4 == 0 ? 28u : 29u) << r;
            });
        }
        (void)co_await node.stop();
    });
}

// The rebuild checks every room's signatures together, in slices across the
// rooms, before each room applies its records: it keeps and refuses exactly
// what a plain batch of the same stored records does. One room spans many
// slices, with bad records in the middle; one has no records at all.
TEST(StartTest, RebuildRefusesWhatAPlainBatchRefuses) {
    using pt_proto::sign::Signed;
    namespace room = pt_proto::room;
    auto seeded = [](std::uint8_t a, std::uint8_t b) {
        pt_proto::sign::Seed seed{};
        seed[0] = 0xC3;
        seed[1] = a;
        seed[2] = b;
        return pt_proto::sign::SecretKey::from_seed(seed);
    };
    const auto owner = seeded(1, 0), admin = seeded(1, 1), outsider = seeded(1, 2);
    auto member = [&](std::uint8_t n) { return seeded(2, n); };
    const api::RoomId id{{0x51}}, other{{0x52}}, empty{{0x53}};

    std::vector<Signed> log;
    const Signed role = room::make_admin_role(owner, id, admin.public_key(), 1, true).value();
    // A copy of the admin's role with one bit of its signature flipped. Records below carry it as
    // their proof while being properly signed themselves, so a check of the outer signature alone
    // would let them through.
    Signed forged_role = role;
    forged_role.sig[5] ^= 1;
    log.push_back(role);
    log.push_back(room::make_cert(owner, id, admin.public_key(), 1).value());
    // Enough records for several slices, under the member limit.
    for (std::uint8_t n = 0; n < 90; ++n)
        log.push_back(room::make_cert(owner, id, member(n).public_key(), 2).value());
    // The banned keys were never members, so these records add to the ban list without changing
    // the number of members.
    for (std::uint8_t n = 0; n < 60; ++n)
        log.push_back(room::make_ban(owner, id, seeded(3, n).public_key(), 2, true).value());
    // The first two records are the admin's role and certificate, so the certificate of member n
    // is at 2 + n; that of member 70 is log[72]. Records may be appended after these, not put
    // before them.
    auto cert_of = [&](std::size_t n) -> Signed& { return log[2 + n]; };
    cert_of(70).sig[3] ^= 1;    // a bad signature in the middle
    cert_of(80).body[40] ^= 1;  // a body changed after signing
    // These three carry good signatures, so the signature check lets them pass. They must fall
    // when the room applies its rules, because the signer has no right to the change.
    const std::vector<Signed> refused_by_rules = {
        room::make_cert(outsider, id, member(200).public_key(), 2).value(),   // not the owner
        room::make_cert(member(1), id, member(201).public_key(), 2).value(),  // a member
        room::make_admin_revoke(member(3), id, member(4).public_key(), 3,
                                room::make_admin_role(outsider, id, member(3).public_key(), 1,
                                                      true)
                                    .value())
            .value(),  // appointed by an outsider
    };
    log.insert(log.end(), refused_by_rules.begin(), refused_by_rules.end());
    // Admin acts with the genuine role and with the forged one stand side by side: member 5 is
    // removed, while the ban of member 6 is refused.
    log.push_back(room::make_admin_revoke(admin, id, member(5).public_key(), 3, role).value());
    log.push_back(
        room::make_admin_ban(admin, id, member(6).public_key(), 3, true, forged_role).value());
    log.push_back(
        room::make_owner_transfer(owner, id, admin.public_key(), 1, 9, forged_role).value());
    log.push_back(room::make_cert(owner, other, member(7).public_key(), 2).value());
    log.push_back(room::make_revoke(owner, id, member(8).public_key(), 4).value());

    core::State state;
    // Makes the stored form of a room from its records, all of them owned by the same key.
    auto stored = [&](const api::RoomId& rid, const std::vector<Signed>& records) {
        store::RoomRec rec;
        rec.id = rid.bytes;
        rec.owner = owner.public_key().bytes;
        for (const Signed& s : records)
            rec.objects.push_back(store::encode_obj(s));
        // An undecodable record, also in the middle.
        const auto at = std::min<std::ptrdiff_t>(40, std::ssize(rec.objects));
        // The log has 160 records, so the undecodable one goes in at place 40. For shorter lists
        // the place is their end, which keeps the iterator within the vector.
        rec.objects.insert(rec.objects.begin() + at, std::vector<std::uint8_t>{0xff, 0x01});
        return rec;
    };
    state.persist.rooms.push_back(stored(id, log));
    state.persist.rooms.push_back(stored(empty, {}));
    // stored() adds the undecodable record even to an empty list, so it has to be taken out again.
    state.persist.rooms.back().objects.clear();  // no records at all
    // This room has one good certificate and a record that is both forged and of another room. Bad
    // records of two rooms are thus checked in the same rebuild, and each must be charged to its
    // own room.
    state.persist.rooms.push_back(stored(
        other, {room::make_cert(owner, other, member(9).public_key(), 2).value(), cert_of(70)}));
    ASSERT_TRUE(lib::rebuild_rooms(state));

    for (const auto& rec : state.persist.rooms) {
        const api::RoomId rid{rec.id};
        // Decodes the stored bytes again, leaving out what cannot be decoded, and applies the rest
        // in one batch as the measure for the rebuilt room.
        std::vector<Signed> decoded;
        for (const auto& bytes : rec.objects)
            if (auto s = store::decode_obj(bytes))
                decoded.push_back(std::move(*s));
        room::RoomState want(rid, owner.public_key());
        (void)want.apply_batch(decoded);
        const auto& got = state.rooms.at(rid);
        EXPECT_EQ(got.state_hash(), want.state_hash());
        EXPECT_EQ(got.export_records(), want.export_records());
        EXPECT_EQ(got.known(), want.known());
    }
    const auto& big = state.rooms.at(id);
    // The owner, the admin and 90 members, less the two bad records, the
    // admin's removal and the owner's.
    EXPECT_EQ(big.members().size(), 88u);
    // The 60 bans by the owner count; the admin's ban of member 6, with its forged proof, does
    // not.
    EXPECT_EQ(big.banned().size(), 60u);
    EXPECT_FALSE(big.is_member(member(70).public_key()));
    EXPECT_FALSE(big.is_member(member(80).public_key()));
    EXPECT_TRUE(big.is_member(member(4).public_key())) << "removed by an outsider's appointee";
    EXPECT_TRUE(big.is_member(member(6).public_key())) << "a ban with a forged proof";
    EXPECT_EQ(big.owner(), owner.public_key()) << "a transfer with a forged proof";
    // A refused record must not be kept in the room either, not merely be without effect.
    for (const Signed& s : refused_by_rules)
        EXPECT_FALSE(big.has_signed(s));
    // The owner and member 9; in the room without records the owner alone is a member.
    EXPECT_EQ(state.rooms.at(other).members().size(), 2u);
    EXPECT_EQ(state.rooms.at(empty).members().size(), 1u);
}

TEST(StartTest, TheSavedLimitsAndQueueAreLoaded) {
    pt_test::TempDir root("pt_start_");
    const fs::path data = root.path() / "data";
    auto p = records("ann");
    // The two limits differ, so mixing up the directions would show.
    p.up_limit_bps = 1000;
    p.down_limit_bps = 2000;
    save_state(data, p);
    transfer::queue::Queue q;
    // An empty queue otherwise starts with next_id 1, so finding 5 proves that the document was
    // read.
    q.next_id = 5;
    write_file(data / "queue.v2.json", transfer::queue::write_document(q));
    RunningNode node;
    run_co([&]() -> boost::asio::awaitable<void> {
        {
            NodeConfig cfg{.data_dir = data};
            auto ok = co_await node.start(std::move(cfg));
            PT_CO_ASSERT(ok.has_value());
        }
        auto events = co_await node.until_event<api::Event::Limits>();
        EXPECT_EQ(events.back(), api::Event(api::Event::Limits{1000, 2000}));
        // The event shows what the user is told; these lines check that the limiters of the
        // connections really got the same rates.
        EXPECT_EQ(node.core->conn.up_limit.rate(), 1000u);
        EXPECT_EQ(node.core->conn.down_limit.rate(), 2000u);
        EXPECT_EQ(node.core->transfer.queue.with([](auto& qq) { return qq.next_id; }), 5u);
        (void)co_await node.stop();
    });
}

}  // namespace
}  // namespace pt_node
