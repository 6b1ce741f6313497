// Private messages as the receiving node takes them: a few peers' requests,
// each on a real two-way stream, with time passing between them. Every
// room-mate's request is answered with one acknowledgement for its number
// (or 0 and "invalid" for one that does not decode), a stranger's with
// nothing; a line is shown only when it was
// addressed to this node by someone who shares a room with it and is not
// blocked, never twice for one number, and no faster than the sender's
// allowance; what the node then saves loads back to what it holds.
//
// Input: [setup] then messages, each [head][length, 2 bytes LE][body]. Setup bit 0
// blocks the owner (a room-mate). Head bits 0-1 pick the sender (owner,
// admin, member: room-mates; stranger); bit 2 addresses the body to this
// node; bits 3-5 let x*x seconds pass before it is sent.
#include <map>

#include "fuzz.hpp"
#include "link_fuzz.hpp"
#include "msg.hpp"
#include "rooms/dm.hpp"

namespace {

namespace nf = pt_fuzz::node;
namespace msg = pt_proto::msg;
using nf::Who;
using pt_proto::FrameKind;

constexpr std::size_t kMaxMessages = 8;

void run(pt_fuzz::ByteView in) {
    if (in.empty())
        return;
    auto& w = nf::fresh_link();
    auto& core = w.node.core();
    const bool block_owner = in[0] & 1;
    if (block_owner)
        core.state.with([](pt_node::core::State& s) {
            s.persist.blocked.push_back(nf::key(Who::owner).bytes);
        });
    const auto held = nf::Held::of(core);

    std::map<std::pair<nf::PeerKey, std::uint64_t>, int> shown;
    std::map<nf::PeerKey, int> lines;
    std::set<std::pair<nf::PeerKey, std::uint64_t>> addressed;  // (sender, id) sent to this node
    auto seen = [&](const pt_node::api::Event& e) {
        if (const auto* line = e.as<pt_node::api::Event::DmLine>()) {
            PT_FUZZ_CHECK(!line->outgoing);
            PT_FUZZ_CHECK((++shown[{line->peer, line->number}]) == 1);
            ++lines[line->peer];
            PT_FUZZ_CHECK((addressed.contains({line->peer, line->number})));
        }
    };
    std::size_t at = 1;
    std::uint64_t waited = 0;
    for (std::size_t n = 0; n < kMaxMessages && at + 3 <= in.size(); ++n) {
        const std::uint8_t head = in[at];
        const std::size_t len =
            std::min<std::size_t>(in[at + 1] | (in[at + 2] << 8), in.size() - at - 3);
        pt_fuzz::Bytes body(in.begin() + static_cast<std::ptrdiff_t>(at + 3),
                            in.begin() + static_cast<std::ptrdiff_t>(at + 3 + len));
        at += 3 + len;
        const Who who = static_cast<Who>(head & 3);
        if ((head & 4) && body.size() >= 33)
            std::copy(core.public_key.bytes.begin(), core.public_key.bytes.end(), body.begin() + 1);
        const std::uint64_t pause = (head >> 3) & 7;
        w.node.clock().advance(std::chrono::seconds(pause * pause));
        waited += pause * pause;

        const auto dm = msg::from_body<msg::DmBody>(body);
        if (dm && dm->to == core.public_key)
            addressed.insert({nf::key(who), dm->id});
        const auto got = w.link.exchange(who, nf::frame_bytes(FrameKind::Dm, body), seen);
        PT_FUZZ_CHECK(got.ended);
        if (got.error)
            continue;  // the stream went with its connection
        const auto frames = got.frames();
        if (who == Who::stranger) {
            // Refused unread: someone who shares no room gets no answer at all.
            PT_FUZZ_CHECK(got.bytes.empty());
            continue;
        }
        PT_FUZZ_CHECK(frames.size() == 1);
        PT_FUZZ_CHECK(frames[0].kind == static_cast<std::uint16_t>(FrameKind::DmAck));
        auto ack = msg::from_body<msg::DmAck>(frames[0].body);
        PT_FUZZ_CHECK(ack.has_value());
        if (dm)
            PT_FUZZ_CHECK(ack->id == dm->id);
        else
            PT_FUZZ_CHECK(*ack == (msg::DmAck{0, msg::DmStatus{msg::DmRefusal::Invalid}}));
    }
    w.node.settle(0);
    for (const auto& e : w.node.events())
        seen(e);
    nf::check_reload(core, held);

    PT_FUZZ_CHECK(!lines.contains(nf::key(Who::stranger)));
    if (block_owner)
        PT_FUZZ_CHECK(!lines.contains(nf::key(Who::owner)));
    const double allowance = pt_node::rooms::dm::kSenderBurst +
                             pt_node::rooms::dm::kSenderRate * static_cast<double>(waited) + 1;
    for (const auto& [peer, count] : lines)
        PT_FUZZ_CHECK(count <= allowance);
}

std::vector<pt_fuzz::Bytes> seeds() {
    const nf::PeerKey me{};  // patched to this node's key by head bit 2
    auto message = [&](std::uint8_t head, std::uint64_t id, std::string text,
                       msg::ChatKind kind = msg::ChatKind::Message) {
        auto body = *msg::to_body(
            msg::DmBody{msg::kDmVersion, me, id, 1'704'067'200'000, kind, std::move(text)});
        body.insert(body.begin(), {head, static_cast<std::uint8_t>(body.size()),
                                   static_cast<std::uint8_t>(body.size() >> 8)});
        return body;
    };
    auto input = [](std::uint8_t setup, std::vector<pt_fuzz::Bytes> parts) {
        pt_fuzz::Bytes out;
        out.push_back(setup);
        for (auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const auto member = static_cast<std::uint8_t>(Who::member) | 4;
    const auto owner = static_cast<std::uint8_t>(Who::owner) | 4;
    const auto stranger = static_cast<std::uint8_t>(Who::stranger) | 4;
    return {
        input(0, {message(member, 1, "hi"), message(member, 2, "again"), message(member, 2, "dup"),
                  message(member | (3 << 3), 1, "old")}),
        input(1, {message(owner, 1, "blocked?"), message(stranger, 1, "hello stranger")}),
        input(0, {message(static_cast<std::uint8_t>(Who::admin), 1, "not for you"),
                  message(member, 5, "acts", msg::ChatKind::Action),
                  message(member, 6, "topic?", msg::ChatKind::Topic)}),
        input(0, {message(member, 1, std::string(300, 'x'))}),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "dm_recv",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 16 << 10,
    .finish = nf::drop_link,
};
