// One-way frames from a room-mate, straight into the node's dispatcher:
// every routed kind is decoded and checked there, so any bytes a peer sends
// must end as a dispatched record, a silent drop or one reported rejection.
#include "core/dispatch.hpp"
#include "core_fixture.hpp"
#include "fuzz.hpp"
#include "msg.hpp"
#include "room_records.hpp"
#include "wire.hpp"

namespace {

using pt_proto::sign::RecordKind;
namespace msg = pt_proto::msg;

constexpr std::uint16_t kKinds[] = {1, 18, 19, 20, 21, 32, 48, 66, 68, 69};

pt_proto::sign::SecretKey mate_key() {
    pt_proto::sign::Seed seed{};
    seed.fill(5);
    return pt_proto::sign::SecretKey::from_seed(seed);
}

struct Node {
    pt_node::testing::CoreFixture fx{{.no_endpoint = true}};
    pt_node::core::RoomId room{};
    Node() {
        room.bytes.fill(1);
        auto& core = *fx.core;
        pt_proto::room::RoomState st(room, core.public_key);
        auto cert = pt_proto::sign::sign_value(
            core.secret_key, RecordKind::MemberCert,
            pt_proto::room::MemberCert{room, mate_key().public_key(), 0});
        (void)st.apply(*cert);
        core.state.with([&](pt_node::core::State& s) { s.rooms.insert_or_assign(room, st); });
    }
};

Node& node() {
    static Node n;
    return n;
}

std::vector<pt_fuzz::Bytes> seeds() {
    const auto key = mate_key();
    auto frame = [](std::uint8_t kind_index, pt_fuzz::Bytes body) {
        body.insert(body.begin(), kind_index);
        return body;
    };
    auto chat = *pt_proto::sign::sign_value(
        key, RecordKind::ChatBody, msg::ChatBody{node().room, 1, 1, msg::ChatKind::Message, "hi"});
    auto leave = *pt_proto::sign::sign_value(key, RecordKind::LeaveNote, msg::LeaveNote{node().room, 1});
    return {
        frame(0, *msg::to_body(msg::Hello{1, 1, "mate"})),
        frame(5, *msg::to_body(chat)),
        frame(3, *msg::to_body(leave)),
        frame(1, *msg::to_body(std::vector<pt_proto::sign::Signed>{leave, chat})),
        frame(4, *msg::to_body(msg::RoomDigest{node().room, {}})),
    };
}

void run(pt_fuzz::ByteView in) {
    if (in.empty())
        return;
    auto& n = node();
    const std::uint16_t kind = kKinds[in[0] % std::size(kKinds)];
    const pt_node::core::Bytes body(in.begin() + 1, in.end());
    pt_node::core::dispatch_uni(*n.fx.core, mate_key().public_key(), kind, body);
    (void)n.fx.drain();
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "dispatch",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 64 << 10,
};
