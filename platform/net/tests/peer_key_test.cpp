/*
 * Checks how keys are written, ordered, hashed and validated, and how secret keys sign, using
 * small fixed inputs or fresh random keys. The tests share no state, so their order does not
 * matter.
 */
#include "peer_key.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace pt_net;

TEST(PeerKey, HexRoundTripOrderAndShortForm) {
    auto a = SecretKey::generate().public_key();
    auto back = PeerKey::from_hex(a.to_hex());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
    EXPECT_EQ(a.short_str(), a.to_hex().substr(0, 10));
    // One byte of hex is too short; the next input has the full 64 digits, but G is not a hex
    // digit.
    EXPECT_FALSE(PeerKey::from_hex("00"));
    EXPECT_FALSE(PeerKey::from_hex(std::string(64, 'G')));
    std::array<std::uint8_t, 32> lo{}, hi{};
    hi[0] = 1;
    EXPECT_LT(PeerKey(lo), PeerKey(hi));
    // The key inserted twice collapses to one entry, so equal keys must also hash alike.
    std::unordered_set<PeerKey> set{a, a, PeerKey(hi)};
    EXPECT_EQ(set.size(), 2u);
}

TEST(PeerKey, RefusesSmallOrderAndNonCanonicalPoints) {
    EXPECT_TRUE(SecretKey::generate().public_key().is_valid_point());
    std::array<std::uint8_t, 32> identity{};
    // Little-endian y = 1 is the neutral point; y = 0 below has order four.
    identity[0] = 1;
    EXPECT_FALSE(PeerKey(identity).is_valid_point());
    std::array<std::uint8_t, 32> zero{};
    EXPECT_FALSE(PeerKey(zero).is_valid_point());
    // y = p (non-canonical encoding of y = 0).
    std::array<std::uint8_t, 32> noncanon{};
    noncanon.fill(0xff);
    noncanon[0] = 0xed;
    noncanon[31] = 0x7f;
    EXPECT_FALSE(PeerKey(noncanon).is_valid_point());
}

TEST(SecretKey, SeedSignVerify) {
    std::array<std::uint8_t, 32> seed{};
    seed[3] = 7;
    auto k = SecretKey::from_seed(seed);
    ASSERT_TRUE(k);
    auto again = SecretKey::from_seed(seed);
    EXPECT_EQ(k->public_key(), again->public_key());
    std::uint8_t msg[] = {1, 2, 3};
    auto sig = k->sign(msg);
    EXPECT_TRUE(verify(k->public_key(), msg, sig));
    msg[0] = 9;
    EXPECT_FALSE(verify(k->public_key(), msg, sig));
}
