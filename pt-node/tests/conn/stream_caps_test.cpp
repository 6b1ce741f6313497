// The chat and private-message stream caps against real encodings of the
// longest frames they must carry, and what a stranger may make the node read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "conn/serve.hpp"
#include "msg.hpp"
#include "sign.hpp"
#include "wire.hpp"

namespace pt_node::conn {
namespace {

using FK = pt_proto::FrameKind;

constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

TEST(StreamCaps, TheLongestChatLineFitsItsStream) {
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
    EXPECT_LE(frame->size(), uni_cap(k(FK::Chat), true));
}

TEST(StreamCaps, TheLongestPrivateMessageFitsItsStream) {
    pt_proto::msg::DmBody dm;
    dm.to.bytes.fill(0xff);
    dm.id = UINT64_MAX;
    dm.sent = UINT64_MAX;
    dm.kind = pt_proto::msg::ChatKind::Action;
    dm.text = std::string(pt_proto::msg::kMaxDmTextBytes, 'x');
    auto body = pt_proto::msg::to_body(dm);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), kMaxDmFrameBytes);
    EXPECT_LE(body->size(), bi_cap(k(FK::Dm), true));
}

// A stranger's stream is read only for a hello (one-way) or a join request
// (two-way): every other kind, known or not, has no room at all, so a
// stranger never makes the node take in the body of a room's frame.
TEST(StreamCaps, AStrangerIsReadOnlyForAHelloOrAJoinRequest) {
    for (std::uint32_t kind = 0; kind <= 0x1ff; ++kind) {
        const auto kd = static_cast<std::uint16_t>(kind);
        EXPECT_EQ(uni_cap(kd, false), kd == k(FK::Hello) ? 4096u : 0u) << kind;
        EXPECT_EQ(bi_cap(kd, false), kd == k(FK::JoinRequest) ? 4096u : 0u) << kind;
    }
    EXPECT_EQ(uni_cap(0xffff, false), 0u);
    EXPECT_EQ(bi_cap(0xffff, false), 0u);
}

}  // namespace
}  // namespace pt_node::conn
