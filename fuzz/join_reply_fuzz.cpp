// The owner's answer to a join request, as the joining node checks it: any
// bytes end as a refusal with a sentence, or as a room whose records make
// the ticket's key its owner and this node a member, and that the node's
// next start rebuilds from what it stores (founder and records) unchanged.
//
// Input: [control][reply body]. The control byte's low three bits sign the
// reply's records (certificates, then offers) again, in turn as the owner,
// the admin, the member and the stranger from the one they pick (0-3), or
// leave them as they came (4-7).
#include "core/core.hpp"
#include "fuzz.hpp"
#include "lib/start.hpp"
#include "msg.hpp"
#include "people.hpp"
#include "room_records.hpp"
#include "rooms/rooms.hpp"
#include "store/store.hpp"
#include "wire.hpp"

namespace {

namespace nf = pt_fuzz::node;
namespace msg = pt_proto::msg;
using nf::Who;
using pt_proto::sign::Signed;

const nf::PeerKey& me() {
    static const auto k = nf::key_of(8).public_key();
    return k;
}

pt_proto::ticket::Ticket ticket() {
    pt_proto::ticket::Ticket t;
    t.room = nf::kTheirs;
    t.peer = nf::key(Who::owner);
    return t;
}

std::vector<pt_fuzz::Bytes> seeds() {
    const auto& owner = nf::person(Who::owner);
    const auto room = ticket().room;
    const auto admin = nf::key(Who::admin);
    auto cert = *pt_proto::room::make_cert(owner, room, me(), 0);
    auto role = *pt_proto::room::make_admin_role(owner, room, admin, 1, true);
    auto offer = *pt_proto::sign::sign_value(owner, pt_proto::sign::RecordKind::OfferBody,
                                             msg::OfferBody{room, {1}, "a.txt", 3, {}, 5});
    // Handed over to the admin, who admitted this node.
    auto handed = *pt_proto::room::make_owner_transfer(owner, room, admin, 1, 1, role);
    auto by_admin = *pt_proto::room::make_cert(nf::person(Who::admin), room, me(), 1);
    auto body = [](const msg::JoinReply& r, std::uint8_t control) {
        return pt_fuzz::tagged(control, *msg::to_body(r));
    };
    return {
        body(msg::JoinReply{msg::JoinAccept{"den", "topic", {cert, role}, {offer}}}, 4),
        body(msg::JoinReply{msg::DenyReason::Declined}, 4),
        body(msg::JoinReply{msg::JoinAccept{"den", "", {role}, {}}}, 4),
        body(msg::JoinReply{msg::JoinAccept{"den", "", {role, handed, by_admin}, {}}}, 4),
        // Signed again as the owner (and the admin) on the way in.
        body(msg::JoinReply{msg::JoinAccept{"den", "", {cert, by_admin}, {offer}}}, 0),
        body(msg::JoinReply{msg::JoinAccept{"den", "", {cert}, {}}}, 2),
    };
}

void run(pt_fuzz::ByteView in) {
    if (in.empty())
        return;
    const std::uint8_t control = in[0];
    pt_node::core::Bytes body(in.begin() + 1, in.end());
    if ((control & 7) < 4) {
        if (auto reply = msg::from_body<msg::JoinReply>(body)) {
            if (auto* accept = std::get_if<msg::JoinAccept>(&reply->value)) {
                std::size_t i = control & 3;
                for (auto* list : {&accept->certs, &accept->offers})
                    for (auto& r : *list)
                        r = nf::resign(std::move(r), nf::person(i++));
                if (auto again = msg::to_body(*reply))
                    body = std::move(*again);
            }
        }
    }
    const auto t = ticket();
    auto r = pt_node::rooms::check_join_reply(
        t, me(), static_cast<std::uint16_t>(pt_proto::FrameKind::JoinReply), body);
    if (!r) {
        PT_FUZZ_CHECK(!r.error().message().empty());
        return;
    }
    PT_FUZZ_CHECK(r->room.owner() == t.peer);
    PT_FUZZ_CHECK(r->room.is_member(me()));
    PT_FUZZ_CHECK(r->offers.size() <= msg::kMaxJoinOffers);
    // The room is stored as its founder and records in their stored form,
    // and the next start rebuilds it from them: to the same room.
    pt_node::core::State stored;
    auto& rec = stored.persist.rooms.emplace_back();
    rec.id = t.room.bytes;
    rec.owner = r->founder.bytes;
    for (const auto& obj : r->room.export_records())
        rec.objects.push_back(pt_node::store::encode_obj(obj));
    PT_FUZZ_CHECK(pt_node::lib::rebuild_rooms(stored).has_value());
    const auto it = stored.rooms.find(t.room);
    PT_FUZZ_CHECK(it != stored.rooms.end());
    const auto& again = it->second;
    PT_FUZZ_CHECK(again.owner() == r->room.owner());
    PT_FUZZ_CHECK(again.members() == r->room.members());
    PT_FUZZ_CHECK(again.state_hash() == r->room.state_hash());
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "join_reply",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 1 << 20,
};
