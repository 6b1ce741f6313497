// The routing of two-way streams: whatever bytes a peer writes on a real
// two-way stream to the node, the node reads one frame under the cap of its
// kind and ends the stream, answering only with what that kind is answered
// with (a join reply, fetch answers, a private-message acknowledgement),
// whole frames and nothing else; a stranger, who shares no room with the
// node, gets an answer to a join request only; and no room gains a member
// or changes owner (every join is declined here); what the node then saves
// loads back to what it holds.
//
// Input: [who][stream bytes]: bits 0-1 of the first byte pick the peer
// (owner, admin, member: room-mates; stranger).
#include "fuzz.hpp"
#include "link_fuzz.hpp"
#include "msg.hpp"
#include "rooms/rooms.hpp"

namespace {

namespace nf = pt_fuzz::node;
namespace msg = pt_proto::msg;
using nf::Who;
using pt_proto::FrameKind;

constexpr std::uint16_t k(FrameKind kind) {
    return static_cast<std::uint16_t>(kind);
}

// The kind of the frames a request of `kind` is answered with, if any.
std::optional<std::uint16_t> answer_kind(std::uint16_t kind) {
    switch (kind) {
        case k(FrameKind::JoinRequest):
            return k(FrameKind::JoinReply);
        case k(FrameKind::Fetch):
        case k(FrameKind::FetchFile):
        case k(FrameKind::FetchManifest):
            return k(FrameKind::Fetch);
        case k(FrameKind::Dm):
            return k(FrameKind::DmAck);
        default:
            return std::nullopt;
    }
}

void run(pt_fuzz::ByteView in) {
    if (in.empty())
        return;
    auto& w = nf::fresh_link();
    auto& core = w.node.core();
    const Who who = static_cast<Who>(in[0] & 3);
    const pt_fuzz::Bytes bytes(in.begin() + 1, in.end());

    const auto before = nf::Rooms::of(core);
    const auto held = nf::Held::of(core);
    auto decline = [&](const pt_node::api::Event& e) {
        if (const auto* j = e.as<pt_node::api::Event::JoinRequest>())
            pt_node::rooms::answer_join(core, j->request, false);
    };
    const auto got = w.link.exchange(who, bytes, decline);
    PT_FUZZ_CHECK(got.ended);
    w.node.settle(0);
    nf::check_membership(before, nf::Rooms::of(core), false);
    nf::check_reload(core, held);
    if (got.bytes.empty())
        return;

    // An answer means the node read a whole frame of a kind it answers.
    auto first = pt_proto::wire::decode(pt_proto::ByteView(bytes.data(), bytes.size()));
    PT_FUZZ_CHECK(first && *first);
    const std::uint16_t asked = (*first)->frame.kind;
    const auto expected = answer_kind(asked);
    PT_FUZZ_CHECK(expected.has_value());
    if (who == Who::stranger)
        PT_FUZZ_CHECK(asked == k(FrameKind::JoinRequest));
    std::size_t used = 0;
    pt_proto::ByteView rest(got.bytes.data(), got.bytes.size());
    while (!rest.empty()) {
        auto d = pt_proto::wire::decode(rest);
        PT_FUZZ_CHECK(d && *d);
        PT_FUZZ_CHECK((*d)->frame.kind == *expected);
        used += (*d)->used;
        rest = rest.subspan((*d)->used);
    }
    PT_FUZZ_CHECK(used == got.bytes.size());
    if (asked != k(FrameKind::Fetch) && asked != k(FrameKind::FetchFile) &&
        asked != k(FrameKind::FetchManifest))
        PT_FUZZ_CHECK(got.frames().size() == 1);
}

std::vector<pt_fuzz::Bytes> seeds() {
    auto stream = [](Who who, FrameKind kind, const pt_proto::Bytes& body) {
        return pt_fuzz::tagged(static_cast<std::uint8_t>(who), nf::frame_bytes(kind, body));
    };
    const msg::FetchRequest fetch{nf::kTheirs, {1}, {{0, 10}}};
    const msg::FetchFileRequest file{nf::kTheirs, {2}, 0, {{0, 1}, {5, 9}}};
    const msg::FetchManifestRequest manifest{nf::kTheirs, nf::key(Who::member), {3}, {4}, {{0, 4}}};
    const msg::JoinRequest join{nf::kOurs, nf::kInviteSecret, "sam"};
    const msg::DmBody dm{msg::kDmVersion, {}, 1, 1'704'067'200'000, msg::ChatKind::Message, "hi"};
    auto frame_of = [](FrameKind kind, const pt_proto::Bytes& body) {
        return nf::frame_bytes(kind, body);
    };
    auto two = frame_of(FrameKind::Dm, *msg::to_body(dm));
    auto more = frame_of(FrameKind::Hello, *msg::to_body(msg::Hello{1, 1, "x"}));
    two.insert(two.end(), more.begin(), more.end());
    return {
        stream(Who::member, FrameKind::Fetch, *msg::to_body(fetch)),
        stream(Who::member, FrameKind::FetchFile, *msg::to_body(file)),
        stream(Who::admin, FrameKind::FetchManifest, *msg::to_body(manifest)),
        stream(Who::stranger, FrameKind::JoinRequest, *msg::to_body(join)),
        stream(Who::stranger, FrameKind::Fetch, *msg::to_body(fetch)),
        stream(Who::owner, FrameKind::Dm, *msg::to_body(dm)),
        stream(Who::member, FrameKind::Hello, *msg::to_body(msg::Hello{1, 1, "mia"})),
        pt_fuzz::tagged(static_cast<std::uint8_t>(Who::member), two),
        pt_fuzz::tagged(static_cast<std::uint8_t>(Who::member), {0, 0, 0, 9, 0, 96}),
    };
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "bi_stream",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 20 << 10,
    .finish = nf::drop_link,
};
