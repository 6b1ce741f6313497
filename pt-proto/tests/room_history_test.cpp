// The history floor: a room that people keep joining and leaving stays
// joinable and small, and nobody who left comes back by an old record.
#include <algorithm>

#include "room_fixture.hpp"

#define ASSERT_APPLY(expr, want) ASSERT_EQ(::pt_proto::room::testing::describe(expr), want)

namespace pt_proto::room::testing {
namespace {

// Person n of many (room_fixture's person() has 256).
sign::SecretKey guest(std::uint32_t n) {
    sign::Seed s{};
    s.fill(0x3C);
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return sign::SecretKey::from_seed(s);
}

// The owner's side of a room: it admits and records departures the way the
// node does (certificates at the removal epoch, removals one above), and
// folds the history away past `most` records of people who are out.
struct Owner {
    sign::SecretKey key = person(1);
    Maker mk;
    RoomState state{mk.room, key.public_key()};
    std::size_t most = 100;
    std::size_t compactions = 0;

    ProtoResult<bool> admit(const PeerKey& who) {
        return state.apply(mk.cert(key, who, state.removal_epoch()));
    }
    ProtoResult<bool> remove(const PeerKey& who) {
        auto r = state.apply(mk.revoke(key, who, state.removal_epoch() + 1));
        if (r && state.history_size() > most) {
            state.apply_batch(must(history_compaction(state, key)));
            ++compactions;
        }
        return r;
    }
};

std::size_t records_of(const RoomState& s) {
    return s.export_records().size();
}

TEST(RoomHistory, AChurningRoomStaysJoinableAndSmall) {
    Owner o;
    const PeerKey stays = person(2).public_key();
    ASSERT_APPLY(o.admit(stays), "true");
    // A member who syncs now and then, and one who joins late from the
    // records of the room.
    RoomState member(o.mk.room, o.key.public_key());
    std::size_t most_records = 0;
    for (std::uint32_t n = 0; n < 1200; ++n) {
        const PeerKey who = guest(n).public_key();
        auto in = o.admit(who);
        ASSERT_TRUE(in && *in) << "guest " << n << ": " << describe(in);
        ASSERT_TRUE(o.state.is_member(who));
        if (n % 3 == 0) {
            // A few stay a while: the room has people in it throughout.
            if (n >= 30) {
                ASSERT_APPLY(o.remove(guest(n - 30).public_key()), "true");
            }
        } else {
            ASSERT_APPLY(o.remove(who), "true");
        }
        if (n % 10 == 0)
            member.apply_batch(o.state.export_records());
        most_records = std::max(most_records, records_of(o.state));
    }
    EXPECT_GT(o.compactions, 5u);
    // Present members plus at most `most` of history, the floor, and what a
    // compaction adds for one step.
    const std::size_t present = o.state.members().size();
    EXPECT_LT(most_records, 2 * present + o.most + 3);
    EXPECT_LE(o.state.member_certs().size(), present + o.most);
    member.apply_batch(o.state.export_records());
    EXPECT_EQ(member.state_hash(), o.state.state_hash());
    EXPECT_EQ(member.members(), o.state.members());
    EXPECT_TRUE(member.is_member(stays));
    RoomState late(o.mk.room, o.key.public_key());
    late.apply_batch(o.state.export_records());
    EXPECT_EQ(late.state_hash(), o.state.state_hash());
}

// A room whose maps are already full of people who left (kept before
// floors existed) refuses newcomers, and one floor makes room again.
TEST(RoomHistory, ARoomFullOfHistoryIsFoldedToo) {
    Owner o;
    o.most = 1'000'000;
    for (std::uint32_t n = 0; n < kMaxMemberCerts; ++n) {
        ASSERT_APPLY(o.admit(guest(n).public_key()), "true");
        ASSERT_APPLY(o.remove(guest(n).public_key()), "true");
    }
    const PeerKey next = guest(kMaxMemberCerts).public_key();
    ASSERT_APPLY(o.admit(next), R"(TooLarge("room members"))");
    ASSERT_TRUE(o.state.apply_batch(must(history_compaction(o.state, o.key))));
    EXPECT_EQ(records_of(o.state), 1u);
    ASSERT_APPLY(o.admit(next), "true");
}

// Whoever left is out for good: their certificate, their removal or an
// older floor sent again, after the floor folded them away, changes
// nothing, at the owner, at a member who held them, and at a member who
// never saw them.
TEST(RoomHistory, RecordsSentAgainAfterTheFloorAdmitNobody) {
    Owner o;
    o.most = 1'000'000;  // only by hand here
    const PeerKey a = person(2).public_key(), b = person(3).public_key(),
                  gone = person(4).public_key();
    ASSERT_APPLY(o.admit(a), "true");
    ASSERT_APPLY(o.admit(gone), "true");
    const Signed old_cert = o.state.member_certs().at(gone).record;
    ASSERT_APPLY(o.remove(gone), "true");
    const Signed old_removal = o.state.owner_revocations().at(gone).record;
    // A first floor, then more history and a second one.
    ASSERT_TRUE(o.state.apply_batch(must(history_compaction(o.state, o.key))));
    const Signed first_floor = o.state.owner_revocations().at(history_floor_key(o.mk.room)).record;
    ASSERT_APPLY(o.admit(b), "true");
    const Signed b_cert = o.state.member_certs().at(b).record;
    ASSERT_APPLY(o.remove(b), "true");

    RoomState held(o.mk.room, o.key.public_key());  // saw everything as it came
    for (const Signed& r : {old_cert, old_removal, first_floor, b_cert})
        (void)held.apply(r);
    held.apply_batch(o.state.export_records());

    ASSERT_TRUE(o.state.apply_batch(must(history_compaction(o.state, o.key))));
    EXPECT_EQ(o.state.history_size(), 0u);
    EXPECT_FALSE(o.state.member_certs().contains(gone));
    EXPECT_FALSE(o.state.owner_revocations().contains(gone));
    EXPECT_FALSE(o.state.member_certs().contains(b));
    held.apply_batch(o.state.export_records());
    RoomState fresh(o.mk.room, o.key.public_key());
    fresh.apply_batch(o.state.export_records());

    const auto want = o.state.state_hash();
    const auto want_members = o.state.members();
    ASSERT_EQ(want_members, (std::vector<PeerKey>{o.key.public_key(), a}));
    const auto floor = o.state.history_floor();
    for (RoomState* s : {&o.state, &held, &fresh}) {
        EXPECT_EQ(s->state_hash(), want);
        // One at a time, and all together.
        for (const Signed& r : {old_cert, b_cert, old_removal, first_floor})
            (void)s->apply(r);
        s->apply_batch(std::vector<Signed>{old_cert, b_cert, old_removal, first_floor});
        EXPECT_EQ(s->state_hash(), want);
        EXPECT_EQ(s->members(), want_members);
        EXPECT_FALSE(s->is_member(gone));
        EXPECT_FALSE(s->is_member(b));
        EXPECT_EQ(s->history_floor(), floor);
        EXPECT_EQ(s->owner_admitted_count(), 2u);
    }
    // Coming back takes a new certificate, as for anyone.
    ASSERT_APPLY(o.admit(gone), "true");
    EXPECT_TRUE(o.state.is_member(gone));
}

// A new floor moves nobody: admins stay admins, members removed or banned by
// an admin or banned by the owner stay out, and the role of an admin who
// left, which its removal ended, stays ended once the removal is gone.
TEST(RoomHistory, TheFloorLeavesEveryoneWhereTheyWere) {
    Owner o;
    o.most = 1'000'000;
    const auto& mk = o.mk;
    const sign::SecretKey admin = person(2);
    const PeerKey plain = person(3).public_key(), kicked = person(4).public_key(),
                  admin_banned = person(5).public_key(), owner_banned = person(6).public_key(),
                  left_admin = person(7).public_key();
    for (const PeerKey& k :
         {admin.public_key(), plain, kicked, admin_banned, owner_banned, left_admin})
        ASSERT_APPLY(o.admit(k), "true");
    auto next = [&] { return o.state.removal_epoch() + 1; };
    ASSERT_APPLY(o.state.apply(mk.role(o.key, admin.public_key(), next())), "true");
    ASSERT_APPLY(o.state.apply(mk.role(o.key, left_admin, next())), "true");
    const Signed old_role = o.state.admin_roles().at(left_admin).record;
    const Signed proof = *o.state.admin_proof_for(admin.public_key());
    ASSERT_APPLY(o.state.apply(mk.admin_revoke(admin, kicked, next(), proof)), "true");
    ASSERT_APPLY(o.state.apply(mk.admin_ban(admin, admin_banned, next(), true, proof)), "true");
    ASSERT_APPLY(o.state.apply(mk.ban(o.key, owner_banned, next())), "true");
    ASSERT_APPLY(o.remove(left_admin), "true");

    struct Seen {
        std::vector<PeerKey> members, admins, banned;
        bool operator==(const Seen&) const = default;
    };
    auto seen = [](const RoomState& s) { return Seen{s.members(), s.admins(), s.banned()}; };
    const Seen before = seen(o.state);
    ASSERT_EQ(before.members,
              (std::vector<PeerKey>{o.key.public_key(), std::min(admin.public_key(), plain),
                                    std::max(admin.public_key(), plain)}));
    ASSERT_TRUE(o.state.apply_batch(must(history_compaction(o.state, o.key))));
    EXPECT_EQ(seen(o.state), before);
    EXPECT_EQ(o.state.history_size(), 0u);
    EXPECT_FALSE(o.state.owner_revocations().contains(left_admin));
    // Re-admitted, the admin who left is a plain member, as before the floor,
    // also when its old appointment comes again.
    ASSERT_APPLY(o.admit(left_admin), "true");
    (void)o.state.apply(old_role);
    EXPECT_TRUE(o.state.is_member(left_admin));
    EXPECT_FALSE(o.state.is_admin(left_admin));
    RoomState fresh(mk.room, o.key.public_key());
    fresh.apply_batch(o.state.export_records());
    EXPECT_EQ(fresh.state_hash(), o.state.state_hash());
}

TEST(RoomHistory, TheFloorKeyIsNobodysAndDiffersByRoom) {
    const PeerKey k1 = history_floor_key(room_id(1)), k2 = history_floor_key(room_id(2));
    EXPECT_NE(k1, k2);
    EXPECT_EQ(k1, history_floor_key(room_id(1)));
    EXPECT_TRUE(PeerKey::from_bytes(k1.bytes).has_value());
    // Before any floor nothing is dropped: a room without one keeps every
    // record as it always did.
    Owner o;
    const PeerKey gone = person(2).public_key();
    ASSERT_APPLY(o.admit(gone), "true");
    o.most = 1'000'000;
    ASSERT_APPLY(o.remove(gone), "true");
    EXPECT_EQ(o.state.history_floor(), 0u);
    EXPECT_TRUE(o.state.member_certs().contains(gone));
    EXPECT_TRUE(o.state.owner_revocations().contains(gone));
    EXPECT_EQ(o.state.history_size(), 2u);
}

}  // namespace
}  // namespace pt_proto::room::testing
