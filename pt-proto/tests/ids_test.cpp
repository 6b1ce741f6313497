/*
 * Checks the readable forms of a peer key: the dashed fingerprint text, the short tag and the
 * colour slot. Fixed inputs pin exact results, and a run over fifty keys checks the general shape.
 */
#include "ids.hpp"

#include <gtest/gtest.h>

#include "codec.hpp"
#include "sign.hpp"

namespace pt_proto::ids {
namespace {

PeerKey rfc_key() {
    // RFC 8032 test 1 public key.
    return *PeerKey::from_bytes(
        *pt_base::hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
}

TEST(Ids, SampleFingerprintForms) {
    struct Case {
        const char* fp_hex;
        const char* text;
        const char* tag;
        std::size_t slot;
    };
    // 16 bytes are 128 bits, which fill 25 characters of five bits and leave three. Two zero bits
    // pad the last one, so all ones end in 11100 = 28, the character 4.
    const Case cases[] = {
        {"00000000000000000000000000000000", "aaaa-aaaa-aaaa-aaaa-aaaa-aaaa-aa", "aaaaaa", 9},
        {"000102030405060708090a0b0c0d0e0f", "aaaq-eaye-auda-ocaj-bifq-ydio-b4", "aaaqea", 5},
        {"ffffffffffffffffffffffffffffffff", "7777-7777-7777-7777-7777-7777-74", "777777", 9},
    };
    for (const auto& c : cases) {
        Fingerprint fp;
        auto b = *pt_base::hex_decode(c.fp_hex);
        std::copy(b.begin(), b.end(), fp.begin());
        EXPECT_EQ(fingerprint_text(fp), c.text);
        EXPECT_EQ(tag_of(fp), c.tag);
        EXPECT_EQ(color_slot_of(fp, 12), c.slot);
    }
}

TEST(Ids, GoldenFingerprintOfAFixedKey) {
    // Locks the fingerprint context: users compare these texts across nodes.
    EXPECT_EQ(fingerprint_string(rfc_key()), "56md-zm2k-ia4n-kxoc-tmzo-qyc5-yq");
    EXPECT_EQ(peer_tag(rfc_key()), "56mdzm");
    EXPECT_EQ(nick_color_slot(rfc_key(), 12), 5u);
}

TEST(Ids, TextShapeForManyKeys) {
    for (std::uint8_t i = 0; i < 50; ++i) {
        sign::Seed seed{};
        seed[0] = i;
        PeerKey key = sign::SecretKey::from_seed(seed).public_key();
        std::string t = fingerprint_string(key);
        ASSERT_EQ(t.size(), 32u);
        for (std::size_t p = 0; p < t.size(); ++p) {
            // Dashes stand at indexes 4, 9 and so on up to 29: 26 characters and six dashes make
            // 32.
            bool dash_place = (p + 1) % 5 == 0;
            if (dash_place) {
                EXPECT_EQ(t[p], '-') << t;
            } else {
                EXPECT_TRUE((t[p] >= 'a' && t[p] <= 'z') || (t[p] >= '2' && t[p] <= '7')) << t;
            }
        }
        // The tag is the start of the text without its dashes.
        EXPECT_EQ(peer_tag(key), t.substr(0, 4) + t.substr(5, 2));
        // Zero slots must give 0, not a division by zero.
        EXPECT_EQ(nick_color_slot(key, 0), 0u);
        EXPECT_EQ(nick_color_slot(key, 1), 0u);
        EXPECT_LT(nick_color_slot(key, 12), 12u);
        EXPECT_EQ(nick_color_slot(key, 12), color_slot_of(fingerprint(key), 12));
    }
}

}  // namespace
}  // namespace pt_proto::ids
