/*
 * Checks the framing of messages on a byte stream: a length, a kind, a reserved field and a body.
 * Encoding is compared with exact bytes and tried at the largest body size. Decoding has three
 * outcomes, which the tests keep apart: an error, no complete frame yet, or a frame with the
 * number of bytes it used. A reader drops the used bytes and decodes again from there.
 */
#include "wire.hpp"

#include <gtest/gtest.h>

namespace pt_proto {
namespace {

// Builds the 8 header bytes by hand, high byte first, independently of wire::encode. The length
// counts what follows the length field: 2 bytes of kind, 2 of reserved and the body, so header(10)
// announces a body of 6.
Bytes header(std::uint32_t len, std::uint16_t kind = 32, std::uint16_t reserved = 0) {
    return {static_cast<std::uint8_t>(len >> 24),     static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 8),      static_cast<std::uint8_t>(len),
            static_cast<std::uint8_t>(kind >> 8),     static_cast<std::uint8_t>(kind),
            static_cast<std::uint8_t>(reserved >> 8), static_cast<std::uint8_t>(reserved)};
}

TEST(Wire, EncodeLayoutAndBodyLimit) {
    WireFrame f{.kind = 0x0102, .reserved = 0, .body = {0xaa, 0xbb}};
    auto b = wire::encode(f);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (Bytes{0, 0, 0, 6, 1, 2, 0, 0, 0xaa, 0xbb}));
    EXPECT_EQ(f.len(), 6u);

    // The largest body: 1,048,572 + 4 gives a length of 1,048,576, or 0x100000, and the 4 length
    // bytes bring the whole frame to 1,048,580.
    WireFrame max{.kind = 49, .reserved = 0, .body = Bytes(1048572, 7)};
    auto enc = wire::encode(max);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->size(), 1048580u);
    auto dec = wire::decode(*enc);
    // Two tests are needed: the outer result says there was no error, the inner optional that a
    // whole frame was there.
    ASSERT_TRUE(dec && *dec);
    EXPECT_EQ((*dec)->frame, max);
    EXPECT_EQ((*dec)->used, 1048580u);

    max.body.push_back(7);  // 1,048,573 bytes
    EXPECT_EQ(wire::encode(max).error(), ProtoError::too_large("frame"));
}

TEST(Wire, DecodeLengthRulesFromTheFirstFourBytes) {
    struct Case {
        const char* name;
        Bytes in;
        enum { NeedMore, Frame, Short, Large } want;
    };
    // A length is judged as soon as its 4 bytes are in: below 4 it cannot cover kind and reserved,
    // and above 0x100000 it is refused without waiting for the body. The length 0x100000 itself is
    // allowed and just needs more bytes. The last row holds 9 of the 14 bytes it announces.
    const Case cases[] = {
        {"nothing", {}, Case::NeedMore},
        {"three bytes", {0, 0, 0}, Case::NeedMore},
        {"length 3", {0, 0, 0, 3}, Case::Short},
        {"length 0", {0, 0, 0, 0}, Case::Short},
        {"length 0x100001, header only", {0, 0x10, 0, 1}, Case::Large},
        {"length 0xffffffff", {0xff, 0xff, 0xff, 0xff}, Case::Large},
        {"length 0x100000, header only", {0, 0x10, 0, 0}, Case::NeedMore},
        {"length 4, partial kind", {0, 0, 0, 4, 0, 1}, Case::NeedMore},
        {"length 4, empty body", header(4), Case::Frame},
        {"body not complete",
         [] {
             Bytes b = header(10);
             b.push_back(1);
             return b;
         }(),
         Case::NeedMore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = wire::decode(c.in);
        switch (c.want) {
            case Case::NeedMore:
                ASSERT_TRUE(r);
                // Too few bytes is not an error; the caller keeps them and tries again when more
                // arrive.
                EXPECT_FALSE(r->has_value());
                break;
            case Case::Frame:
                ASSERT_TRUE(r && *r);
                EXPECT_TRUE((*r)->frame.body.empty());
                EXPECT_EQ((*r)->used, 8u);
                break;
            case Case::Short:
                EXPECT_EQ(r.error(), ProtoError::invalid("frame shorter than header"));
                break;
            case Case::Large:
                EXPECT_EQ(r.error(), ProtoError::too_large("frame"));
                break;
        }
    }
}

TEST(Wire, FrameFollowedByTheNextKeepsReserved) {
    Bytes in = header(6, 17, 0xbeef);
    in.insert(in.end(), {1, 2});
    Bytes next = header(4, 18);
    // Only 5 of the next frame's 8 bytes are added: its full length and half of its kind.
    in.insert(in.end(), next.begin(), next.begin() + 5);
    auto r = wire::decode(in);
    ASSERT_TRUE(r && *r);
    // 4 length bytes plus the announced 6. The bytes of the next frame must not be counted, or the
    // reader would lose its place in the stream.
    EXPECT_EQ((*r)->used, 10u);
    EXPECT_EQ((*r)->frame.kind, 17);
    EXPECT_EQ((*r)->frame.reserved, 0xbeef);
    EXPECT_EQ((*r)->frame.body, (Bytes{1, 2}));
    // Re-encoding keeps the reserved value as received.
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 10), *wire::encode((*r)->frame));
    auto rest = wire::decode(ByteView(in).subspan(10));
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->has_value());
}

}  // namespace
}  // namespace pt_proto
