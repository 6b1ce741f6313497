// Owner terms, roles, membership, permission checks, proofs, hash and export.
#include "room_state.hpp"

#include "blake3.hpp"
#include "domains.hpp"
#include "room_fixture.hpp"

namespace pt_proto::room::testing {
namespace {

// Capitals are the secret keys that sign; the small letters below are the matching public keys, by
// which the state knows people. The small ones are computed from the capitals, so they have to
// stay after them.
const auto F = person(1);  // founder
const auto A = person(2);
const auto B = person(3);
const auto C = person(4);
const auto M = person(5);
const PeerKey f = F.public_key(), a = A.public_key(), b = B.public_key(), c = C.public_key(),
              m = M.public_key();
const Maker mk;

// The state starts from the room and its founder alone, with no record applied.
RoomState fresh() {
    return RoomState(mk.room, f);
}

// Applies in the order given and expects "true" for each, so a list must name authority before its
// use. Shuffled records go through apply_batch instead.
void apply_all(RoomState& s, const std::vector<Signed>& records) {
    for (const Signed& r : records)
        EXPECT_APPLY(s.apply(r), "true") << r.debug_string();
}

// Uses the readable text, such as "not authorised: ...", where the checks on applied records
// compare the debug form, such as NotAuthorised("...").
std::string status(const ProtoStatus& s) {
    return s ? "allowed" : s.error().to_string();
}

TEST(RoomState, NewRoomHasOnlyItsFounder) {
    RoomState s = fresh();
    // The founder owns the room from epoch 0 with no end, although no record says so. That is why
    // there is one member while the export is empty.
    EXPECT_EQ(s.terms(), (std::vector<OwnerTerm>{{f, 0, std::nullopt}}));
    EXPECT_TRUE(s.signer_valid_at(f, 0));
    EXPECT_EQ(s.transfer_seq(), 0u);
    EXPECT_EQ(s.owner(), f);
    EXPECT_EQ(s.members(), std::vector<PeerKey>{f});
    EXPECT_TRUE(s.admins().empty());
    EXPECT_TRUE(s.banned().empty());
    EXPECT_TRUE(s.is_member(f));
    EXPECT_FALSE(s.is_admin(f));
    EXPECT_FALSE(s.is_banned(f));
    EXPECT_TRUE(s.removal_for(a).empty());
    EXPECT_TRUE(s.removal_for(f).empty());
    EXPECT_EQ(s.owner_admitted_count(), 1u);
    EXPECT_TRUE(s.export_records().empty());

    // The hash input: room, founder and three zero counts.
    auto h = pt_hash::Hasher::derive_key(domains::kRoomStateContext);
    h.update(pt_hash::ByteView(mk.room.bytes)).update(pt_hash::ByteView(f.bytes));
    // Three counts of eight bytes each make the 24.
    std::array<std::uint8_t, 24> zeros{};
    h.update(pt_hash::ByteView(zeros));
    EXPECT_EQ(s.state_hash(), h.finalize());
}

// Pins the exact bytes hashed for somebody who has no certificate or role, just an owner ban.
// Members compare rooms by this hash, so a changed layout would make equal states look different.
TEST(RoomState, HashOfAKeyOnlyBanned) {
    RoomState s = fresh();
    apply_all(s, {mk.ban(F, m, 5)});
    auto expected = [&](std::uint8_t flag, std::uint8_t epoch) {
        auto h = pt_hash::Hasher::derive_key(domains::kRoomStateContext);
        h.update(pt_hash::ByteView(mk.room.bytes)).update(pt_hash::ByteView(f.bytes));
        h.update(pt_hash::ByteView(m.bytes));
        // Four bytes ending in 1 come first, then the ban flag, then the epoch as eight bytes,
        // highest first: epoch 5 is seven zeros and a 5.
        std::vector<std::uint8_t> tail = {0, 0, 0, 1, flag, 0, 0, 0, 0, 0, 0, 0, epoch};
        // The same 24 zero bytes as for a new room follow.
        tail.resize(tail.size() + 24, 0);
        h.update(pt_hash::ByteView(tail));
        return h.finalize();
    };
    EXPECT_EQ(s.state_hash(), expected(1, 5));
    // The lift at 6 replaces the ban at 5 instead of standing beside it: the export holds one
    // record. The key stays in the hash with flag 0, since the lift still counts as a removal.
    apply_all(s, {mk.ban(F, m, 6, false)});
    EXPECT_EQ(s.state_hash(), expected(0, 6));
    EXPECT_EQ(s.export_records(), std::vector<Signed>{mk.ban(F, m, 6, false)});
}

// Uses one record or more of every kind, so the order of the groups in the export shows:
// transfers, roles, owner removals, owner bans, admin removals, admin bans, certificates.
TEST(RoomState, ExportGroupsRecordsByMap) {
    RoomState s = fresh();
    Signed role_a = mk.role(F, a, 1), t1 = mk.transfer(F, a, 1, 2, role_a);
    Signed cert_b = mk.cert(A, b, 3), rev_c = mk.revoke(A, c, 3), ban_m = mk.ban(A, m, 3);
    Signed role_b = mk.role(A, b, 4);
    Signed arev = mk.admin_revoke(B, m, 5, role_b), aban = mk.admin_ban(B, c, 5, true, role_b);
    // The batch is out of order on purpose: cert_b is signed by A but stands before t1, which
    // makes A the owner. apply_batch has to accept it all the same.
    EXPECT_TRUE(
        s.apply_batch(std::vector<Signed>{cert_b, role_a, t1, aban, rev_c, role_b, ban_m, arev}));
    std::vector<Signed> want = {t1};
    // admin_roles in key order
    if (a < b)
        want.insert(want.end(), {role_a, role_b});
    else
        want.insert(want.end(), {role_b, role_a});
    want.insert(want.end(), {rev_c, ban_m, arev, aban, cert_b});
    EXPECT_EQ(s.export_records(), want);
}

TEST(RoomState, TermsAfterAReplacedFirstTransfer) {
    RoomState s = fresh();
    Signed p = mk.role(F, a, 1);
    apply_all(s, {mk.transfer(F, a, 1, 5, p), mk.transfer(A, b, 2, 7, mk.role(A, b, 6))});
    EXPECT_EQ(s.transfer_seq(), 2u);
    // A term includes its first epoch and excludes its end, so the hand-overs at 5 and 7 leave no
    // epoch with two owners: F signs at 4, A at 5 and 6, B at 7.
    EXPECT_TRUE(s.signer_valid_at(f, 4) && !s.signer_valid_at(f, 5));
    EXPECT_TRUE(s.signer_valid_at(a, 5) && s.signer_valid_at(a, 6) && !s.signer_valid_at(a, 7));
    EXPECT_TRUE(s.signer_valid_at(b, 7));

    // The founder hands the room to A again, later: A's term now starts at 9,
    // and A's hand-over to B at 7 no longer advances past it.
    apply_all(s, {mk.transfer(F, a, 1, 9, p)});
    EXPECT_EQ(s.terms(), (std::vector<OwnerTerm>{{f, 0, 9}, {a, 9, std::nullopt}}));
    // Every record is judged afresh against the new terms, so the stale
    // seq-2 transfer is gone, as it would be from a member that got the
    // records in any other order.
    EXPECT_EQ(s.transfer_seq(), 1u);
    EXPECT_EQ(s.transfers().size(), 1u);
    EXPECT_EQ(s.owner(), a);
}

TEST(RoomState, FormerOwnerIsMemberAndAdminFromItsHandOver) {
    RoomState s = fresh();
    Signed t = mk.transfer(F, a, 1, 7, mk.role(F, a, 2));
    apply_all(s, {t});
    // F has neither a certificate nor an appointment. The hand-over at 7 stands for both, so both
    // epochs are 7.
    EXPECT_EQ(s.effective_cert_epoch(f), 7u);
    EXPECT_EQ(s.active_admin_epoch_key(f), 7u);
    EXPECT_TRUE(s.is_member(f) && s.is_admin(f));
    ASSERT_NE(s.admin_proof_for(f), nullptr);
    // The transfer itself is the proof that F attaches to later admin acts. The role lookup below
    // covers appointments only and finds none.
    EXPECT_EQ(*s.admin_proof_for(f), t);
    EXPECT_EQ(s.admin_role_proof_for(f), nullptr);
    EXPECT_EQ(s.admin_role_proof_for(a), nullptr) << "the owner is not an admin";
    // The owner is listed first, ahead of the other members.
    EXPECT_EQ(s.members(), (std::vector<PeerKey>{a, f}));
    EXPECT_EQ(s.admins(), std::vector<PeerKey>{f});
}

TEST(RoomState, OwnerBanOfFormerOwnerCountsFromItsHandOver) {
    // F bans A at 3, later appoints it and hands it the room at 5; A hands it
    // to B at 9. The early ban predates A's hand-over and is ignored.
    std::vector<Signed> history = {mk.ban(F, a, 3), mk.role(F, a, 4),
                                   mk.transfer(F, a, 1, 5, mk.role(F, a, 4)),
                                   mk.transfer(A, b, 2, 9, mk.role(A, b, 6))};
    RoomState s = fresh();
    apply_all(s, history);
    EXPECT_FALSE(s.is_owner_banned(a));
    EXPECT_TRUE(s.is_owner_admitted_key(a));
    EXPECT_TRUE(s.is_member(a));
    // Epoch 9 is the hand-over itself and already counts, unlike the ban at 3. B signs, being the
    // owner from 9 on, and each round works on its own copy of the state.
    for (std::uint64_t e : {9, 10}) {
        RoomState t = s;
        apply_all(t, {mk.ban(B, a, e)});
        EXPECT_TRUE(t.is_owner_banned(a)) << e;
        EXPECT_TRUE(t.is_banned(a)) << e;
        EXPECT_FALSE(t.is_member(a)) << e;
    }
}

TEST(RoomState, LiftedBanNeedsAFreshCertificate) {
    RoomState s = fresh();
    // The lift at 5 is now the latest removal, so the certificate at 1 is too old even though
    // nobody is banned.
    apply_all(s, {mk.cert(F, m, 1), mk.ban(F, m, 3), mk.ban(F, m, 5, false)});
    EXPECT_FALSE(s.is_banned(m));
    EXPECT_FALSE(s.is_member(m));
    // Accepted as a record, yet 4 is below the removal epoch 5, so it admits nobody. The next one
    // at 5 does: a certificate at the removal epoch itself is enough.
    EXPECT_APPLY(s.apply(mk.cert(F, m, 4)), "true");
    EXPECT_FALSE(s.is_member(m));
    EXPECT_APPLY(s.apply(mk.cert(F, m, 5)), "true");
    EXPECT_TRUE(s.is_member(m));
    EXPECT_TRUE(s.removal_for(m).empty());
}

TEST(RoomState, OwnerRemovalEndsAnAdminRoleForGood) {
    for (bool by_ban : {false, true}) {
        RoomState s = fresh();
        apply_all(s, {mk.cert(F, a, 1), mk.role(F, a, 2)});
        EXPECT_TRUE(s.is_admin(a));
        apply_all(s, {by_ban ? mk.ban(F, a, 3) : mk.revoke(F, a, 3)});
        // The ban round lifts the ban at 4, so both rounds reach the certificate at 5 with A out
        // but not banned.
        if (by_ban)
            apply_all(s, {mk.ban(F, a, 4, false)});
        // Membership returns with the certificate at 5, but the role from 2 is older than the
        // removal at 3 and stays ended. It takes the new appointment at 6.
        apply_all(s, {mk.cert(F, a, 5)});
        EXPECT_TRUE(s.is_member(a));
        EXPECT_FALSE(s.is_admin(a)) << "readmission does not restore the role";
        apply_all(s, {mk.role(F, a, 6)});
        EXPECT_TRUE(s.is_admin(a));
    }
}

// Two admins A and B, member M, certified at 1.
RoomState with_two_admins() {
    RoomState s = fresh();
    // Both roles start at 3, so admin acts built on this state need later epochs.
    apply_all(s, {mk.cert(F, a, 1), mk.cert(F, b, 1), mk.cert(F, m, 1), mk.role(F, a, 3),
                  mk.role(F, b, 3)});
    return s;
}

TEST(RoomState, AdminBansAndLiftsAcrossAdmins) {
    RoomState s = with_two_admins();
    // Copied by value, since admin_proof_for gives a pointer and s goes on changing. The copies
    // also fit t below, which is built from the same records.
    Signed pa = *s.admin_proof_for(a), pb = *s.admin_proof_for(b);
    apply_all(s, {mk.admin_ban(A, m, 10, true, pa)});
    EXPECT_TRUE(s.is_banned(m));
    EXPECT_EQ(s.banned(), std::vector<PeerKey>{m});
    // B may lift what A banned: the later epoch decides across admins, here 12 over 10.
    apply_all(s, {mk.admin_ban(B, m, 12, false, pb)});
    EXPECT_FALSE(s.is_banned(m));
    EXPECT_FALSE(s.is_member(m)) << "a lift still counts as a removal";
    EXPECT_EQ(s.admin_removed_members(), std::vector<PeerKey>{m});
    apply_all(s, {mk.cert(F, m, 12)});
    EXPECT_TRUE(s.is_member(m));

    // At equal epochs the ban decides.
    RoomState t = with_two_admins();
    // The lift is applied first and the ban second, both at 10, and M ends up banned. A tie must
    // have a fixed winner, or members who got the records in different orders would disagree.
    apply_all(t, {mk.admin_ban(B, m, 10, false, pb), mk.admin_ban(A, m, 10, true, pa)});
    EXPECT_TRUE(t.is_banned(m));
}

// The proof has to convince somebody who knows only the founder, so it starts with the transfers
// that show who owned the room, then gives B's appointment and certificate, and ends with the ban.
TEST(RoomState, RemovalProofOfAnAdminBan) {
    RoomState s = fresh();
    Signed ra = mk.role(F, a, 1);
    // The second transfer needs no proof of appointment, because F is a former owner and therefore
    // already an admin.
    Signed t1 = mk.transfer(F, a, 1, 2, ra), t2 = mk.transfer(A, f, 2, 3);
    apply_all(s, {t1, t2});  // the founder owns the room again
    Signed cert_b = mk.cert(F, b, 4), cert_m = mk.cert(F, m, 4), role_b = mk.role(F, b, 5);
    Signed ban = mk.admin_ban(B, m, 6, true, role_b);
    apply_all(s, {cert_b, cert_m, role_b, ban});
    auto proof = s.removal_for(m);
    // The proof is a list of pointers; copying the records out makes the comparison go by content
    // and not by address.
    std::vector<Signed> got;
    for (const Signed* p : proof)
        got.push_back(*p);
    EXPECT_EQ(got, (std::vector<Signed>{t1, t2, role_b, cert_b, ban}));
}

TEST(RoomState, AdminActionsStopCountingWithTheirAuthority) {
    // Demotion, removal and ban of the acting admin, and a fresh appointment.
    struct Case {
        const char* name;
        Signed after;
    };
    // All four come at epoch 6, after A's acts at 4. The last one does not weaken A at all, but it
    // replaces the appointment at 3 on which those acts rest.
    const Case cases[] = {
        {"demoted", mk.role(F, a, 6, false)},
        {"removed", mk.revoke(F, a, 6)},
        {"banned", mk.ban(F, a, 6)},
        {"appointed again later", mk.role(F, a, 6)},
    };
    for (const Case& k : cases) {
        RoomState s = with_two_admins();
        Signed pa = *s.admin_proof_for(a);
        apply_all(s, {mk.admin_ban(A, m, 4, true, pa), mk.admin_revoke(A, c, 4, pa)});
        EXPECT_FALSE(s.is_member(m)) << k.name;
        apply_all(s, {k.after});
        // M is back on its old certificate from 1, without a new one. This differs from a lifted
        // ban, which still counts as a removal.
        EXPECT_TRUE(s.is_member(m)) << k.name;
        EXPECT_FALSE(s.is_banned(m)) << k.name;
    }
}

TEST(RoomState, PermissionChecks) {
    RoomState s = with_two_admins();  // F owner; A, B admins; M member
    struct Case {
        const char* name;
        ProtoStatus got;
        const char* want;
    };
    // The checks run while this array is built, so they see the room before the ban further down.
    // Some rows also fix which check comes first: an owner kicking itself is told about the owner,
    // and an admin banning itself is told about itself, not about needing the owner.
    const Case cases[] = {
        {"kick owner by owner", s.can_kick(f, f),
         "not authorised: the room owner can never be kicked"},
        {"kick self", s.can_kick(m, m), "invalid input: you cannot remove yourself"},
        {"owner kicks admin", s.can_kick(f, a), "allowed"},
        {"member kicks", s.can_kick(m, a),
         "not authorised: only the room owner or an admin can remove people"},
        {"admin kicks admin", s.can_kick(a, b),
         "not authorised: only the room owner can remove an admin"},
        {"admin kicks a stranger", s.can_kick(a, c), "allowed"},
        {"ban owner", s.can_ban(a, f), "not authorised: the room owner can never be banned"},
        {"ban self", s.can_ban(a, a), "invalid input: you cannot ban yourself"},
        {"member bans", s.can_ban(m, c),
         "not authorised: only the room owner or an admin can ban people"},
        {"admin bans admin", s.can_ban(a, b),
         "not authorised: only the room owner can ban an admin"},
        {"admin bans member", s.can_ban(a, m), "allowed"},
        {"unban owner", s.can_unban(f, f), "invalid input: the room owner is never banned"},
        {"member unbans", s.can_unban(m, c),
         "not authorised: only the room owner or an admin can unban people"},
        {"admin unbans non-banned", s.can_unban(a, c), "allowed"},
        {"transfer by admin", s.can_transfer_owner(a, b),
         "not authorised: only the current room owner can transfer ownership"},
        {"transfer to self", s.can_transfer_owner(f, f),
         "invalid input: you are already the room owner"},
        {"transfer to member", s.can_transfer_owner(f, m),
         "not authorised: ownership can only be transferred to a current admin"},
        {"transfer to admin", s.can_transfer_owner(f, a), "allowed"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(status(k.got), k.want) << k.name;

    // The same question was allowed in the table while C was not banned. An owner ban takes it out
    // of the admins' hands.
    apply_all(s, {mk.ban(F, c, 7)});
    EXPECT_EQ(status(s.can_unban(a, c)),
              "not authorised: only the room owner can lift an owner ban");
}

// Once the founder has handed the room to A, A is the owner that no admin
// may kick or ban, neither asked locally nor as a record from a peer; the
// founder is now an ordinary target.
TEST(RoomState, TheCurrentOwnerIsNeverKickedOrBanned) {
    RoomState s = with_two_admins();  // F owner; A, B admins; M member
    // The proof is A's appointment at 3, earlier than the hand-over at 5 as it must be.
    apply_all(s, {mk.transfer(F, a, 1, 5, mk.role(F, a, 3))});
    ASSERT_EQ(s.owner(), a);
    struct Case {
        const char* name;
        ProtoStatus got;
        const char* want;
    };
    const Case cases[] = {
        {"admin kicks the owner", s.can_kick(b, a),
         "not authorised: the room owner can never be kicked"},
        {"admin bans the owner", s.can_ban(b, a),
         "not authorised: the room owner can never be banned"},
        {"former owner kicks the owner", s.can_kick(f, a),
         "not authorised: the room owner can never be kicked"},
        {"former owner bans the owner", s.can_ban(f, a),
         "not authorised: the room owner can never be banned"},
        {"owner kicks the founder", s.can_kick(a, f), "allowed"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(status(k.got), k.want) << k.name;

    // B was appointed at 3, while F still owned the room, and the role outlasts F's term. So the
    // refusals below are about the target and not the proof. The proof does not mention A as owner
    // either; only the state knows that.
    const Signed pb = *s.admin_proof_for(b);
    const char* const refused = R"(NotAuthorised("the room owner can never be kicked or banned"))";
    EXPECT_APPLY(s.apply(mk.admin_revoke(B, a, 6, pb)), refused);
    EXPECT_APPLY(s.apply(mk.admin_ban(B, a, 6, true, pb)), refused);
    EXPECT_TRUE(s.is_member(a));
    EXPECT_FALSE(s.is_banned(a));
    EXPECT_EQ(s.owner(), a);
}

TEST(RoomState, TransferChainLimit) {
    // The founder and A hand the room back and forth.
    RoomState s = fresh();
    std::vector<Signed> chain = {mk.transfer(F, a, 1, 2, mk.role(F, a, 1))};
    // Seq n is at epoch n + 1, so epochs grow along the chain; even ones go from A to F, odd ones
    // from F to A. Only the first carries an appointment, since later targets have owned the room
    // before.
    for (std::uint64_t seq = 2; seq <= 200; ++seq)
        chain.push_back(seq % 2 == 0 ? mk.transfer(A, f, seq, seq + 1)
                                     : mk.transfer(F, a, seq, seq + 1));
    Signed last = chain.back();
    chain.pop_back();
    EXPECT_TRUE(s.apply_batch(chain));
    EXPECT_EQ(s.transfer_seq(), 199u);
    EXPECT_EQ(s.owner(), a);
    // At 199 one more hand-over is still allowed. After seq 200 the local check refuses, though A
    // would be a valid target, because a record with seq 201 would not open.
    EXPECT_EQ(status(s.can_transfer_owner(a, f)), "allowed");
    EXPECT_APPLY(s.apply(last), "true");
    EXPECT_EQ(s.owner(), f);
    EXPECT_EQ(status(s.can_transfer_owner(f, a)), "too large: ownership transfers");
}

}  // namespace
}  // namespace pt_proto::room::testing
