// The owner's answer to a join request, as the joining node checks it: any
// bytes end as a refusal with a sentence, or as a room whose records make
// the ticket's key its owner and this node a member.
#include "core/rooms.hpp"
#include "fuzz.hpp"
#include "msg.hpp"
#include "room_records.hpp"
#include "wire.hpp"

namespace {

namespace msg = pt_proto::msg;
using pt_proto::sign::Signed;

pt_proto::sign::SecretKey key_of(std::uint8_t n) {
    pt_proto::sign::Seed seed{};
    seed.fill(n);
    return pt_proto::sign::SecretKey::from_seed(seed);
}

const pt_proto::sign::SecretKey& owner() {
    static const auto k = key_of(3);
    return k;
}
const pt_node::core::PeerKey& me() {
    static const auto k = key_of(4).public_key();
    return k;
}

pt_proto::ticket::Ticket ticket() {
    pt_proto::ticket::Ticket t;
    t.room.bytes.fill(0x21);
    t.peer = owner().public_key();
    return t;
}

std::vector<pt_fuzz::Bytes> seeds() {
    const auto room = ticket().room;
    auto cert = *pt_proto::room::make_cert(owner(), room, me(), 0);
    auto admin = *pt_proto::room::make_admin_role(owner(), room, key_of(5).public_key(), 1, true);
    auto offer = *pt_proto::sign::sign_value(owner(), pt_proto::sign::RecordKind::OfferBody,
                                             msg::OfferBody{room, {1}, "a.txt", 3, {}, 5});
    return {
        *msg::to_body(msg::JoinReply{msg::JoinAccept{"den", "topic", {cert, admin}, {offer}}}),
        *msg::to_body(msg::JoinReply{msg::DenyReason::Declined}),
        *msg::to_body(msg::JoinReply{msg::JoinAccept{"den", "", {admin}, {}}}),
    };
}

void run(pt_fuzz::ByteView in) {
    const pt_node::core::Bytes body(in.begin(), in.end());
    const auto t = ticket();
    auto r = pt_node::core::check_join_reply(
        t, me(), static_cast<std::uint16_t>(pt_proto::FrameKind::JoinReply), body);
    if (!r) {
        PT_FUZZ_CHECK(!r.error().message().empty());
        return;
    }
    PT_FUZZ_CHECK(r->room.owner() == t.peer);
    PT_FUZZ_CHECK(r->room.is_member(me()));
    PT_FUZZ_CHECK(r->offers.size() <= msg::kMaxJoinOffers);
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "join_reply",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 1 << 20,
};
