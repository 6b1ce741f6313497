// The owner's side of a join: a join request from a peer on a real two-way
// stream, read and answered by the node that owns the room. Whatever the
// request holds, the node ends the stream, with nothing or one join reply;
// it asks its user only about a request that names its room with an open
// invite's secret or the room's knock value; a new member appears only after
// the user said yes; an accepting reply is one the joiner's own check takes
// (the owner proves the room and the joiner's membership); and no room
// changes owner.
//
// Input: [control][answer][request body]. Control bits 0-1 pick who asks
// (owner, admin, member, stranger: the member is in the room already, the
// others are not); bits 2-3 put the invite's secret (1) or the knock value
// (2) into the request, or leave it (0, 3); bit 4 names this node's room.
// Answer bit 0: the user says yes when asked; bit 1: the user does not
// answer (the request times out).
#include "fuzz.hpp"
#include "link_fuzz.hpp"
#include "msg.hpp"
#include "rooms/rooms.hpp"

namespace {

namespace nf = pt_fuzz::node;
namespace msg = pt_proto::msg;
using nf::Who;
using pt_proto::FrameKind;

void run(pt_fuzz::ByteView in) {
    if (in.size() < 2)
        return;
    auto& w = nf::fresh_link();
    auto& core = w.node.core();
    const std::uint8_t control = in[0];
    const std::uint8_t answer = in[1];
    const Who who = static_cast<Who>(control & 3);
    const nf::PeerKey joiner = nf::key(who);

    pt_fuzz::Bytes body(in.begin() + 2, in.end());
    if (body.size() >= 32) {
        if (control & 0x10)
            std::copy(nf::kOurs.bytes.begin(), nf::kOurs.bytes.end(), body.begin());
        if (((control >> 2) & 3) == 1)
            std::copy(nf::kInviteSecret.begin(), nf::kInviteSecret.end(), body.begin() + 16);
        else if (((control >> 2) & 3) == 2)
            std::copy(nf::kKnock.begin(), nf::kKnock.end(), body.begin() + 16);
    }
    // What a request like this one may lead to.
    const auto request = msg::from_body<msg::JoinRequest>(body);
    const bool for_ours = request && request->room == nf::kOurs;
    const bool opens =
        for_ours && (request->secret == nf::kInviteSecret || request->secret == nf::kKnock);

    const auto before = nf::Rooms::of(core);
    const auto held = nf::Held::of(core);
    const bool was_member = before.rooms.at(nf::kOurs).second.contains(joiner);
    int asked = 0;
    bool said_yes = false;
    auto answer_it = [&](const pt_node::api::Event& e) {
        const auto* j = e.as<pt_node::api::Event::JoinRequest>();
        if (!j)
            return;
        ++asked;
        PT_FUZZ_CHECK(j->peer == joiner && j->room == nf::kOurs);
        if (answer & 2) {
            // Nobody answers: the request's wait runs out.
            w.node.clock().advance(pt_node::rooms::kApprovalWait);
            return;
        }
        said_yes = answer & 1;
        pt_node::rooms::answer_join(core, j->request, said_yes);
    };
    const auto got = w.link.exchange(who, nf::frame_bytes(FrameKind::JoinRequest, body), answer_it);
    PT_FUZZ_CHECK(got.ended);
    w.node.settle(0);

    PT_FUZZ_CHECK(asked <= 1);
    if (asked)
        PT_FUZZ_CHECK(opens && !was_member);
    const auto after = nf::Rooms::of(core);
    for (const auto& [id, entry] : after.rooms) {
        PT_FUZZ_CHECK(entry.first == before.rooms.at(id).first);
        for (const auto& m : entry.second)
            PT_FUZZ_CHECK(before.rooms.at(id).second.contains(m) ||
                          (id == nf::kOurs && m == joiner && said_yes));
    }

    nf::check_reload(core, held);

    const auto frames = got.frames();
    PT_FUZZ_CHECK(frames.size() <= 1);
    if (frames.empty())
        return;
    PT_FUZZ_CHECK(frames[0].kind == static_cast<std::uint16_t>(FrameKind::JoinReply));
    auto reply = msg::from_body<msg::JoinReply>(frames[0].body);
    PT_FUZZ_CHECK(reply.has_value());
    if (!std::holds_alternative<msg::JoinAccept>(reply->value))
        return;
    // Accepted: the joiner is in, and its own check of the reply agrees.
    PT_FUZZ_CHECK(after.rooms.at(nf::kOurs).second.contains(joiner));
    pt_proto::ticket::Ticket t;
    t.room = nf::kOurs;
    t.peer = core.public_key;
    auto checked = pt_node::rooms::check_join_reply(t, joiner, frames[0].kind, frames[0].body);
    PT_FUZZ_CHECK(checked.has_value());
}

std::vector<pt_fuzz::Bytes> seeds() {
    auto request = [](std::uint8_t control, std::uint8_t answer, const nf::RoomId& room,
                      const pt_proto::ticket::Secret& secret, std::string nick) {
        auto body = *msg::to_body(msg::JoinRequest{room, secret, std::move(nick)});
        body.insert(body.begin(), {control, answer});
        return body;
    };
    const auto stranger = static_cast<std::uint8_t>(Who::stranger);
    const auto member = static_cast<std::uint8_t>(Who::member);
    const auto admin = static_cast<std::uint8_t>(Who::admin);
    return {
        request(stranger, 1, nf::kOurs, nf::kInviteSecret, "sam"),
        request(stranger, 0, nf::kOurs, nf::kInviteSecret, "sam"),
        request(stranger, 2, nf::kOurs, nf::kKnock, "sam"),
        request(admin, 1, nf::kOurs, nf::kKnock, "ada\u202e"),
        request(stranger, 1, nf::kOurs, {}, "sam"),
        request(member, 1, nf::kOurs, {}, "mia"),
        request(stranger, 1, nf::kTheirs, nf::kInviteSecret, "sam"),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "join_request",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 4200,
    .finish = nf::drop_link,
};
