/*
 * Pins the bytes of each FetchReply variant and checks that they decode back to the same value,
 * then that malformed replies give a decode error. The first byte is the variant's index, so the
 * order of the variants is part of the wire format.
 */
#include "fetch_reply.hpp"

#include <gtest/gtest.h>

#include "codec.hpp"

namespace pt_proto {
namespace {

TEST(FetchReply, EveryVariantRoundTrips) {
    struct Case {
        FetchReply reply;
        const char* hex;
    };
    const Case cases[] = {
        {FetchReply::Go{}, "00"},
        {FetchReply::Gone{}, "01"},
        {FetchReply::NotAllowed{}, "02"},
        {FetchReply::Busy{}, "03"},
        {FetchReply::Changed{}, "04"},
        {FetchReply::BadRequest{}, "05"},
        {FetchReply::Queued{.position = 3, .extra = 300}, "0603ac02"},
        {FetchReply::Preparing{}, "07"},
        {FetchReply::RetryAfter{.ms = 4294967295u}, "08ffffffff0f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto body = msg::to_body(c.reply);
        ASSERT_TRUE(body);
        EXPECT_EQ(pt_base::hex_encode(*body), c.hex);
        auto back = msg::from_body<FetchReply>(*body);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.reply);
    }
}

TEST(FetchReply, RefusesUnknownIndexTruncationAndTrailingBytes) {
    // 09 is one past the last index, 06, 0603 and 08 lack fields, and 0000 and 0603ac0200 have a
    // byte left over after a complete reply.
    for (const char* h : {"09", "ffffffff0f", "06", "0603", "08", "0000", "0603ac0200", ""}) {
        auto bytes = *pt_base::hex_decode(h);
        EXPECT_EQ(msg::from_body<FetchReply>(bytes).error(), ProtoError::decode()) << h;
    }
}

}  // namespace
}  // namespace pt_proto
