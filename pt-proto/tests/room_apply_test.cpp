// Applying records: the per-kind rules, batches, the member limit, the cache
// of applied records, and the two guards on convergence and state size.
#include "room_state.hpp"

#include <cstring>

#include "room_fixture.hpp"

namespace pt_proto::room::testing {
namespace {

// The capitals are secret keys and sign; the small letters below are the matching public keys,
// used as subjects and for map lookups.
const auto F = person(1);  // founder
const auto A = person(2);
const auto B = person(3);
const auto C = person(4);
const auto M = person(5);
const PeerKey f = F.public_key(), a = A.public_key(), b = B.public_key(), c = C.public_key(),
              m = M.public_key();
// Makes records for room_id(1), the room that fresh() founds. Cases that need a foreign record
// build their own Maker with room_id(9).
const Maker mk;

// The n-th of many distinct keys, apart from the named people above.
PeerKey crowd(int n) {
    sign::Seed seed{};
    // person() puts 0xA5 in this byte, so no crowd seed can equal a named person's. The number
    // fills the next two bytes, low byte first: 300 gives 44 and 1, and values from 0 to 65535
    // stay distinct.
    seed[0] = 0x5A;
    seed[1] = static_cast<std::uint8_t>(n);
    seed[2] = static_cast<std::uint8_t>(n >> 8);
    return sign::SecretKey::from_seed(seed).public_key();
}

RoomState fresh() {
    return RoomState(mk.room, f);
}

// A certificate for M at `epoch` whose body spells the epoch in a longer
// varint form: same facts, other bytes, other signature.
Signed cert_overlong(std::uint64_t epoch) {
    // The fields are written by hand in the order a certificate body is read: room, member, epoch.
    Writer w;
    put(w, mk.room);
    put(w, m);
    // The set high bit says another byte follows, and that byte adds zero: epoch 5 becomes 0x85
    // 0x00, which still reads as 5. This works only for epochs below 128, since a larger one would
    // lose bits in the cast or already have that bit set.
    w.u8(static_cast<std::uint8_t>(epoch | 0x80));
    w.u8(0);
    return must(
        sign::sign_bytes(F, sign::kind_of(sign::RecordKind::MemberCert), std::move(w).take()));
}

TEST(RoomApply, CertificatesAreKeptNewestFirst) {
    RoomState s = fresh();
    Signed c5 = mk.cert(F, m, 5);
    EXPECT_APPLY(s.apply(c5), "true");
    EXPECT_TRUE(s.has_signed(c5));
    // Differs from the held certificate in one signature bit only. It must come back as
    // BadSignature, not as the "false" a known record gets, so recognising a known record has to
    // take the signature into account.
    Signed forged = c5;
    forged.sig[0] ^= 1;  // would fail its signature if it were looked at
    EXPECT_APPLY(s.apply(c5), "false");
    EXPECT_APPLY(s.apply(mk.cert(F, m, 4)), "false");
    EXPECT_APPLY(s.apply(forged), "BadSignature");

    Signed twin = cert_overlong(5);
    ASSERT_EQ(std::get<RoomObj::Cert>(must(open_obj(twin)).obj.value).record.epoch, 5u);
    // At equal epochs the larger signature wins, which lets members settle on one record whatever
    // order they saw the two in. Which one is larger depends on the keys, so the test works it out
    // instead of fixing an answer.
    bool twin_larger = twin.sig > c5.sig;
    EXPECT_APPLY(s.apply(twin), twin_larger ? "true" : "false");
    EXPECT_EQ(s.member_certs().at(m).record, twin_larger ? twin : c5);
    EXPECT_EQ(s.removal_epoch(), 0u) << "certificates do not raise it";
}

TEST(RoomApply, RuleRefusals) {
    RoomState s = fresh();
    // A is a plain member, so the cases signed by A show that membership alone gives no right to
    // change the room. This certificate is also the one record counted at the end.
    ASSERT_TRUE(s.apply(mk.cert(F, a, 1)).value());
    struct Case {
        const char* name;
        Signed record;
        const char* want;
    };
    // The makers sign these without looking at any room state, so the refusals come from apply().
    // In the sequence case the room has had one owner and no transfer, so the next sequence number
    // is 1 and 2 would leave a gap.
    const Case cases[] = {
        {"founder certifies itself", mk.cert(F, f, 1), R"(Invalid("owner is implicit"))"},
        {"founder removes itself", mk.revoke(F, f, 1), R"(Invalid("owner is implicit"))"},
        {"member certifies", mk.cert(A, m, 1),
         R"(NotAuthorised("only the owner may change membership"))"},
        {"member removes", mk.revoke(A, m, 1),
         R"(NotAuthorised("only the owner may change membership"))"},
        {"member appoints", mk.role(A, m, 1),
         R"(NotAuthorised("only the room owner may appoint or remove admins"))"},
        {"owner appoints itself", mk.role(F, f, 1),
         R"(Invalid("the room owner cannot be changed"))"},
        {"member bans", mk.ban(A, m, 1), R"(NotAuthorised("only the owner may sign owner bans"))"},
        {"owner bans itself", mk.ban(F, f, 1),
         R"(NotAuthorised("the room owner can never be banned"))"},
        {"other room", Maker{room_id(9)}.cert(F, m, 1), R"(Invalid("wrong room"))"},
        {"seq 2 with one term", mk.transfer(F, a, 2, 5, mk.role(F, a, 1)),
         R"(Invalid("ownership transfer sequence out of order"))"},
        {"transfer by a non-owner", mk.transfer(A, m, 1, 5, mk.role(A, m, 1)),
         R"(NotAuthorised("only the current room owner can transfer ownership"))"},
        {"founder's first transfer without proof", mk.transfer(F, a, 1, 5),
         R"(NotAuthorised("ownership can only be transferred to a current admin"))"},
        {"proof signed by a non-owner", mk.transfer(F, a, 1, 5, mk.role(A, a, 1)),
         R"(NotAuthorised("ownership transfer admin proof was not signed by an owner"))"},
        {"admin proof by a non-owner", mk.admin_revoke(A, m, 2, mk.role(C, a, 1)),
         R"(NotAuthorised("admin proof was not signed by the room owner"))"},
        {"unopenable", Signed{1, f, {1}, Bytes(64, 0)}, "BadSignature"},
    };
    for (const Case& k : cases)
        EXPECT_APPLY(s.apply(k.record), k.want) << k.name;
    EXPECT_EQ(s.export_records().size(), 1u) << "refusals change nothing";
}

TEST(RoomApply, TransferEpochsAndHandBack) {
    RoomState s = fresh();
    Signed ra = mk.role(F, a, 1);
    // A's term starts at epoch 5. The next transfer must be dated strictly later, so 5 is refused
    // and 6 is accepted. The founder needs no appointment to get the room back, because it has
    // owned it before.
    ASSERT_TRUE(s.apply(mk.transfer(F, a, 1, 5, ra)).value());
    EXPECT_APPLY(s.apply(mk.transfer(A, f, 2, 5)),
                 R"(Invalid("ownership transfer epoch must advance"))");
    EXPECT_APPLY(s.apply(mk.transfer(A, f, 2, 6)), "true") << "handing back needs no proof";
    EXPECT_EQ(s.owner(), f);
    EXPECT_EQ(s.transfer_seq(), 2u);
}

TEST(RoomApply, OwnerCannotBeRemovedWithinItsTerm) {
    RoomState s = fresh();
    ASSERT_TRUE(s.apply_batch(
        std::vector<Signed>{mk.role(F, a, 1), mk.transfer(F, a, 1, 5, mk.role(F, a, 1))}));
    // The hand-over at 5 ends the founder's term, so the founder signs as owner for epoch 4 but no
    // longer for epoch 5.
    EXPECT_APPLY(s.apply(mk.revoke(F, a, 5)),
                 R"(NotAuthorised("only the owner may change membership"))");
    // Being accepted is not the same as taking effect: the removal and the ban are stored, yet A
    // stays owner and member because both are older than its term.
    EXPECT_APPLY(s.apply(mk.revoke(F, a, 4)), "true") << "dated before A's term";
    EXPECT_APPLY(s.apply(mk.ban(F, a, 4)), "true");
    EXPECT_TRUE(s.is_owner(a) && s.is_member(a));
    // For a former owner, the proof of admin power is the transfer by which it gave the room away.
    Signed proof_f = *s.admin_proof_for(f);  // the hand-over
    EXPECT_APPLY(s.apply(mk.admin_revoke(F, a, 5, proof_f)),
                 R"(NotAuthorised("the room owner can never be kicked or banned"))");
}

TEST(RoomApply, EqualEpochTiesPreferRemovalAndBan) {
    // Each pair is applied with the restricting record both first and last. The return values are
    // ignored because they depend on the order; only the final state must agree.
    for (bool removal_first : {false, true}) {
        RoomState s = fresh();
        Signed grant = mk.role(F, a, 4), end = mk.role(F, a, 4, false);
        Signed ban = mk.ban(F, m, 4), lift = mk.ban(F, m, 4, false);
        for (const Signed& r : removal_first ? std::vector<Signed>{end, grant, ban, lift}
                                             : std::vector<Signed>{grant, end, lift, ban})
            (void)s.apply(r);
        EXPECT_FALSE(s.admin_roles().at(a).granted);
        EXPECT_TRUE(s.owner_bans().at(m).banned);
    }
}

TEST(RoomApply, BatchOrdersTransfersFirst) {
    Signed ra = mk.role(F, a, 1), t = mk.transfer(F, a, 1, 5, ra);
    // A's two certificates stand before the transfer that gives A the right to sign them. A batch
    // must still accept them, and must pass over the foreign record without giving up the rest.
    std::vector<Signed> records = {mk.cert(A, b, 6), mk.cert(A, m, 7), t,
                                   Maker{room_id(9)}.cert(A, c, 7)};
    RoomState batch = fresh();
    EXPECT_TRUE(batch.apply_batch(records));
    // The four are the founder, A as the new owner, B and M. A counts without a certificate of its
    // own.
    EXPECT_EQ(batch.members().size(), 4u);
    EXPECT_TRUE(batch.is_member(b) && batch.is_member(m));
    EXPECT_FALSE(batch.is_member(c));

    RoomState single = fresh();
    // Applied singly, the same certificate is judged against the room as it is now, where the
    // founder still owns it.
    EXPECT_APPLY(single.apply(records[0]),
                 R"(NotAuthorised("only the owner may change membership"))");
    EXPECT_APPLY(single.apply(records[3]), R"(Invalid("wrong room"))");
}

TEST(RoomApply, CompetingTransfers) {
    Signed ra = mk.role(F, a, 1), rb = mk.role(F, b, 1);
    Signed to_a = mk.transfer(F, a, 1, 5, ra), to_b = mk.transfer(F, b, 1, 6, rb);
    // Continues the chain through A, so it can stand only while to_a holds position 1. Once to_b
    // wins there, this transfer must go as well, which leaves a single entry in transfers().
    Signed a_to_c = mk.transfer(A, c, 2, 7, mk.role(A, c, 6));
    // The later epoch wins, in either order; the chain A had continued goes.
    for (bool late_first : {false, true}) {
        RoomState s = fresh();
        for (const Signed& r : late_first ? std::vector<Signed>{to_b, to_a, a_to_c}
                                          : std::vector<Signed>{to_a, a_to_c, to_b})
            (void)s.apply(r);
        EXPECT_EQ(s.owner(), b);
        EXPECT_EQ(s.transfers().size(), 1u);
        EXPECT_EQ(s.transfers().at(1).record, to_b);
        EXPECT_EQ(s.admin_roles().at(a).record, ra) << "the losing proof is still merged";
    }
    // At equal epochs the larger new-owner key wins.
    Signed eq_a = mk.transfer(F, a, 1, 6, ra);
    RoomState s = fresh();
    (void)s.apply(eq_a);
    (void)s.apply(to_b);
    // Both transfers are dated 6, so the epoch cannot decide. The larger key is computed here
    // because the seeds do not show which one it is.
    EXPECT_EQ(s.owner(), std::max(a, b));
}

TEST(RoomApply, LosingTransferStillMergesItsProof) {
    RoomState s = fresh();
    ASSERT_TRUE(s.apply(mk.transfer(F, a, 1, 9, mk.role(F, a, 1))).value());
    Signed rb = mk.role(F, b, 2);
    // The transfer itself loses, 5 against the held 9, but the result is still "true" because the
    // appointment nested in it is new to the room. The result tells whether the state changed, not
    // whether the record won.
    EXPECT_APPLY(s.apply(mk.transfer(F, b, 1, 5, rb)), "true");
    EXPECT_EQ(s.owner(), a);
    EXPECT_EQ(s.admin_roles().at(b).record, rb);
}

TEST(RoomApply, AdminRemovalMergesItsAppointmentEvenWhenFull) {
    RoomState s = fresh();
    // The appointment is never applied on its own: A's right to remove people comes from the copy
    // nested in each removal.
    Signed ra = mk.role(F, a, 1);
    std::vector<Signed> removals;
    for (int i = 0; i < 200; ++i)
        removals.push_back(mk.admin_revoke(A, crowd(i), 2, ra));
    EXPECT_TRUE(s.apply_batch(removals));
    ASSERT_EQ(s.admin_revocations().size(), 200u);
    Signed ra7 = mk.role(F, a, 7);
    // The 200 stored removals fill the table, so this one is refused, yet the appointment inside
    // it has already been merged. An error from apply() therefore does not mean that the state is
    // unchanged. The removal epoch ends at 7, from the appointment, and not at 8, from the refused
    // removal.
    EXPECT_APPLY(s.apply(mk.admin_revoke(A, m, 8, ra7)), R"(TooLarge("admin revocations"))");
    EXPECT_EQ(s.admin_roles().at(a).record, ra7);
    EXPECT_EQ(s.removal_epoch(), 7u);
}

TEST(RoomApply, MemberLimitCountsOwnerAdmittedPeople) {
    RoomState s = fresh();
    // The founder takes a place without a certificate, so 99 certificates fill the limit of 100.
    EXPECT_EQ(s.owner_admitted_count(), 1u);
    std::vector<Signed> certs;
    for (int i = 0; i < 99; ++i)
        certs.push_back(mk.cert(F, crowd(i), 1));
    EXPECT_TRUE(s.apply_batch(certs));
    EXPECT_EQ(s.owner_admitted_count(), 100u);
    EXPECT_EQ(s.owner_admitted_count_with(m, 2), 101u);
    EXPECT_APPLY(s.apply(mk.cert(F, m, 2)), R"(TooLarge("room members"))");
    // Renewing an admitted member's certificate keeps the count.
    EXPECT_APPLY(s.apply(mk.cert(F, crowd(0), 2)), "true");
    // A removal frees the place that M was refused above, and M's certificate brings the count
    // back to 100.
    EXPECT_APPLY(s.apply(mk.revoke(F, crowd(1), 3)), "true");
    EXPECT_APPLY(s.apply(mk.cert(F, m, 3)), "true");
    EXPECT_EQ(s.owner_admitted_count(), 100u);
}

TEST(RoomApply, KnownCacheShrinksToHeldRecords) {
    RoomState s = fresh();
    Signed c1 = mk.cert(F, m, 1);
    ASSERT_TRUE(s.apply(c1).value());
    // record_known() takes records without applying them, so the cache can be filled with junk the
    // state does not hold. The counter copied into each body keeps the entries distinct; equal
    // ones might not make the cache grow, and the loop would not end.
    for (std::uint32_t i = 0; s.known().size() < kKnownLimit; ++i) {
        Signed junk{99, f, Bytes(4), Bytes(64)};
        std::memcpy(junk.body.data(), &i, 4);
        s.record_known(junk);
    }
    // Applying one more record to the full cache drops the junk. What remains is the two
    // certificates the state holds, and both must still be recognised.
    Signed c2 = mk.cert(F, a, 1);
    EXPECT_APPLY(s.apply(c2), "true");
    EXPECT_EQ(s.known().size(), 2u);
    EXPECT_TRUE(s.has_signed(c1) && s.has_signed(c2));
}

TEST(RoomApply, RevokeFor) {
    RoomState s = fresh();
    (void)s.apply_batch(std::vector<Signed>{mk.cert(F, a, 1), mk.cert(F, m, 1), mk.revoke(F, m, 2),
                                            mk.ban(F, m, 3)});
    // A null result means that no removal or ban applies, both for a member in good standing and
    // for somebody the room has never seen.
    EXPECT_EQ(s.revoke_for(a), nullptr);
    ASSERT_NE(s.revoke_for(m), nullptr);
    // M has a removal at 2 and a ban at 3, and the ban is returned. The expected record is signed
    // afresh, so the comparison relies on signing the same content twice giving the same bytes.
    EXPECT_EQ(*s.revoke_for(m), mk.ban(F, m, 3));
    EXPECT_EQ(s.revoke_for(c), nullptr) << "nothing keeps a stranger out";
}

// A former owner cites a transfer with the right seq, from, to and epoch but
// other bytes: its own re-signed copy with a bulky nested proof. Only the
// record the room holds may serve as proof, or every such removal could
// carry kilobytes of junk into every member's export.
TEST(RoomApply, FormerOwnerMustCiteTheHeldTransfer) {
    RoomState s = fresh();
    Signed ra = mk.role(F, a, 1);
    Signed held = mk.transfer(F, a, 1, 5, ra);
    ASSERT_TRUE(s.apply_batch(std::vector<Signed>{mk.cert(F, m, 1), held}));

    Signed padded_role = ra;
    padded_role.body.resize(12000, 0xEE);  // never opened inside a proof
    // Signed directly with the founder's key, so the signature is genuine and the facts match the
    // held transfer: sequence 1, from F to A, epoch 5. Only the nested role differs.
    Signed lookalike = must(sign::sign_value(F, sign::RecordKind::OwnerTransfer,
                                             OwnerTransfer{mk.room, f, a, 1, 5, padded_role}));
    // Epoch 6 falls in A's term, which began at 5, so the founder cannot act as owner here and
    // depends on the proof.
    Signed bloated = mk.admin_revoke(F, m, 6, lookalike);
    ASSERT_TRUE(open_obj(bloated).has_value()) << "it opens: only the state can tell";
    EXPECT_APPLY(s.apply(bloated),
                 R"(NotAuthorised("former-owner proof does not match room transfer chain"))");
    // The same removal citing the held transfer is accepted, which shows that the proof alone
    // caused the refusal.
    EXPECT_APPLY(s.apply(mk.admin_revoke(F, m, 6, held)), "true");
    EXPECT_FALSE(s.is_member(m));
}

// Two members get the same records in different orders: a late transfer
// that replaces the first hand-over, and certificates signed by the owner of
// the chain it replaces.
TEST(RoomApply, LateTransferGivesTheSameStateInAnyOrder) {
    Signed ra = mk.role(F, a, 1), rb = mk.role(F, b, 2);
    Signed to_a = mk.transfer(F, a, 1, 5, ra);
    Signed cert_by_a = mk.cert(A, m, 7);
    Signed role_by_a = mk.role(A, c, 7);
    Signed to_b = mk.transfer(F, b, 1, 6, rb);  // wins: later epoch
    // In this order A owns the room when its certificate and appointment arrive, so they are
    // accepted first and must be dropped when to_b replaces the chain. In the other order B
    // already owns the room and they are refused on arrival. Both ways must end in the same state.
    std::vector<Signed> early = {to_a, cert_by_a, role_by_a, to_b};
    std::vector<Signed> late = {to_b, to_a, cert_by_a, role_by_a};
    RoomState x = fresh(), y = fresh(), restart = fresh();
    for (const Signed& r : early)
        (void)x.apply(r);
    for (const Signed& r : late)
        (void)y.apply(r);
    // Exported records must be enough to rebuild the state, with nothing depending on records that
    // were refused or dropped earlier.
    restart.apply_batch(x.export_records());
    EXPECT_EQ(x.state_hash(), y.state_hash());
    EXPECT_EQ(x.export_records(), y.export_records());
    EXPECT_EQ(restart.state_hash(), x.state_hash()) << "a restart changes nothing";
    EXPECT_FALSE(x.is_member(m));
    EXPECT_FALSE(x.is_admin(c));
    EXPECT_EQ(x.owner(), b);
}

// Records opened ahead (as a start-up opens them on several threads) apply
// and are refused as in a plain batch, also on a state that already holds
// records: known ones skipped, a transfer making the state rebuild itself.
TEST(RoomApply, BatchOpenedAheadMatchesThePlainBatch) {
    Signed ra = mk.role(F, a, 1), ra_forged = ra;
    // The intact appointment is already held, so this copy tests that a proof's own signature
    // counts even when the room knows the same appointment.
    ra_forged.sig[9] ^= 1;
    Signed forged_cert = mk.cert(F, c, 2);
    forged_cert.sig[0] ^= 1;
    const std::vector<Signed> held = {ra, mk.cert(F, a, 1), mk.cert(F, b, 2)};
    const std::vector<Signed> batch = {
        mk.cert(F, b, 2),                        // known already
        forged_cert,                             // bad signature
        mk.cert(B, m, 3),                        // signed by a member, not the owner
        mk.admin_revoke(A, b, 4, ra),            // by the appointed admin
        mk.admin_ban(A, m, 4, true, ra_forged),  // proof with a bad signature
        mk.transfer(F, a, 1, 6, ra),             // stored: the state rebuilds
        mk.cert(A, m, 7),                        // by the new owner
        Maker{room_id(9)}.cert(F, c, 2),         // another room
    };
    RoomState plain = fresh(), ahead = fresh();
    EXPECT_TRUE(plain.apply_batch(held));
    EXPECT_TRUE(ahead.apply_batch(held));
    std::vector<ProtoResult<OpenedObj>> opened;
    // Failed openings are kept as errors, so that opened[i] always belongs to batch[i].
    for (const Signed& r : batch)
        opened.push_back(open_obj(r));
    EXPECT_EQ(ahead.apply_batch_opened(batch, opened), plain.apply_batch(batch));
    EXPECT_EQ(ahead.state_hash(), plain.state_hash());
    EXPECT_EQ(ahead.export_records(), plain.export_records());
    // The cache of known records must match as well, or the two rooms could answer differently
    // when a record comes again.
    EXPECT_EQ(ahead.known(), plain.known());
    EXPECT_EQ(ahead.owner(), a);
    EXPECT_TRUE(ahead.is_member(m));
    // A's removal at 4, made as admin, outdates B's certificate at 2. C stays out because its one
    // certificate for this room is forged and the other names room 9.
    EXPECT_FALSE(ahead.is_member(b));
    EXPECT_FALSE(ahead.is_member(c));
}

}  // namespace
}  // namespace pt_proto::room::testing
