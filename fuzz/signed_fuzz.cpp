// Signed records: the envelope, and the membership records inside it
// (certs, revocations, roles, bans, admin actions with their proofs,
// ownership transfers). Opening checks signatures, which mutation rarely
// keeps; the held-record path (same checks without signatures) reaches the
// bodies and proofs behind them.
#include "fuzz.hpp"
#include "proto_check.hpp"
#include "room_records.hpp"
#include "sign.hpp"

namespace {

using namespace pt_proto;
using namespace pt_proto::room;

void envelope(pt_fuzz::ByteView in) {
    pt_fuzz::body_round_trip<Signed>(in);
    auto s = msg::from_body<Signed>(ByteView(in.data(), in.size()));
    if (!s)
        return;
    auto opened = open_obj(*s);
    auto held = room::detail::open_obj_held(*s);
    // A signed record that opens also opens as a held one, to the same value.
    if (opened) {
        PT_FUZZ_CHECK(held.has_value());
        PT_FUZZ_CHECK(opened->signer == held->signer && opened->signer == s->signer);
    }
    if (held)
        PT_FUZZ_CHECK(held->signer == s->signer);
    (void)signed_digest(*s);
}

const std::vector<pt_fuzz::Choice> choices = {
    {envelope},
    {pt_fuzz::body_round_trip<MemberCert>},
    {pt_fuzz::body_round_trip<AdminRevoke>},
    {pt_fuzz::body_round_trip<AdminBan>},
    {pt_fuzz::body_round_trip<OwnerTransfer>},
};

std::vector<pt_fuzz::Bytes> seeds() {
    sign::Seed seed{};
    seed[0] = 1;
    auto owner = SecretKey::from_seed(seed);
    seed[0] = 2;
    auto admin = SecretKey::from_seed(seed);
    seed[0] = 3;
    auto member = SecretKey::from_seed(seed).public_key();
    RoomId room;
    room.bytes.fill(5);
    auto role = *make_admin_role(owner, room, admin.public_key(), 1, true);
    std::vector<Signed> records = {
        *make_cert(owner, room, member, 1),
        *make_revoke(owner, room, member, 2),
        role,
        *make_ban(owner, room, member, 3, true),
        *make_admin_revoke(admin, room, member, 4, role),
        *make_admin_ban(admin, room, member, 5, true, role),
        *make_owner_transfer(owner, room, admin.public_key(), 1, 6, role),
    };
    std::vector<pt_fuzz::Bytes> out;
    for (auto& r : records)
        out.push_back(pt_fuzz::tagged(0, *msg::to_body(r)));
    out.push_back(pt_fuzz::tagged(1, records[0].body));
    out.push_back(pt_fuzz::tagged(2, records[4].body));
    out.push_back(pt_fuzz::tagged(3, records[5].body));
    out.push_back(pt_fuzz::tagged(4, records[6].body));
    return out;
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "signed",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    .max_alloc = 1 << 20,
    .max_len = 32 << 10,
};
