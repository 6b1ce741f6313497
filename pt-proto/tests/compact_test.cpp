/*
 * Checks the compact wire format byte by byte: varints, booleans, optionals, UTF-8 strings,
 * vectors and fixed-size ids. Hex literals become Bytes through hex() and are decoded either by a
 * Reader directly or by msg::from_body and msg::from_front. The refusals matter as much as the
 * values, since they fix which input a decoder must reject. The tests share no state and can run
 * in any order.
 */
#include "compact.hpp"

#include <gtest/gtest.h>

#include "codec.hpp"
#include "peer_key.hpp"
#include "room_id.hpp"

namespace pt_proto {
namespace {

// The decode result is dereferenced without a check, so h has to be valid hex.
Bytes hex(std::string_view h) {
    return *pt_base::hex_decode(h);
}

TEST(Compact, WriterEmitsShortestVarints) {
    struct Case {
        std::uint64_t v;
        const char* hex;
    };
    // Each byte carries seven bits, lowest first, with the top bit set while more follow. 300 is 2
    // * 128 + 44, so the first byte is 44 + 128 = ac and the second is 02.
    const Case cases[] = {{0, "00"},
                          {127, "7f"},
                          {128, "8001"},
                          {300, "ac02"},
                          {65535, "ffff03"},
                          {4294967295u, "ffffffff0f"},
                          {UINT64_MAX, "ffffffffffffffffff01"}};
    for (const auto& c : cases) {
        Writer w;
        w.u64(c.v);
        EXPECT_EQ(pt_base::hex_encode(w.data()), c.hex) << c.v;
    }
}

TEST(Compact, VarintWidthLimitsOnRead) {
    struct Case {
        const char* name;
        int width;  // 16, 32, 64
        const char* hex;
        bool ok;
        std::uint64_t value;
        std::size_t used;
    };
    // The last allowed byte has room only for the bits left over: a u16 has 2 left after 7 + 7, so
    // its third byte is at most 03. In the same way a u32 ends at 0f in byte five and a u64 at 01
    // in byte ten. The padded zero 8000 is accepted on reading, although the writer gives 00.
    const Case cases[] = {
        {"u16 max", 16, "ffff03", true, 65535, 3},
        {"u16 last byte too big", 16, "ffff04", false, 0, 0},
        {"u16 continuation at last position", 16, "808080", false, 0, 0},
        {"u16 padded zero", 16, "8000", true, 0, 2},
        {"u32 max", 32, "ffffffff0f", true, 4294967295u, 5},
        {"u32 last byte too big", 32, "ffffffff1f", false, 0, 0},
        // A sixth byte is never read: the refusal comes at the fifth.
        {"u32 sixth byte", 32, "ffffffff8f01", false, 0, 0},
        {"u64 padded zero", 64, "8000", true, 0, 2},
        {"u64 max", 64, "ffffffffffffffffff01", true, UINT64_MAX, 10},
        {"u64 last byte too big", 64, "ffffffffffffffffff02", false, 0, 0},
        {"u64 eleven bytes", 64, "ffffffffffffffffff8101", false, 0, 0},
        {"truncated", 64, "ff", false, 0, 0},
        {"empty", 32, "", false, 0, 0},
        {"trailing bytes left", 32, "2a99", true, 42, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in = hex(c.hex);
        Reader r(in);
        std::uint64_t v = c.width == 16 ? r.u16() : c.width == 32 ? r.u32() : r.u64();
        EXPECT_EQ(r.ok(), c.ok);
        // After a refusal neither value nor position is compared, so the zeros in those rows mean
        // nothing.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(r.position(), c.used);
        }
    }
}

TEST(Compact, TagsAndBooleans) {
    struct Case {
        const char* hex;
        bool ok;
    };
    for (const Case& c :
         {Case{"00", true}, Case{"01", true}, Case{"02", false}, Case{"ff", false}}) {
        EXPECT_EQ(msg::from_body<bool>(hex(c.hex)).has_value(), c.ok) << c.hex;
    }
    // The outer dereference opens the decode result, so tag 00 is a successful decode whose value
    // is nullopt. Tag 02 is refused even with a good value behind it, and tag 01 fails when no
    // value follows.
    EXPECT_EQ(*msg::from_body<std::optional<std::uint32_t>>(hex("00")), std::nullopt);
    EXPECT_EQ(*msg::from_body<std::optional<std::uint32_t>>(hex("01ac02")), 300u);
    EXPECT_FALSE(msg::from_body<std::optional<std::uint32_t>>(hex("02ac02")));
    EXPECT_FALSE(msg::from_body<std::optional<std::uint32_t>>(hex("01")));
}

TEST(Compact, StringsMustBeUtf8) {
    struct Case {
        const char* name;
        const char* hex;  // the string's bytes, length added below
        bool ok;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "616263", true},
        {"two-byte", "c3a9", true},
        {"four-byte emoji", "f09f9880", true},
        {"max code point", "f48fbfbf", true},
        {"lone continuation", "80", false},
        {"overlong slash", "c0af", false},
        {"overlong three-byte", "e08080", false},
        {"surrogate", "eda080", false},
        {"above U+10FFFF", "f4908080", false},
        {"truncated sequence", "e282", false},
        {"invalid byte", "ff", false},
        {"bad byte after long ascii run", "6161616161616161616161ff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = hex(c.hex);
        Writer w;
        // bytes() adds the length but does not check the text, so the bad sequences reach the
        // string decoder.
        w.bytes(s);
        auto r = msg::from_body<std::string>(w.data());
        EXPECT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, std::string(s.begin(), s.end()));
        }
    }
}

TEST(Compact, ForgedLengthsFailWithoutReserving) {
    // A count of 2^63 elements in a few bytes: refused at the count, before
    // any allocation.
    Bytes forged = hex("ffffffffffffffff7f00");
    EXPECT_FALSE(msg::from_body<std::vector<std::string>>(forged));
    EXPECT_FALSE(msg::from_body<Bytes>(forged));
    EXPECT_FALSE(msg::from_body<std::string>(forged));
    // A count the input could hold only if peer keys were shorter than 32.
    Bytes keys = hex("02");
    // Two keys need 2 * 32 = 64 bytes, but only 40 follow the count.
    keys.resize(1 + 40, 0);
    EXPECT_FALSE(msg::from_body<std::vector<PeerKey>>(keys));
    // Input that ends inside the last element.
    EXPECT_FALSE(msg::from_body<std::vector<std::uint32_t>>(hex("030102")));
    EXPECT_EQ(*msg::from_body<std::vector<std::uint32_t>>(hex("03010203")),
              (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(Compact, WholeBodyVersusFront) {
    // Length 3 covers "abc" and leaves 99 over: from_body refuses that, while from_front accepts
    // it and reports 1 + 3 = 4 bytes used.
    Bytes body = hex("0361626399");
    EXPECT_EQ(msg::from_body<std::string>(body).error(), ProtoError::decode());
    std::size_t used = 0;
    auto front = msg::from_front<std::string>(body, &used);
    ASSERT_TRUE(front);
    EXPECT_EQ(*front, "abc");
    EXPECT_EQ(used, 4u);
    EXPECT_FALSE(msg::from_front<std::string>(hex("036162")));
}

TEST(Compact, RecordsRoundTrip) {
    Writer w;
    put(w, std::uint8_t{7});
    put(w, std::string("héllo"));
    put(w, std::optional<Bytes>(Bytes{1, 2}));
    put(w, std::vector<std::uint64_t>{0, 300, UINT64_MAX});
    // The bytes carry no type names, so the reads must repeat the types and order of the puts.
    Reader r(w.data());
    EXPECT_EQ(read<std::uint8_t>(r), 7);
    EXPECT_EQ(read<std::string>(r), "héllo");
    EXPECT_EQ(read<std::optional<Bytes>>(r), Bytes({1, 2}));
    EXPECT_EQ(read<std::vector<std::uint64_t>>(r),
              (std::vector<std::uint64_t>{0, 300, UINT64_MAX}));
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.at_end());
}

TEST(Compact, RoomIdTakesSixteenBytesAndLeavesTheRest) {
    // A room id has no length prefix, so after 16 raw bytes the next one, 2a, is still there to be
    // read as the varint 42.
    Bytes in(16);
    for (int i = 0; i < 16; ++i)
        in[i] = static_cast<std::uint8_t>(i);
    in.push_back(0x2a);
    Reader r(in);
    auto id = read<room::RoomId>(r);
    EXPECT_EQ(id.bytes[15], 15);
    EXPECT_EQ(r.u32(), 42u);
    EXPECT_TRUE(r.ok());

    Bytes short_in(15, 0);
    EXPECT_FALSE(msg::from_body<room::RoomId>(short_in));
    EXPECT_FALSE(msg::from_front<room::RoomId>(short_in));
}

TEST(Compact, RoomAndPeerPairsAreDistinctMapKeys) {
    room::RoomId id;
    id.bytes.fill(9);
    PeerKey a, b;
    a.bytes[0] = 1;
    b.bytes[0] = 2;
    std::unordered_map<std::pair<room::RoomId, PeerKey>, int, room::RoomPeerHash> m;
    m[{id, a}] = 1;
    m[{id, b}] = 2;
    // Same pair as the first insert, so the 1 is replaced and the size stays 2. This needs
    // RoomPeerHash to give equal pairs equal hashes.
    m[{id, a}] = 3;
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ((m[{id, a}]), 3);
}

}  // namespace
}  // namespace pt_proto
