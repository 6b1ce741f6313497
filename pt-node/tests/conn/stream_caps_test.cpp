// The stream caps the node's route rows carry: the chat and private-message
// caps against real encodings of the longest frames they must carry, each
// kind's cap and parking, and what a stranger may make the node read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "conn/peers.hpp"
#include "conn/routes.hpp"
#include "conn/serve.hpp"
#include "core_fixture.hpp"
#include "msg.hpp"
#include "sign.hpp"
#include "wire.hpp"

namespace pt_node::conn {
namespace {

using FK = pt_proto::FrameKind;

constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

// The rows every floor registers at start-up.
class StreamCaps : public ::testing::Test {
  protected:
    testing::CoreFixture fx{{.no_endpoint = true}};
    const Routes& routes = conn::routes(*fx.core);
};

TEST_F(StreamCaps, TheLongestChatLineFitsItsStream) {
    pt_proto::msg::ChatBody line;
    line.room.bytes.fill(0xff);
    line.clock = UINT64_MAX;
    line.sent = UINT64_MAX;
    line.kind = pt_proto::msg::ChatKind::Topic;
    line.text = std::string(pt_proto::msg::kMaxChatTextBytes, 'x');
    auto record = pt_proto::msg::to_body(line);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size(), kMaxChatRecordBytes);

    pt_proto::sign::Seed seed{};
    seed.fill(7);
    auto key = pt_proto::sign::SecretKey::from_seed(seed);
    auto signed_line = pt_proto::sign::sign_value(key, pt_proto::sign::RecordKind::ChatBody, line);
    ASSERT_TRUE(signed_line);
    auto frame = pt_proto::msg::to_body(*signed_line);
    ASSERT_TRUE(frame);
    EXPECT_LE(frame->size(), kMaxChatFrameBytes);
    EXPECT_LE(frame->size(), routes.uni_cap(k(FK::Chat), true));
}

TEST_F(StreamCaps, TheLongestPrivateMessageFitsItsStream) {
    pt_proto::msg::DmBody dm;
    dm.to.bytes.fill(0xff);
    dm.id = UINT64_MAX;
    dm.sent = UINT64_MAX;
    dm.kind = pt_proto::msg::ChatKind::Action;
    dm.text = std::string(pt_proto::msg::kMaxDmTextBytes, 'x');
    auto body = pt_proto::msg::to_body(dm);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), kMaxDmFrameBytes);
    EXPECT_LE(body->size(), routes.bi_cap(k(FK::Dm), true));
}

// A stranger's stream is read only for a hello (one-way) or a join request
// (two-way): every other kind, known or not, has no room at all, so a
// stranger never makes the node take in the body of a room's frame.
TEST_F(StreamCaps, AStrangerIsReadOnlyForAHelloOrAJoinRequest) {
    for (std::uint32_t kind = 0; kind <= 0x1ff; ++kind) {
        const auto kd = static_cast<std::uint16_t>(kind);
        EXPECT_EQ(routes.uni_cap(kd, false), kd == k(FK::Hello) ? 4096u : 0u) << kind;
        EXPECT_EQ(routes.bi_cap(kd, false), kd == k(FK::JoinRequest) ? 4096u : 0u) << kind;
    }
    EXPECT_EQ(routes.uni_cap(0xffff, false), 0u);
    EXPECT_EQ(routes.bi_cap(0xffff, false), 0u);
}

// Each kind's row as the node registers it: a room-mate's cap, whether the
// frame waits out a join through its sender, and whether its acknowledged
// sends are bounded. A kind no floor serves is read small and never parked.
TEST_F(StreamCaps, EachKindsRowCarriesItsCapAndParking) {
    struct Case {
        FK kind;
        std::uint64_t uni;  // read from a room-mate's one-way stream
        std::uint64_t bi;   // read from a known peer's request
        bool parks;
        bool bounded_sends;
    };
    const Case cases[] = {
        {FK::Hello, 4096, 4096, true, false},
        {FK::JoinRequest, 4096, 4096, false, false},
        {FK::JoinReply, 4096, 4096, false, false},
        {FK::RoomSync, 1'048'576, 4096, true, true},
        {FK::AddrNotes, 131'072, 4096, true, false},
        {FK::Leave, 4096, 4096, false, false},
        {FK::RoomDigest, 4096, 4096, false, false},
        {FK::Chat, kChatStreamCap, 4096, true, false},
        {FK::Offer, kChatStreamCap, 4096, true, false},
        {FK::Fetch, 4096, 16'384, false, false},
        {FK::FetchFile, 4096, 16'384, false, false},
        {FK::ShareSet, 1'048'576, 4096, true, false},
        {FK::FetchManifest, 4096, 16'384, false, false},
        {FK::SetDigest, 1'048'576, 4096, true, false},
        {FK::Alive, 4096, 4096, true, false},
        {FK::Dm, 4096, kDmStreamCap, false, false},
        {FK::DmAck, 4096, 4096, false, false},
        {FK::DirRequest, 4096, 4096, false, false},
    };
    for (const Case& c : cases) {
        const auto kd = k(c.kind);
        EXPECT_EQ(routes.uni_cap(kd, true), c.uni) << kd;
        EXPECT_EQ(routes.bi_cap(kd, true), c.bi) << kd;
        EXPECT_EQ(routes.parks(kd), c.parks) << kd;
        EXPECT_EQ(routes.bounded_sends(kd), c.bounded_sends) << kd;
    }
}

}  // namespace
}  // namespace pt_node::conn
