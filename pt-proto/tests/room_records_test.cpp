/*
 * Signs membership records with fixed keys, opens them with open_obj and compares the outcome with
 * the expected text or fields. No room state takes part, so a record is judged only by what it
 * carries: its signature, its fields and the proof embedded in it. Whether a signer really had
 * authority in the room stays undecided here. Two further tests leave open_obj aside: one finds
 * the founder from a loose set of transfers, the other rebuilds a record's digest by hand.
 */
#include "room_records.hpp"

#include "blake3.hpp"
#include "room_fixture.hpp"

namespace pt_proto::room::testing {
namespace {

using sign::RecordKind;

// These names are roles in the tests only. Nothing tells open_obj that person(1) founded the room,
// which is why an appointment signed by carol still opens.
const auto founder = person(1);
const auto alice = person(2);
const auto bob = person(3);
const auto carol = person(4);
const Maker mk;

// Success and failure become one string, so a table row can hold either "opens" or the exact
// error, and a record refused for the wrong reason fails the test too.
std::string open_error(const Signed& s) {
    auto o = open_obj(s);
    return o ? "opens" : o.error().debug_string();
}

// Signs an OwnerTransfer body as given, `from` and all.
Signed raw_transfer(const sign::SecretKey& by, OwnerTransfer t) {
    // mk.transfer has no argument for `from`, and the sender it fills in is the signing key. A
    // record whose `from` and signer differ has to be signed here.
    return must(sign::sign_value(by, RecordKind::OwnerTransfer, t));
}

// The sizes fit 48 fixed bytes plus an epoch of variable length: one byte for 0 gives 49, ten for
// UINT64_MAX give 58, and two for 300 with one flag byte give 51. A change of size here means that
// the encoding, and so what gets signed, has changed.
TEST(RoomRecords, BodySizesAndSharedLayout) {
    EXPECT_EQ(mk.cert(founder, alice.public_key(), 0).body.size(), 49u);
    EXPECT_EQ(mk.revoke(founder, alice.public_key(), UINT64_MAX).body.size(), 58u);
    Signed role = mk.role(founder, alice.public_key(), 300, true);
    Signed ban = mk.ban(founder, alice.public_key(), 300, true);
    EXPECT_EQ(role.body.size(), 51u);
    EXPECT_EQ(role.body, ban.body);  // only the envelope's kind differs
    EXPECT_EQ(role.kind, 10);
    EXPECT_EQ(ban.kind, 11);

    role = mk.role(founder, alice.public_key(), 4, true);
    Signed t = mk.transfer(founder, alice.public_key(), 1, 5, role);
    auto o = must(open_obj(t));
    // The proof is held in two forms: record.proof is the signed record as it was embedded,
    // tr.proof is the same record opened, with its signer at hand.
    const auto& tr = std::get<RoomObj::OwnerTransfer>(o.obj.value);
    EXPECT_EQ(tr.record.from, founder.public_key());
    EXPECT_EQ(tr.record.proof, role);
    ASSERT_TRUE(tr.proof);
    EXPECT_EQ(tr.proof->signer, founder.public_key());
    EXPECT_EQ(o.signer, founder.public_key());
}

// A transfer opens with a seq from 1 to 200, an epoch above 0, a target other than the sender and
// the sender's own signature. A proof, when there is one, must appoint that target in the same
// room at an earlier epoch.
TEST(RoomRecords, OpenObjChecksTransfers) {
    Signed proof4 = mk.role(founder, alice.public_key(), 4);
    struct Case {
        const char* name;
        Signed record;
        std::string want;
    };
    // Limits are tried on both sides: seq 200 opens and 201 does not; with a proof at epoch 4, a
    // transfer at 4 is refused and one at 5 opens.
    const Case cases[] = {
        {"seq 200", mk.transfer(founder, alice.public_key(), 200, 5, proof4), "opens"},
        {"seq 201", mk.transfer(founder, alice.public_key(), 201, 5, proof4),
         R"(Invalid("invalid ownership transfer"))"},
        {"seq 0", mk.transfer(founder, alice.public_key(), 0, 5, proof4),
         R"(Invalid("invalid ownership transfer"))"},
        {"epoch 0", mk.transfer(founder, alice.public_key(), 1, 0),
         R"(Invalid("invalid ownership transfer"))"},
        {"to itself", mk.transfer(founder, founder.public_key(), 1, 5),
         R"(Invalid("invalid ownership transfer"))"},
        {"signed by other than from",
         raw_transfer(bob, {mk.room, founder.public_key(), alice.public_key(), 1, 5, proof4}),
         R"(Invalid("invalid ownership transfer"))"},
        {"proof at the transfer's epoch", mk.transfer(founder, alice.public_key(), 1, 4, proof4),
         R"(NotAuthorised("ownership transfer target must be an admin"))"},
        {"proof one epoch earlier", mk.transfer(founder, alice.public_key(), 1, 5, proof4),
         "opens"},
        {"proof is a ban",
         mk.transfer(founder, alice.public_key(), 1, 5, mk.ban(founder, alice.public_key(), 4)),
         R"(Invalid("unexpected signed kind"))"},
        {"proof names another admin",
         mk.transfer(founder, alice.public_key(), 1, 5, mk.role(founder, bob.public_key(), 4)),
         R"(NotAuthorised("ownership transfer target must be an admin"))"},
        {"proof is a removal",
         mk.transfer(founder, alice.public_key(), 1, 5,
                     mk.role(founder, alice.public_key(), 4, false)),
         R"(NotAuthorised("ownership transfer target must be an admin"))"},
        {"proof for another room",
         mk.transfer(founder, alice.public_key(), 1, 5,
                     Maker{room_id(9)}.role(founder, alice.public_key(), 4)),
         R"(NotAuthorised("ownership transfer target must be an admin"))"},
        {"proof by anybody opens (the state judges the signer)",
         mk.transfer(founder, alice.public_key(), 1, 5, mk.role(carol, alice.public_key(), 4)),
         "opens"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(open_error(c.record), c.want) << c.name;
}

// An admin's removal or ban carries its own authority, in one of two forms: an appointment that
// names the signer, or a hand-over that the signer made as owner.
TEST(RoomRecords, OpenObjChecksAdminProofs) {
    // Alice is appointed; the founder handed the room to Bob.
    Signed role = mk.role(founder, alice.public_key(), 3);
    Signed handover =
        mk.transfer(founder, bob.public_key(), 1, 5, mk.role(founder, bob.public_key(), 4));
    // Properly signed but no membership record, so it serves both as a proof of the wrong kind and
    // as a record that open_obj must turn down itself.
    Signed chat = must(sign::sign_bytes(alice, sign::kind_of(RecordKind::ChatBody), Bytes(8, 7)));
    struct Case {
        const char* name;
        Signed record;
        std::string want;
    };
    const PeerKey c = carol.public_key();
    // The order of checks shows in the texts. A self-ban with a bad proof reports the self-ban, so
    // the target is compared with the signer before the proof is looked at. Bob is refused as a
    // target without any room state, because the hand-over used as proof itself names him as the
    // new owner.
    const Case cases[] = {
        {"appointment", mk.admin_ban(alice, c, 6, true, role), "opens"},
        {"removes itself", mk.admin_revoke(alice, alice.public_key(), 6, role),
         R"(Invalid("an admin cannot kick or ban themselves"))"},
        {"bans itself with a bad proof", mk.admin_ban(alice, alice.public_key(), 6, true, chat),
         R"(Invalid("an admin cannot kick or ban themselves"))"},
        {"appointment withdrawn",
         mk.admin_ban(alice, c, 6, true, mk.role(founder, alice.public_key(), 3, false)),
         R"(NotAuthorised("invalid admin proof"))"},
        {"appointment of another admin",
         mk.admin_ban(alice, c, 6, true, mk.role(founder, bob.public_key(), 3)),
         R"(NotAuthorised("invalid admin proof"))"},
        {"appointment for another room",
         mk.admin_ban(alice, c, 6, true, Maker{room_id(9)}.role(founder, alice.public_key(), 3)),
         R"(Invalid("admin proof is for a different room"))"},
        {"former owner", mk.admin_ban(founder, c, 6, true, handover), "opens"},
        {"former owner against the one it handed over to",
         mk.admin_ban(founder, bob.public_key(), 6, true, handover),
         R"(NotAuthorised("the room owner can never be kicked or banned"))"},
        {"somebody else's hand-over", mk.admin_revoke(alice, c, 6, handover),
         R"(NotAuthorised("invalid former-owner admin proof"))"},
        {"hand-over at seq 0",
         mk.admin_revoke(founder, c, 6, mk.transfer(founder, bob.public_key(), 0, 5)),
         R"(NotAuthorised("invalid former-owner admin proof"))"},
        {"proof of another kind", mk.admin_revoke(alice, c, 6, chat),
         R"(NotAuthorised("invalid admin proof kind"))"},
        {"chat record", chat, R"(Invalid("not a membership object"))"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(open_error(k.record), k.want) << k.name;

    // The opened ban keeps the hand-over's fields and also the digest of the whole signed record,
    // which identifies exactly which hand-over was used.
    auto o = must(open_obj(mk.admin_ban(founder, c, 6, true, handover)));
    const auto& ab = std::get<RoomObj::AdminBan>(o.obj.value);
    const auto& former = std::get<AdminProof::FormerOwner>(ab.proof.value);
    EXPECT_EQ(former.transfer.to, bob.public_key());
    EXPECT_EQ(former.digest, signed_digest(handover));
}

// Role and ban bodies can be byte for byte equal, so decoding cannot tell an appointment from a
// ban. The refusal depends on the signature covering the kind.
TEST(RoomRecords, RelabelledKindFailsItsSignature) {
    Signed role = mk.role(founder, alice.public_key(), 3);
    role.kind = 11;  // the body would decode as a BanRecord
    EXPECT_EQ(open_error(role), "BadSignature");
}

// The sender of seq 1 is the founder only if the chain from there ends at the expected owner;
// otherwise the expected owner comes back unchanged. The records may come in any order and be
// mixed with others.
TEST(RoomRecords, InferFounder) {
    const PeerKey a = founder.public_key(), b = alice.public_key(), c = bob.public_key();
    Signed ab = mk.transfer(founder, b, 1, 5);
    Signed bc = mk.transfer(alice, c, 2, 7);
    // Its epoch 5 only equals that of the first transfer, so the chain stops at b, never reaches
    // c, and c is returned.
    Signed bc_stale = mk.transfer(alice, c, 2, 5);
    Signed other = mk.cert(founder, b, 1);
    struct Case {
        const char* name;
        PeerKey expected;
        std::vector<Signed> records;
        PeerKey want;
    };
    const Case cases[] = {
        {"no transfers", c, {other}, c},
        {"no seq 1", c, {bc}, c},
        {"chain to the expected owner", c, {bc, other, ab}, a},
        {"expected owner mid-chain", b, {ab, bc}, b},
        {"epoch must grow", c, {ab, bc_stale}, c},
        {"unreadable records ignored", c, {Signed{14, a, {1, 2}, {}}, ab, bc}, a},
    };
    for (const Case& k : cases)
        EXPECT_EQ(infer_founder(k.expected, k.records), k.want) << k.name;
}

TEST(RoomRecords, SignedDigestCoversEveryByte) {
    Signed s = mk.cert(founder, alice.public_key(), 1);
    pt_hash::Hasher h;
    // The expected input is two leading bytes, the signer, the body length, the body and the
    // signature. The length goes in as eight bytes, lowest first, so 49 would be 49 and seven
    // zeros; it fixes where the body ends and the signature starts.
    std::vector<std::uint8_t> in = {1, 0};
    in.insert(in.end(), s.signer.bytes.begin(), s.signer.bytes.end());
    std::uint64_t n = s.body.size();
    for (int i = 0; i < 8; ++i)
        in.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    in.insert(in.end(), s.body.begin(), s.body.end());
    in.insert(in.end(), s.sig.begin(), s.sig.end());
    EXPECT_EQ(signed_digest(s), pt_hash::hash(pt_hash::ByteView(in)));

    // One flipped signature bit must change the digest, so two records with equal bodies but
    // different signatures stay distinct.
    Signed t = s;
    t.sig[10] ^= 1;
    EXPECT_NE(signed_digest(t), signed_digest(s));
}

}  // namespace
}  // namespace pt_proto::room::testing
