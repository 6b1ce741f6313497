// Shares between real nodes on loopback QUIC: a folder one member shares
// appears for room-mates, browses, reaches a late-comer by digest, is
// indexed by manifest sync and searched, and vanishes when its sharer says
// goodbye.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "blake3.hpp"
#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/dispatch.hpp"
#include "conn/io.hpp"
#include "conn/net_settings.hpp"
#include "msg.hpp"
#include "rooms/moderation.hpp"
#include "shares/create.hpp"
#include "shares/fetch.hpp"
#include "shares/presence.hpp"
#include "shares/roomsearch.hpp"
#include "shares/sets.hpp"
#include "shares/shares_state.hpp"
#include "shares/sync.hpp"
#include "task.hpp"
#include "test_net.hpp"
#include "transfer/ctl.hpp"
#include "transfer/queue/engine.hpp"
#include "transfer/queue/queue.hpp"
#include "transfer/reply.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::shares {
namespace {

using namespace std::chrono_literals;
using testing::TestNet;
using testing::TestNode;

// What the node's download queue holds, asked the way the executor asks.
roomsearch::QueuedFiles queued_of(const TestNode& n) {
    return [c = n.core] { return transfer::queue::queued_all(*c); };
}
QueuedInShare queued_of(const TestNode& n, const core::ShareId& id) {
    return [c = n.core, id] { return transfer::queue::queued_indices(*c, id); };
}

template <typename E>
std::function<bool(const api::Event&)> is() {
    return [](const api::Event& e) { return e.as<E>() != nullptr; };
}

struct ThreeNodes : ::testing::Test {
    TestNet net{{.real_clock = true}};
    TestNode& ann = net.add("ann");
    TestNode& bob = net.add("bob");
    TestNode& cat = net.add("cat");
    api::RoomId room = net.make_roommates({&ann, &bob, &cat});
    pt_test::TempDir folder;

    ThreeNodes() {
        for (auto* a : {&ann, &bob, &cat})
            for (auto* b : {&ann, &bob, &cat})
                if (a != b)
                    net.give_hints(*a, *b);
    }
    void connect(TestNode& from, TestNode& to) {
        auto c = from.run(conn::ensure_conn(from.core, to.key));
        ASSERT_TRUE(c) << c.error().message();
    }
    ShareId share_folder() {
        std::filesystem::create_directories(folder.path() / "music");
        pt_test::write_file(folder.path() / "music" / "rock anthem.mp3", "la la la");
        pt_test::write_file(folder.path() / "music" / "ballad.mp3", "slow");
        pt_test::write_file(folder.path() / "notes.txt", "hello");
        auto made = ann.run(share_create(ann.core, api::cmd::CreateShare{room, folder.path()}));
        EXPECT_TRUE(made) << (made ? "" : made.error().message());
        return ann.core->shares.records.with([](auto& l) { return l.at(0).id; });
    }
};

// The share-list and heartbeat routes take records of any member (they
// are passed on), but only about a room both the node and the member are
// in: a record about someone outside the room, or about a room the node is
// not in, is refused with its reason and changes nothing.
TEST(ShareRoutes, RecordsAboutOutsidersOrForeignRoomsAreRefused) {
    TestNet net;
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    auto& cat = net.add("cat");
    const api::RoomId room = net.make_roommates({&ann, &bob}, "room");
    // A room of bob's that ann was removed from, whose state she still holds.
    const api::RoomId others = net.make_roommates({&bob, &ann, &cat}, "others");
    ann.core->state.with([&](core::State& st) {
        auto& rs = st.rooms.at(others);
        const auto revoke = pt_proto::room::make_revoke(bob.core->secret_key, others, ann.key,
                                                        rs.removal_epoch() + 1)
                                .value();
        ASSERT_TRUE(rs.apply(revoke).has_value());
    });
    (*ann.core->conn.nicks.lock())[bob.key] = "bob";
    namespace share = pt_proto::share;
    using pt_proto::sign::RecordKind;
    auto set_of = [](TestNode& owner, const api::RoomId& in) {
        share::ShareSet set{.room = in, .owner = owner.key, .seq = 1, .nick = owner.nick};
        share::ShareHeader h{.room = in, .name = "tunes", .count = 1, .manifest_size = 10};
        h.id.fill(3);
        h.manifest_root.fill(4);
        set.shares.push_back(h);
        return *pt_proto::msg::to_body(
            *pt_proto::sign::sign_value(owner.core->secret_key, RecordKind::ShareSet, set));
    };
    auto alive_of = [](TestNode& member, const api::RoomId& in) {
        const share::Alive a{.room = in, .member = member.key, .seq = 5};
        return *pt_proto::msg::to_body(
            *pt_proto::sign::sign_value(member.core->secret_key, RecordKind::Alive, a));
    };
    using FK = pt_proto::FrameKind;
    struct Case {
        const char* name;
        FK kind;
        core::Bytes body;
        std::string error;
    };
    const Case cases[] = {
        {"list of someone outside the room", FK::ShareSet, set_of(cat, room),
         "the sharer is not a member of that room"},
        {"list for a room the node is not in", FK::ShareSet, set_of(cat, others),
         "you are not in that room"},
        {"heartbeat of someone outside the room", FK::Alive, alive_of(cat, room),
         "heartbeat for a room we or the sender are not in"},
        {"heartbeat for a room the node is not in", FK::Alive, alive_of(cat, others),
         "heartbeat for a room we or the sender are not in"},
    };
    for (const auto& c : cases) {
        ann.events.clear();
        conn::dispatch_uni(*ann.core, bob.key, static_cast<std::uint16_t>(c.kind), c.body);
        ann.collect();
        std::vector<std::string> notices;
        for (const auto& e : ann.events)
            if (const auto* n = e.as<api::Event::Notice>())
                notices.push_back(n->text);
        EXPECT_EQ(notices, std::vector<std::string>{"ignored a bad message from bob: " + c.error})
            << c.name;
    }
    // Bob's own list for the room they share is taken: the sign that the
    // refusals above were for their reasons alone.
    conn::dispatch_uni(*ann.core, bob.key, static_cast<std::uint16_t>(FK::ShareSet),
                       set_of(bob, room));
    EXPECT_TRUE(net.wait_until(
        [&] { return ann.core->shares.records.with([&](auto& l) { return !l.empty(); }); },
        "bob's list taken"));
    ann.core->shares.records.with([&](auto& l) {
        for (const auto& r : l)
            EXPECT_EQ(r.from, bob.key.bytes) << r.name;
    });
    ann.core->shares.presence.with([&](auto& p) {
        EXPECT_FALSE(p.contains({room, cat.key}));
        EXPECT_FALSE(p.contains({others, cat.key}));
    });
}

TEST_F(ThreeNodes, AShareAppearsBrowsesSyncsIsSearchedAndGoesWithItsSharer) {
    connect(bob, ann);
    const ShareId id = share_folder();

    // bob is connected: the set is pushed to him.
    auto shared = net.wait_event(bob, is<api::Event::Share>());
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->as<api::Event::Share>()->info.id, id);

    // A file bob already queued is marked as had (a failed one is not).
    for (auto [n, state] :
         {std::pair{std::uint32_t{0}, transfer::queue::QS{transfer::queue::QS::Done{"/x"}}},
          std::pair{std::uint32_t{2}, transfer::queue::QS{transfer::queue::QS::Failed{"no"}}}}) {
        transfer::queue::QItem item;
        item.id = n + 1;
        item.share = id;
        item.index = n;
        item.room = room;
        item.state = state;
        bob.core->transfer.queue.lock()->items.push_back(item);
    }
    // Browsing fetches the file list over QUIC.
    auto browsed = bob.run(browse_share(bob.core, id, queued_of(bob, id)));
    ASSERT_TRUE(browsed) << browsed.error().message();
    auto rows = net.wait_event(bob, is<api::Event::ManifestRows>());
    ASSERT_TRUE(rows);
    const auto& r = rows->as<api::Event::ManifestRows>()->rows;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].path, (std::vector<std::string>{"music", "ballad.mp3"}));
    EXPECT_EQ((std::vector<bool>{r[0].have, r[1].have, r[2].have}),
              (std::vector<bool>{true, false, false}));

    // cat connects later: the digest exchange brings ann's set.
    connect(cat, ann);
    ASSERT_TRUE(net.wait_event(cat, is<api::Event::Share>()));
    // "Still syncing" until the sync has fetched and indexed the list.
    auto before = roomsearch::search_blocking(*cat.core, 1, room, "rock", 0, queued_of(cat));
    EXPECT_EQ(before.coverage.shares, 1u);
    EXPECT_EQ(before.coverage.searchable_shares, 0u);
    EXPECT_EQ(before.notes.size(), 1u);
    // The node's own sync task may have the list in hand already.
    (void)cat.run(sets::run_manifest_sync(cat.core));
    ASSERT_TRUE(net.wait_until(
        [&] { return cat.core->shares.index.with([&](auto& i) { return i.shares.contains(id); }); },
        10s, "the list indexed"));
    auto found = roomsearch::search_blocking(*cat.core, 2, room, "rock", 0, queued_of(cat));
    EXPECT_TRUE(found.notes.empty());
    ASSERT_EQ(found.hits.size(), 1u);
    EXPECT_EQ(found.hits[0].name, "rock anthem.mp3");
    ASSERT_EQ(found.hits[0].sources.size(), 1u);
    EXPECT_EQ(found.hits[0].sources[0].from, ann.key);
    EXPECT_TRUE(found.hits[0].sources[0].online);
    EXPECT_FALSE(found.hits[0].have);
    // Once queued, the hit is marked as had.
    transfer::queue::QItem queued;
    queued.share = id;
    queued.index = 1;  // music/rock anthem.mp3
    queued.room = room;
    queued.state = transfer::queue::QS::Waiting{};
    cat.core->transfer.queue.lock()->items.push_back(queued);
    EXPECT_TRUE(
        roomsearch::search_blocking(*cat.core, 3, room, "rock", 0, queued_of(cat)).hits.at(0).have);

    // ann says goodbye: her share leaves both views at once.
    sets::push_goodbyes(ann.core);
    ASSERT_TRUE(net.wait_event(bob, is<api::Event::ShareGone>()));
    ASSERT_TRUE(net.wait_event(cat, is<api::Event::ShareGone>()));
    EXPECT_FALSE(cat.core->shares.index.with([&](auto& i) { return i.shares.contains(id); }));
}

// A set reaches a member the sharer is not connected to: the member who got
// it passes it on to its own connected room-mates (never back, never to the
// sharer).
TEST_F(ThreeNodes, ASetIsForwardedToMembersTheSharerCannotReach) {
    connect(bob, ann);
    connect(cat, bob);
    const ShareId id = share_folder();
    auto got = net.wait_event(cat, is<api::Event::Share>());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->as<api::Event::Share>()->info.id, id);
    EXPECT_FALSE(conn::live_conn(*cat.core, ann.key));
    EXPECT_TRUE(cat.core->shares.sets.with([&](auto& s) { return s.contains({room, ann.key}); }));
}

// Leaving takes everything of the room along: share records and their
// stored lists, the index, queue items (done ones stay), downloads of the
// room's offers (uploads stay), presence and sets; the open search stays
// and its re-run says the room is gone.
TEST_F(ThreeNodes, LeavingARoomTakesItsSharesQueueIndexAndDownloadsAlong) {
    connect(bob, ann);
    const ShareId id = share_folder();
    ASSERT_TRUE(net.wait_event(bob, is<api::Event::Share>()));
    // The node's own sync task may have the list in flight already, so this
    // pass can end before the list is indexed.
    (void)bob.run(sets::run_manifest_sync(bob.core));
    ASSERT_TRUE(net.wait_until(
        [&] { return bob.core->shares.index.with([&](auto& i) { return i.shares.contains(id); }); },
        20s, "the list indexed"));
    ASSERT_TRUE(bob.core->store->read_manifest(id));
    ASSERT_FALSE(bob.core->shares.presence.with([&](auto& p) { return p.empty(); }));
    ASSERT_FALSE(bob.core->shares.sets.with([&](auto& s) { return s.empty(); }));

    bob.run(roomsearch::search_command(bob.core, 7, room, "rock", 0, queued_of(bob)));
    auto first = net.wait_event(bob, is<api::Event::SearchResults>());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->as<api::Event::SearchResults>()->hits.size(), 1u);

    // Queue items of the room in every state that matters, one of another
    // room; a running download and an upload of one of the room's offers.
    api::RoomId other = room;
    other.bytes[0] ^= 1;
    auto item = [&](std::uint64_t n, transfer::queue::QS state, const api::RoomId& in) {
        transfer::queue::QItem i;
        i.id = n;
        i.share = id;
        i.index = static_cast<std::uint32_t>(n);
        i.room = in;
        i.from = ann.key.bytes;
        i.size = 10;
        i.state = std::move(state);
        return i;
    };
    auto running = item(1, transfer::queue::QS::Active{}, room);
    running.xfer = 501;
    bob.core->transfer.queue.lock()->items = {running, item(2, transfer::queue::QS::Paused{}, room),
                                              item(3, transfer::queue::QS::Done{"/d/x"}, room),
                                              item(4, transfer::queue::QS::Waiting{}, other)};
    auto queue_ctl = transfer::Ctl::make();
    bob.core->transfer.xfer.ctls.lock()->insert_or_assign(501, queue_ctl);
    store::OfferRec offer;
    offer.id.fill(0x42);
    offer.room = room.bytes;
    offer.from = ann.key.bytes;
    bob.core->state.with([&](core::State& s) { s.persist.offers.push_back(offer); });
    auto down = transfer::Ctl::make(), up = transfer::Ctl::make();
    for (auto [xid, dir, ctl] : {std::tuple{502, api::Direction::Download, down},
                                 std::tuple{503, api::Direction::Upload, up}}) {
        api::TransferInfo row;
        row.id = static_cast<std::uint64_t>(xid);
        row.offer = offer.id;
        row.direction = dir;
        row.peer = ann.key;
        bob.core->transfer.xfer.infos.lock()->insert_or_assign(row.id, row);
        bob.core->transfer.xfer.ctls.lock()->insert_or_assign(row.id, ctl);
    }
    bob.collect();
    bob.events.clear();

    rooms::leave_room(*bob.core, room);

    EXPECT_TRUE(bob.core->shares.records.with([&](auto& l) { return l.empty(); }));
    EXPECT_FALSE(bob.core->store->read_manifest(id));
    EXPECT_TRUE(bob.core->shares.index.with([&](auto& i) { return i.shares.empty(); }));
    EXPECT_TRUE(bob.core->shares.presence.with([&](auto& p) { return p.empty(); }));
    EXPECT_TRUE(bob.core->shares.sets.with([&](auto& s) { return s.empty(); }));
    EXPECT_TRUE(bob.core->state.with([&](core::State& s) { return s.persist.offers.empty(); }));
    std::vector<std::uint64_t> left;
    for (const auto& i : bob.core->transfer.queue.lock()->items)
        left.push_back(i.id);
    EXPECT_EQ(left, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(queue_ctl->mode(), transfer::kModeCancel);
    EXPECT_EQ(down->mode(), transfer::kModeCancel);
    EXPECT_NE(up->mode(), transfer::kModeCancel);

    // The queue is shown once, the room goes, then its share.
    bob.collect();
    std::vector<std::string> seen;
    for (const auto& e : bob.events) {
        if (e.as<api::Event::Queue>())
            seen.push_back("queue");
        else if (e.as<api::Event::RoomLeft>())
            seen.push_back("left");
        else if (auto* g = e.as<api::Event::ShareGone>())
            seen.push_back(g->share == id ? "gone" : "gone?");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"queue", "left", "gone"}));

    // The open search outlives the room; its re-run says so.
    bob.events.clear();
    bob.run(roomsearch::rerun_open_searches(bob.core, queued_of(bob)));
    bob.collect();
    ASSERT_EQ(bob.events.size(), 1u);
    ASSERT_TRUE(bob.events[0].as<api::Event::SearchResults>());
    const auto& res = *bob.events[0].as<api::Event::SearchResults>();
    EXPECT_TRUE(res.hits.empty());
    EXPECT_EQ(res.notes, (std::vector<std::string>{roomsearch::kNotInRoom}));

    // No transfer runs behind the planted rows: without this the shutdown
    // would wait its 3 s for them to end.
    bob.core->transfer.xfer.ctls.lock()->clear();
}

// The stored copy of a room-mate's list is only a cache: a data folder that
// cannot take it (a full disk; here `shares` is a file) still shows the list.
TEST_F(ThreeNodes, AFileListIsShownWhenTheDataFolderCannotKeepACopy) {
    connect(bob, ann);
    const ShareId id = share_folder();
    ASSERT_TRUE(net.wait_event(bob, is<api::Event::Share>()));
    const auto shares_dir = bob.core->store->shares_dir();
    std::filesystem::remove_all(shares_dir);
    pt_test::write_file(shares_dir, "not a folder");
    auto browsed = bob.run(browse_share(bob.core, id, queued_of(bob, id)));
    ASSERT_TRUE(browsed) << browsed.error().message();
    auto rows = net.wait_event(bob, is<api::Event::ManifestRows>());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->as<api::Event::ManifestRows>()->rows.size(), 3u);
    EXPECT_FALSE(bob.core->store->read_manifest(id).has_value());
}

TEST_F(ThreeNodes, FileListRequestsAreRefusedUnlessTheyNameAnOwnCurrentShare) {
    connect(bob, ann);
    const ShareId id = share_folder();
    ASSERT_TRUE(net.wait_event(bob, is<api::Event::Share>()));
    auto rec = *find_share(*bob.core, id);
    struct Case {
        const char* what;
        std::function<void(store::ShareRec&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"stale root", [](store::ShareRec& r) { r.manifest_root[0] ^= 1; },
         "ann does not have this file list"},
        {"unknown share", [](store::ShareRec& r) { r.raw[0] ^= 1; },
         "ann does not have this file list"},
        {"past the end", [](store::ShareRec& r) { r.manifest_size += 1; },
         "ann does not have this file list"},
    };
    for (const auto& c : cases) {
        auto changed = rec;
        c.change(changed);
        auto got = bob.run(fetch_from(bob.core, changed, ann.key));
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message, c.error) << c.what;
    }
    // A stored list that does not match is ignored and fetched again.
    ASSERT_TRUE(bob.core->store->write_manifest(id, pt_base::Bytes{1, 2, 3}));
    auto again = bob.run(get_manifest(bob.core, rec));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)->entries.size(), 3u);
}

// Names that differ only by a character that draws nothing browse as two
// rows that read differently: the invisible one as an escape.
TEST_F(ThreeNodes, BrowseRowsShowWhatDrawsNothing) {
    connect(bob, ann);
    pt_test::write_file(folder.path() / "a\u200Bb.txt", "one");
    pt_test::write_file(folder.path() / "ab.txt", "two");
    pt_test::write_file(folder.path() / "\u202Etxt.exe", "three");
    auto made = ann.run(share_create(ann.core, api::cmd::CreateShare{room, folder.path()}));
    ASSERT_TRUE(made) << made.error().message();
    const ShareId id = ann.core->shares.records.with([](auto& l) { return l.at(0).id; });
    ASSERT_TRUE(net.wait_event(bob, is<api::Event::Share>()));
    auto browsed = bob.run(browse_share(bob.core, id, queued_of(bob, id)));
    ASSERT_TRUE(browsed) << browsed.error().message();
    auto rows = net.wait_event(bob, is<api::Event::ManifestRows>());
    ASSERT_TRUE(rows);
    std::vector<std::vector<std::string>> paths;
    for (const auto& r : rows->as<api::Event::ManifestRows>()->rows)
        paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::vector<std::string>>{
                         {"ab.txt"}, {"a\\u{200B}b.txt"}, {"\\u{202E}txt.exe"}}));
}

// A sharer whose node announces file lists this version cannot read, or
// that are not what it announced: the browse names the sharer, the share
// and what is wrong; the share is shown as unreadable; and the list is not
// asked for again.
TEST_F(ThreeNodes, ARefusedFileListNamesSharerShareAndReason) {
    connect(bob, ann);
    using pt_proto::share::ManifestEntry;
    auto list = [](std::vector<ManifestEntry> entries) {
        return pt_proto::share::Manifest{std::move(entries)}.encode().value();
    };
    struct Case {
        const char* name;
        pt_base::Bytes bytes;
        std::uint32_t count;  // as announced
        std::string error;
    };
    const std::string unreadable = "has a file list this version cannot read: ";
    const Case cases[] = {
        {"photos", list({{{".."}, 1, {}}}), 1,
         "ann's share \"photos\" " + unreadable + "a name is not allowed"},
        {"music", list({{{"b"}, 1, {}}, {{"a"}, 1, {}}}), 2,
         "ann's share \"music\" " + unreadable + "its entries are out of order or repeated"},
        {"junk",
         {0xff, 0xff, 0xff},
         1,
         "ann's share \"junk\" " + unreadable + "it is damaged or in an unknown format"},
        {"short", list({{{"a"}, 1, {}}}), 2,
         "ann's share \"short\" has a file list that does not match what was announced"},
    };
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ann's node shares the bytes as they are, as a modified node would:
        // its record, its stored list and its set, announced anew.
        store::ShareRec rec;
        rec.raw.fill(++n);
        rec.id = pt_proto::share::effective_id(room, ann.key, rec.raw);
        rec.room = room.bytes;
        rec.from = ann.key.bytes;
        rec.from_nick = "ann";
        rec.name = c.name;
        rec.count = c.count;
        rec.total_size = c.count;
        rec.manifest_root = pt_hash::hash(c.bytes);
        rec.manifest_size = c.bytes.size();
        rec.mine = true;
        ASSERT_TRUE(ann.core->store->write_manifest(rec.id, c.bytes));
        ann.core->shares.records.with([&](auto& l) { l.push_back(rec); });
        auto set = sets::rebuild_my_set(*ann.core, room);
        ASSERT_TRUE(set) << set.error().message();
        sets::push_set(ann.executor(), ann.core, room, *set, {});
        ASSERT_TRUE(net.wait_event(bob, [&](const api::Event& e) {
            const auto* s = e.as<api::Event::Share>();
            return s && s->info.id == rec.id;
        }));

        auto browsed = bob.run(browse_share(bob.core, rec.id, queued_of(bob, rec.id)));
        ASSERT_FALSE(browsed);
        EXPECT_EQ(browsed.error().message(), c.error);
        // Shown as unreadable (manifest sync may have come first: the same).
        ASSERT_TRUE(net.wait_event(bob, [&](const api::Event& e) {
            const auto* s = e.as<api::Event::Share>();
            return s && s->info.id == rec.id && s->info.unreadable == c.error;
        }));
        // Not asked for again: ann no longer has it, and the answer stays.
        std::filesystem::remove(ann.core->store->manifest_path(rec.id));
        auto again = bob.run(browse_share(bob.core, rec.id, queued_of(bob, rec.id)));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), c.error);
    }
    // The snapshot shows them unreadable too.
    const auto shown = bob.core->shares.records.with([](auto& l) { return l; });
    for (const auto& r : shown)
        EXPECT_FALSE(share_info(*bob.core, r).unreadable.empty()) << r.name;
}

}  // namespace
}  // namespace pt_node::shares

namespace pt_node::shares {
namespace {

using namespace std::chrono_literals;
using pt_proto::FetchReply;
using testing::TestNet;
using testing::TestNode;

// A sharer that answers file-list requests from a script: the replies for
// the n-th request (none: it keeps the request waiting without a word).
struct ScriptedSharer {
    pt_net::Endpoint ep;
    std::function<std::vector<FetchReply>(int)> script;
    std::mutex mu;
    std::vector<pt_rt::Instant> arrivals;
    std::vector<pt_net::SendStream> held;

    ScriptedSharer(std::uint64_t max_bidi, std::function<std::vector<FetchReply>(int)> s)
        : script(std::move(s)) {
        pt_net::EndpointConfig c;
        c.alpns = {std::string(conn::kAlpn)};
        c.transport = pt_net::node_transport_config();
        c.transport.max_streams_bidi = max_bidi;
        c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
        c.address_discovery = false;
        ep = pt_net::Endpoint::bind(std::move(c)).value();
    }
    api::PeerKey key() const { return conn::from_net_key(ep.key()); }

    // The sharer's tasks still running (or not yet freed): it must outlive them.
    std::atomic<int> tasks{0};
    struct Running {
        std::atomic<int>& n;
        explicit Running(std::atomic<int>& count) : n(count) { ++n; }
        ~Running() { --n; }
    };

    boost::asio::awaitable<void> serve_conn(pt_net::Connection conn, pt_rt::Clock& clock) {
        Running running(tasks);
        for (;;) {
            auto bi = co_await conn.accept_bi();
            if (!bi)
                co_return;
            auto& [send, recv] = *bi;
            auto frame = co_await conn::io::read_frame(recv, std::chrono::seconds(5));
            if (!frame)
                continue;
            int n;
            {
                std::lock_guard lk(mu);
                n = static_cast<int>(arrivals.size());
                arrivals.push_back(clock.now());
            }
            for (const auto& r : script(n))
                (void)co_await transfer::reply(send, r);
            std::lock_guard lk(mu);
            held.push_back(std::move(send));
        }
    }
    boost::asio::awaitable<void> serve(pt_rt::Clock& clock) {
        Running running(tasks);
        for (;;) {
            auto inc = co_await ep.accept();
            if (!inc)
                co_return;
            auto conn = co_await inc->accept();
            if (conn)
                pt_rt::spawn_detached(co_await boost::asio::this_coro::executor,
                                      serve_conn(std::move(*conn), clock));
        }
    }
    std::vector<pt_rt::Duration> gaps() {
        std::lock_guard lk(mu);
        std::vector<pt_rt::Duration> out;
        for (std::size_t i = 1; i < arrivals.size(); ++i)
            out.push_back(arrivals[i] - arrivals[i - 1]);
        return out;
    }
};

struct Scripted : ::testing::Test {
    static constexpr pt_rt::Duration kStep = 50ms;
    TestNet net;
    TestNode& bob = net.add("bob");

    // Runs one fetch from the sharer while the virtual clock moves, by
    // `step` at most, whenever the nodes are idle; gives its error (empty on
    // success) and the virtual time used. The clock reaches each deadline
    // exactly, so a measured wait is the node's own unless a move came
    // while a reply was on its way (one step at most).
    std::pair<std::string, pt_rt::Duration> fetch(ScriptedSharer& sharer,
                                                  pt_rt::Duration step = kStep) {
        // A room-mate of bob's, so the connection is not leashed.
        api::RoomId room;
        room.bytes.fill(9);
        auto cert = pt_proto::room::make_cert(bob.core->secret_key, room, sharer.key(), 0).value();
        bob.core->state.with([&](core::State& st) {
            auto it = st.rooms.try_emplace(room, room, bob.key).first;
            (void)it->second.apply(cert);
        });
        // Its datagrams count as the nodes' own: the clock stays still while
        // a request or a reply is on its way.
        net.watch(sharer.ep);
        ++sharer.tasks;  // until serve() has started
        bob.start([](ScriptedSharer& sh, pt_rt::Clock& clock) -> boost::asio::awaitable<void> {
            co_await sh.serve(clock);
            --sh.tasks;
        }(sharer, net.clock));
        (*bob.core->conn.addr_hints.lock())[sharer.key()] = {sharer.ep.bound_sockets().at(0)};
        store::ShareRec rec;
        rec.id.fill(1);
        rec.raw.fill(1);
        rec.from = sharer.key().bytes;
        rec.manifest_size = 100;
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto out = std::make_shared<std::string>();
        auto run = [](std::shared_ptr<core::Core> core, store::ShareRec rec, api::PeerKey from,
                      std::shared_ptr<std::atomic<bool>> done,
                      std::shared_ptr<std::string> out) -> boost::asio::awaitable<void> {
            auto r = co_await fetch_from(core, rec, from);
            *out = r ? "" : r.error().message;
            done->store(true);
        };
        const auto start = net.clock.now();
        bob.start(run(bob.core, rec, sharer.key(), done, out));
        EXPECT_TRUE(net.run_until([&] { return done->load(); }, "the fetch's end", {.step = step}));
        auto used = net.clock.now() - start;
        bob.run([](pt_net::Endpoint ep) -> boost::asio::awaitable<void> {
            co_await ep.close();
        }(sharer.ep));
        EXPECT_TRUE(net.wait_until([&] { return sharer.tasks.load() == 0; },
                                   "the scripted sharer's tasks ending after its close", 20s));
        return {*out, used};
    }
};

TEST_F(Scripted, BusyNineTimesThenGivesUp) {
    ScriptedSharer sharer(100, [](int) { return std::vector<FetchReply>{FetchReply::Busy{}}; });
    auto [error, used] = fetch(sharer);
    EXPECT_EQ(error, "anon is busy right now");
    auto gaps = sharer.gaps();
    ASSERT_EQ(gaps.size(), 8u);
    for (auto g : gaps) {
        EXPECT_GE(g, 1000ms);
        EXPECT_LE(g, 1300ms + kStep);
    }
}

TEST_F(Scripted, RetryAfterIsClampedAndRefusalsEndAtOnce) {
    ScriptedSharer quick(100, [](int n) {
        return n == 0 ? std::vector<FetchReply>{FetchReply::RetryAfter{50}}
                      : std::vector<FetchReply>{FetchReply::Gone{}};
    });
    EXPECT_EQ(fetch(quick).first, "anon does not have this file list");
    ASSERT_EQ(quick.gaps().size(), 1u);
    EXPECT_GE(quick.gaps()[0], 150ms);

    ScriptedSharer slow(100, [](int n) {
        return n == 0 ? std::vector<FetchReply>{FetchReply::Queued{1, 0},
                                                FetchReply::RetryAfter{60000}}
                      : std::vector<FetchReply>{FetchReply::NotAllowed{}};
    });
    EXPECT_EQ(fetch(slow).first, "anon does not have this file list");
    ASSERT_EQ(slow.gaps().size(), 1u);
    EXPECT_LE(slow.gaps()[0], 5300ms + kStep);

    ScriptedSharer bad(100, [](int) { return std::vector<FetchReply>{FetchReply::BadRequest{}}; });
    EXPECT_EQ(fetch(bad).first, "anon does not have this file list");
}

TEST_F(Scripted, SilentOrStreamlessSharersEndWithinTheLimits) {
    // One reply, then silence: a reply read waits 45 s at most.
    ScriptedSharer silent(100,
                          [](int) { return std::vector<FetchReply>{FetchReply::Preparing{}}; });
    auto [error, used] = fetch(silent, 5s);
    EXPECT_EQ(error, "timed out waiting for peer");
    // The upper bounds tell the limits apart (45 s, 120 s, 180 s).
    EXPECT_GE(used, 45s);
    EXPECT_LT(used, 120s);
    // No stream can be opened: the 120 s deadline ends it.

    ScriptedSharer closed(0, [](int) { return std::vector<FetchReply>{}; });
    auto [error2, used2] = fetch(closed, 5s);
    EXPECT_EQ(error2, "timed out waiting for anon's file list");
    EXPECT_GE(used2, 120s);
    EXPECT_LT(used2, 180s);
}

}  // namespace
}  // namespace pt_node::shares
