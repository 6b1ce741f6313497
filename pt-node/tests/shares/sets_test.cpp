/*
 * Checks how a node builds, stores, sends and receives signed share sets, the per-room lists of
 * what a member shares. The first half follows the node's own sets: rebuild_my_set signs the
 * current records with a rising seq, save_sets and load_sets carry them across a restart, and
 * plan_push picks the receivers. The second half feeds signed bodies from a room-mate into
 * apply_set and reads the outcome from shared state: the record list, the held sets keyed by room
 * and owner, and the events drained from the core. A room must be joined and the mate admitted
 * before apply_set accepts anything.
 */
#include "shares/sets.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "conn/conn_state.hpp"
#include "msg.hpp"
#include "node_testing.hpp"
#include "shares/shares_state.hpp"
#include "shares_testing.hpp"
#include "task.hpp"

namespace pt_node::shares::sets {
namespace {

using testing::CoreFixture;
using testing::manifest_of;
using testing::rec_of;
using testing::room_id;
namespace share = pt_proto::share;

// Opens the record under the kind it was signed for; a set signed under another kind is not
// accepted, as the loading test below shows.
share::ShareSet opened(const Signed& s) {
    return s.open<share::ShareSet>(pt_proto::sign::RecordKind::ShareSet).value().record;
}

// The rows fit a budget of 2,000,000 divided by the members and held between 20,000 and 250,000.
// Eight members get exactly 250,000, nine get 222,222 (rounded down), and from 100 on the floor
// applies. No members gives the upper bound instead of a division by zero.
TEST(SharerEntryQuota, DividesTheIndexBudget) {
    struct Case {
        std::uint64_t members, quota;
    };
    const Case cases[] = {{0, 250'000},  {1, 250'000},      {8, 250'000},
                          {9, 222'222},  {100, 20'000},     {2'000'000, 20'000},
                          {2'000'001, 20'000}};
    for (const auto& c : cases)
        EXPECT_EQ(sharer_entry_quota(c.members), c.quota) << c.members;
}

TEST(HeaderConversions, CopyTheAnnouncedFields) {
    auto key = testing::key_of(65).public_key();
    auto rec = rec_of(manifest_of({"a", "b"}), 4, room_id(2), key, true);
    // The raw id is given a pattern of its own so that the test can follow it into the header's id
    // and back.
    rec.raw.fill(9);
    rec.first_seen_ms = 77;
    auto h = header_for(rec);
    EXPECT_EQ(h.id, rec.raw);
    EXPECT_EQ(h.room, room_id(2));
    EXPECT_EQ(h.first_seen_ms, 77u);
    share::ShareSet set;
    set.room = room_id(2);
    set.owner = key;
    // The way back is not a plain inverse: the header's first_seen_ms of 77 gives way to the
    // caller's 1234, and the record is neither marked as the node's own nor tied to a local
    // folder.
    auto back = rec_from_header(set, h, rec.id, "nick", false, 1234);
    EXPECT_EQ(back.raw, rec.raw);
    EXPECT_EQ(back.manifest_root, rec.manifest_root);
    EXPECT_EQ(back.count, 2u);
    EXPECT_FALSE(back.mine);
    EXPECT_FALSE(back.searchable);
    EXPECT_EQ(back.first_seen_ms, 1234u);
    EXPECT_EQ(back.root_dir, std::nullopt);
}

struct Sets : ::testing::Test {
    CoreFixture f{{.no_endpoint = true}};
    api::RoomId room = room_id(1);

    // Replaces the whole record list, so own_shares(41) after own_shares(40) leaves 41 records,
    // not 81. Each share gets its own file name and tag; the cast to one byte keeps tags distinct
    // up to 256 shares.
    void own_shares(std::size_t n) {
        f.core->shares.records.with([&](auto& l) {
            l.clear();
            for (std::size_t i = 0; i < n; ++i) {
                auto r = rec_of(manifest_of({"f" + std::to_string(i)}),
                                static_cast<std::uint8_t>(i), room, f.core->public_key, true);
                l.push_back(r);
            }
        });
    }
    // Reads the seq held in memory, not the one on disk. at() throws if no set was built for the
    // room yet, so call it after a rebuild.
    std::uint64_t stored_seq() {
        return f.core->shares.sets.with([&](auto& s) {
            return s.at({room, f.core->public_key}).seq;
        });
    }
};

TEST_F(Sets, FortyOwnSharesPassAndTheFortyFirstIsRefused) {
    own_shares(40);
    auto set = rebuild_my_set(*f.core, room);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    EXPECT_EQ(opened(*set).shares.size(), 40u);
    // Taken before the refused rebuild, to show that a refusal leaves the held set as it was.
    const auto seq = stored_seq();
    own_shares(41);
    auto refused = rebuild_my_set(*f.core, room);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "you can share at most 40 things per room; remove one first");
    EXPECT_EQ(stored_seq(), seq);
}

// With the clock standing still, the first set takes the current time as its seq and the next must
// be one higher, or receivers would ignore it as stale.
TEST_F(Sets, SeqRisesWithinAMillisecondAndAcrossRestarts) {
    own_shares(1);
    auto a = rebuild_my_set(*f.core, room).value();
    auto b = rebuild_my_set(*f.core, room).value();
    EXPECT_EQ(opened(a).seq, f.core->now_ms());  // the clock stands still here
    EXPECT_EQ(opened(b).seq, opened(a).seq + 1);
    EXPECT_EQ(opened(b).nick, "ann");
    EXPECT_TRUE(opened(b).addrs.empty());  // not LAN-only

    // Nothing here calls save_sets, so finding the set in the store shows that rebuild_my_set
    // writes it out itself.
    auto loaded = load_sets(*f.core->store, f.core->public_key);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.at({room, f.core->public_key}).seq, opened(b).seq);
    EXPECT_EQ(loaded.at({room, f.core->public_key}).set, b);
    // A restart with the same file: the next set is newer still.
    f.core->shares.sets.with([&](auto& s) { s = loaded; });
    // The clock has not moved, so the higher seq can come only from the reloaded set: the first
    // was now, the second now + 1, this one now + 2.
    auto c = rebuild_my_set(*f.core, room).value();
    EXPECT_EQ(opened(c).seq, opened(b).seq + 1);
}

// Six records go into the file and one set comes out. Someone else's set, one describing another
// owner, one with contents that do not fit and one of the wrong kind are dropped; the two good
// ones share the same room and owner, and seq 5 is kept over 4.
TEST_F(Sets, LoadingKeepsOnlyValidOwnSets) {
    auto other = testing::key_of(66);
    auto sign = [&](const pt_proto::sign::SecretKey& key, share::ShareSet set) {
        return pt_proto::sign::sign_value(key, pt_proto::sign::RecordKind::ShareSet, set).value();
    };
    share::ShareSet own;
    own.room = room;
    own.owner = f.core->public_key;
    own.seq = 5;
    share::ShareSet mates = own;
    mates.owner = other.public_key();
    share::ShareSet about_other = own;  // signed by us, describing someone else
    about_other.owner = other.public_key();
    // The set claims room 3 while its one header belongs to room 1. The signature is good, so it
    // is the content that must rule it out.
    share::ShareSet invalid = own;
    invalid.room = room_id(3);
    invalid.shares.push_back(header_for(rec_of(manifest_of({"a"}), 1, room, own.owner, true)));
    // Same content and key as the good set, but signed as another record kind; a signature must
    // not carry over from one kind to another.
    auto wrong_kind = pt_proto::sign::sign_value(f.core->secret_key,
                                                 pt_proto::sign::RecordKind::Alive, own).value();
    share::ShareSet older = own;
    older.seq = 4;

    std::vector<Signed> records{sign(f.core->secret_key, older),
                                sign(other, mates),
                                sign(f.core->secret_key, about_other),
                                sign(f.core->secret_key, invalid),
                                wrong_kind,
                                sign(f.core->secret_key, own)};
    auto bytes = encode_sets(records);
    bytes.push_back(0x42);  // trailing bytes are ignored
    ASSERT_TRUE(f.core->store->save_raw(kSetsFile, bytes));
    auto loaded = load_sets(*f.core->store, f.core->public_key);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.at({room, own.owner}).seq, 5u);
    EXPECT_TRUE(store::parses_as_signed_list(bytes));

    // A damaged file loads as nothing (start-up moves it aside first).
    ASSERT_TRUE(f.core->store->save_raw(kSetsFile, pt_base::Bytes{5, 1}));
    EXPECT_FALSE(store::parses_as_signed_list(pt_base::Bytes{5, 1}));
    // Damaged bytes give an empty result, not an error, so the caller cannot tell them from a file
    // without sets; parses_as_signed_list is what tells the two apart.
    EXPECT_TRUE(load_sets(*f.core->store, f.core->public_key).empty());
}

TEST_F(Sets, SavingWritesOwnSetsOnlyAndNothingOnceStopping) {
    own_shares(1);
    auto mine = rebuild_my_set(*f.core, room).value();
    auto other = testing::key_of(67);
    share::ShareSet mates;
    mates.room = room;
    mates.owner = other.public_key();
    auto signed_mates =
        pt_proto::sign::sign_value(other, pt_proto::sign::RecordKind::ShareSet, mates).value();
    // A room-mate's set lives in the same map as the node's own, so save_sets has to filter by
    // owner. The file must come out as if this entry were not there.
    f.core->shares.sets.with([&](auto& s) {
        s[{room, mates.owner}] = core::HeldSet{1, signed_mates};
    });
    save_sets(*f.core);
    auto raw = f.core->store->load_raw(kSetsFile).value().value();
    EXPECT_EQ(raw, encode_sets({mine}));

    // The map is emptied after stopping is set. A save that still went ahead would replace the
    // file with an empty list, so unchanged bytes prove that it did nothing.
    f.core->stopping = true;
    f.core->shares.sets.with([&](auto& s) { s.clear(); });
    save_sets(*f.core);
    EXPECT_EQ(f.core->store->load_raw(kSetsFile).value().value(), raw);
}

TEST_F(Sets, PushGoesToTheOtherMembers) {
    testing::join_own_room(f, room);
    auto mate_key = testing::key_of(68);
    // The node's own key signs the certificate, as it does for the room it joined above; applying
    // it makes the mate a member.
    auto cert = pt_proto::room::make_cert(f.core->secret_key, room, mate_key.public_key(), 0).value();
    f.core->state.with([&](core::State& st) { (void)st.rooms.at(room).apply(cert); });
    own_shares(1);
    auto set = rebuild_my_set(*f.core, room).value();
    auto plan = plan_push(*f.core, room, set, {});
    // The node is a member too but is left out of its own push. The last argument lists peers to
    // leave out as well, and a room the node does not know yields no receivers.
    EXPECT_EQ(plan.to, std::vector<pt_proto::PeerKey>{mate_key.public_key()});
    // These are the same body bytes that apply_set takes on the receiving side.
    EXPECT_EQ(plan.bytes, pt_proto::msg::to_body(set).value());
    EXPECT_TRUE(plan_push(*f.core, room, set, std::vector<pt_proto::PeerKey>{mate_key.public_key()}).to.empty());
    EXPECT_TRUE(plan_push(*f.core, room_id(9), set, {}).to.empty());
}

// A set names the sharer's direct addresses whether or not it runs LAN-only
// (without a relay they are the only way room-mates can reach it), and none
// in relay-only mode.
TEST(LanAddrs, DirectAddressesUnlessRelayOnly) {
    CoreFixture lan({.offline = true});
    CoreFixture online({.nick = "bob"});
    for (CoreFixture* f : {&lan, &online}) {
        auto addrs = my_lan_addrs(*f->core);
        ASSERT_FALSE(addrs.empty()) << f->core->offline;
        EXPECT_LE(addrs.size(), 4u);
        EXPECT_TRUE(addrs[0].starts_with("127.0.0.1:")) << addrs[0];
    }
    // With relay_only set the list must be empty, so that a set built from it gives away no direct
    // address.
    CoreFixture hidden({.nick = "cat", .relay_only = true});
    EXPECT_TRUE(my_lan_addrs(*hidden.core).empty());
}

}  // namespace
}  // namespace pt_node::shares::sets

namespace pt_node::shares::sets {
namespace {

struct Apply : ::testing::Test {
    CoreFixture f{{.no_endpoint = true}};
    api::RoomId room = room_id(1);
    pt_proto::sign::SecretKey mate = testing::key_of(69);

    // The order matters: admit looks the room up with at(), which throws if the room has not been
    // joined yet.
    Apply() {
        testing::join_own_room(f, room);
        admit(mate.public_key());
    }
    void admit(const pt_proto::PeerKey& k) {
        auto cert = pt_proto::room::make_cert(f.core->secret_key, room, k, 0).value();
        f.core->state.with([&](core::State& st) { (void)st.rooms.at(room).apply(cert); });
    }
    // A header of a share with `files` files and id byte `tag`.
    share::ShareHeader header(std::uint8_t tag, std::uint32_t files = 1, std::uint8_t root = 0) {
        share::ShareHeader h;
        h.room = room;
        h.id.fill(tag);
        h.name = "share " + std::to_string(tag);
        h.count = files;
        // A root of 0 falls back to the tag. So header(2) and header(2, 1, 0x77) share an id but
        // differ in their manifest root, which is how the tests model changed content.
        h.manifest_root.fill(root ? root : tag);
        h.manifest_size = 10;
        return h;
    }
    // The owner is the mate whoever signs, so passing another signer gives a set whose signature
    // does not match the member it describes.
    pt_base::Bytes set_body(std::uint64_t seq, std::vector<share::ShareHeader> headers,
                            const pt_proto::sign::SecretKey* signer = nullptr,
                            std::string nick = "bob") {
        share::ShareSet set;
        set.room = room;
        set.owner = mate.public_key();
        set.seq = seq;
        set.nick = std::move(nick);
        set.shares = std::move(headers);
        auto s = pt_proto::sign::sign_value(signer ? *signer : mate,
                                            pt_proto::sign::RecordKind::ShareSet, set)
                     .value();
        return pt_proto::msg::to_body(s).value();
    }
    // Runs the coroutine to its end and hands back its status. The lambda may capture by reference
    // because run_co returns after the work is done.
    pt_base::Status apply(const pt_base::Bytes& body) {
        pt_base::Status out;
        testing::run_co([&]() -> boost::asio::awaitable<void> {
            out = co_await apply_set(f.core, mate.public_key(), body);
        });
        return out;
    }
    // Copies the records out under the lock and keeps their list order, which the quota test
    // relies on.
    std::vector<store::ShareRec> mates_recs() {
        return f.core->shares.records.with([&](auto& l) {
            std::vector<store::ShareRec> out;
            for (const auto& r : l)
                if (r.from == mate.public_key().bytes)
                    out.push_back(r);
            return out;
        });
    }
    // "share+{tag}" for Share, "gone" for ShareGone, in order ("room" for
    // RoomUpdated when `rooms`).
    std::vector<std::string> share_events(bool rooms = false) {
        std::vector<std::string> out;
        // Draining empties the queue, so each call reports what has happened since the call
        // before.
        for (const auto& e : f.drain()) {
            if (auto* s = e.as<api::Event::Share>())
                out.push_back("share " + s->info.name);
            if (e.as<api::Event::ShareGone>())
                out.push_back("gone");
            if (rooms && e.as<api::Event::RoomUpdated>())
                out.push_back("room");
        }
        return out;
    }
};

TEST_F(Apply, RefusesWhatItMustNotTrust) {
    auto stranger = testing::key_of(70);
    EXPECT_EQ(apply(set_body(1, {}, &stranger)).error().message(),
              "a share list must be signed by the member it describes");
    EXPECT_EQ(apply(pt_base::Bytes{1, 2, 3}).error().message(), "decode error");
    auto outsider = testing::key_of(71);
    // set_body and apply both read the mate member, so swapping it makes the outsider owner,
    // signer and sender at once. The signature is then fine and membership is the one thing left
    // to fail.
    std::swap(mate, outsider);
    EXPECT_EQ(apply(set_body(1, {header(1)})).error().message(),
              "the sharer is not a member of that room");
    std::swap(mate, outsider);
    // A set about the node itself is ignored.
    share::ShareSet own;
    own.room = room;
    own.owner = f.core->public_key;
    own.seq = 9;
    auto s = pt_proto::sign::sign_value(f.core->secret_key, pt_proto::sign::RecordKind::ShareSet,
                                        own).value();
    // Ignoring is not refusing: the call succeeds and adds no record.
    EXPECT_TRUE(apply(pt_proto::msg::to_body(s).value()).has_value());
    EXPECT_TRUE(mates_recs().empty());
    // The mate was admitted earlier, but without the room there is no membership to check against,
    // so the same error comes back.
    f.core->state.with([&](core::State& st) { st.rooms.clear(); });
    EXPECT_EQ(apply(set_body(1, {header(1)})).error().message(),
              "the sharer is not a member of that room");
}

TEST_F(Apply, NewerSetsReplaceRecordsAndStaleOnesAreIgnored) {
    // A saved room, so that it has a summary to show.
    f.core->state.with([&](core::State& st) {
        store::RoomRec r;
        r.id = room.bytes;
        r.name = "room";
        r.owner = f.core->public_key.bytes;
        st.persist.rooms.push_back(r);
    });
    // Seq 10 is the base for the steps below: 10 again and 9 are stale, 11 and 12 are newer.
    ASSERT_TRUE(apply(set_body(10, {header(1), header(2)})).has_value());
    // The nick learnt from the set shows in the room first.
    EXPECT_EQ(share_events(true),
              (std::vector<std::string>{"room", "share share 1", "share share 2"}));
    EXPECT_EQ(mates_recs().size(), 2u);
    EXPECT_EQ(f.core->conn.nicks.with([&](auto& n) { return n.at(mate.public_key()); }), "bob");
    EXPECT_TRUE(f.core->shares.presence.with([&](auto& p) {
        return p.at({room, mate.public_key()}).seen.has_value();
    }));
    // The notification is kept until someone takes it, so it can be checked after apply has
    // returned.
    EXPECT_TRUE(f.core->shares.manifest_notify.on_notified().try_take().has_value());

    // Same seq, other content: ignored. Lower: ignored.
    EXPECT_TRUE(apply(set_body(10, {header(3)})).has_value());
    EXPECT_TRUE(apply(set_body(9, {header(3)})).has_value());
    EXPECT_EQ(mates_recs().size(), 2u);
    EXPECT_TRUE(share_events().empty());

    // A new name only: no event. A new root: gone, then share again. A
    // header left out: gone.
    auto renamed = header(1);
    renamed.name = "renamed";
    // Share 1 keeps its root and only changes its name, so it is updated silently. Share 2 keeps
    // its id but has a new root, so listeners see it go and come back.
    ASSERT_TRUE(apply(set_body(11, {renamed, header(2, 1, 0x77)})).has_value());
    EXPECT_EQ(share_events(), (std::vector<std::string>{"gone", "share share 2"}));
    auto recs = mates_recs();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].name, "renamed");
    // An empty set with a higher seq is valid and withdraws all of the mate's shares.
    ASSERT_TRUE(apply(set_body(12, {})).has_value());
    EXPECT_EQ(share_events(), (std::vector<std::string>{"gone", "gone"}));
    EXPECT_TRUE(mates_recs().empty());
    // Nothing of a room-mate is written to disk.
    EXPECT_FALSE(f.core->store->load_raw(kSetsFile).value().has_value());
}

TEST_F(Apply, RoomShareLimitCountsEveryoneElse) {
    f.core->shares.records.with([&](auto& l) {
        for (int i = 0; i < 499; ++i) {
            store::ShareRec r;
            // One byte cannot number 499 records, so the index is spread over two: 300 becomes 44
            // and 1 (256 + 44).
            r.id[0] = static_cast<std::uint8_t>(i);
            r.id[1] = static_cast<std::uint8_t>(i >> 8);
            r.room = room.bytes;
            r.from = f.core->public_key.bytes;  // own shares count too
            r.mine = true;
            l.push_back(r);
        }
    });
    // 499 + 2 = 501 is over the limit and 499 + 1 = 500 just fits. A set that goes over is refused
    // whole; not even its first header is taken.
    EXPECT_EQ(apply(set_body(1, {header(1), header(2)})).error().message(),
              "this room already has too many shares");
    EXPECT_TRUE(mates_recs().empty());
    EXPECT_TRUE(apply(set_body(2, {header(1)})).has_value());
    EXPECT_EQ(mates_recs().size(), 1u);
}

TEST_F(Apply, SearchQuotaFollowsTheSetsOrder) {
    // Two members: a quota of 250,000 files.
    auto searchable = [&] {
        std::vector<bool> out;
        for (const auto& r : mates_recs())
            out.push_back(r.searchable);
        return out;
    };
    // The file counts add up in the order of the set: 100,000, then 200,000, then 260,000, which
    // is past 250,000, so the third share is kept but not searchable.
    ASSERT_TRUE(
        apply(set_body(1, {header(1, 100'000), header(2, 100'000), header(3, 60'000)})).has_value());
    EXPECT_EQ(searchable(), (std::vector<bool>{true, true, false}));
    // Now share 3 is counted first: 60,000, then 160,000 with share 1, then 260,000 with share 2,
    // which loses out. The records keep their old places in the list, so the flags read in the
    // order 1, 2, 3.
    ASSERT_TRUE(
        apply(set_body(2, {header(3, 60'000), header(1, 100'000), header(2, 100'000)})).has_value());
    EXPECT_EQ(searchable(), (std::vector<bool>{true, false, true}));  // list order: 1, 2, 3
}

// Two versions of one set are applied at the same time, and whichever lands last, the newer must
// win. The second pass of the outer loop swaps them so that the newer one is spawned first.
TEST_F(Apply, ConcurrentVersionsEndWithTheNewest) {
    for (int order = 0; order < 2; ++order) {
        for (int round = 0; round < 20; ++round) {
            // Runs from 100 to 4000 in steps of 100, so both versions of a round are above
            // anything held from the round before and neither is stale from the start.
            const std::uint64_t base = 100 * (order * 20 + round + 1);
            auto older = set_body(base, {header(1)});
            auto newer = set_body(base + 1, {header(2)});
            if (order)
                std::swap(older, newer);
            testing::run_co(
                [&]() -> boost::asio::awaitable<void> {
                    auto ex = co_await boost::asio::this_coro::executor;
                    auto a = pt_rt::spawn(ex, apply_set(f.core, mate.public_key(), older));
                    auto b = pt_rt::spawn(ex, apply_set(f.core, mate.public_key(), newer));
                    (void)co_await a.join();
                    (void)co_await b.join();
                },
                std::chrono::seconds(30), 4);
            auto held = f.core->shares.sets.with([&](auto& s) {
                return s.at({room, mate.public_key()});
            });
            ASSERT_EQ(held.seq, base + 1);
            auto recs = mates_recs();
            ASSERT_EQ(recs.size(), 1u);
            // The record list and the held set are separate pieces of shared state; checking both
            // catches a mix of one version's seq with the other's records.
            EXPECT_EQ(recs[0].raw, header(2).id);
        }
    }
}

}  // namespace
}  // namespace pt_node::shares::sets
