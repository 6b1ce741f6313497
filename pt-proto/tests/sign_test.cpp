/*
 * Checks Ed25519 keys and signatures, the decoding of public keys, and the signed envelope that
 * carries one encoded record. Known vectors from JSON files pin the raw signature functions, and
 * libsodium serves as a second opinion on which 32-byte strings are curve points. The envelope
 * tests follow a small record through encoding, signing, envelope encoding, decoding and opening.
 * They also fix the order in which a bad envelope is refused: kind and signature come before the
 * record is decoded. Keys come from fixed seeds, so exact bytes can be compared.
 */
#include "sign.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "codec.hpp"
#include "domains.hpp"

namespace pt_proto::sign {
namespace {

// Input must be valid hex, because the decoded result is dereferenced without a test. It is meant
// for constants and vector files only.
Bytes hex(std::string_view h) {
    return *pt_base::hex_decode(h);
}

// Fills the key directly instead of going through PeerKey::from_bytes, so bytes that decoding
// would refuse can still be handed to the verifier. The hex must not give more bytes than the key
// holds.
PeerKey raw_key(std::string_view h) {
    PeerKey k;
    Bytes b = hex(h);
    std::copy(b.begin(), b.end(), k.bytes.begin());
    return k;
}

// EXPECT is used because ASSERT can only return from a void function. After a failed open the
// parse still runs on the bad stream and throws, which also fails the calling test.
nlohmann::json load(const char* name) {
    std::ifstream in(std::string(PT_VECTORS_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << "cannot read " << name;
    return nlohmann::json::parse(in);
}

// Counts upwards from the given byte: seed_of(0) is 00, 01, 02 and so on, and values past 255 wrap
// to 0. Different arguments give different seeds and so different keys.
Seed seed_of(std::uint8_t first) {
    Seed s;
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(first + i);
    return s;
}

// A record of the kind the rest of the protocol defines: fields in order.
struct Note {
    std::string text;
    std::uint32_t n = 0;
    bool operator==(const Note&) const = default;
};
// Writes the fields in the order in which get reads them; the two must change together.
// Note{"hello", 7} becomes 05, the five letters, then 07: seven bytes.
void put(Writer& w, const Note& v) {
    put(w, v.text);
    put(w, v.n);
}
void get(Reader& r, Note& v) {
    get(r, v.text);
    get(r, v.n);
}

// Ed25519 signatures are deterministic, so the signature can be compared byte for byte with the
// vector and not just verified.
TEST(Ed25519, Rfc8032Vectors) {
    auto v = load("rfc8032_ed25519.json");
    // Without a minimum count, an empty vector file would let the loop run zero times and the test
    // pass.
    ASSERT_GE(v.size(), 3u);
    for (const auto& c : v) {
        SCOPED_TRACE(c["test"].get<std::string>());
        Bytes seed = hex(c["seed"].get<std::string>());
        Seed s;
        std::copy(seed.begin(), seed.end(), s.begin());
        auto key = SecretKey::from_seed(s);
        EXPECT_EQ(key.public_key().hex(), c["public"].get<std::string>());
        EXPECT_EQ(key.seed(), s);
        Bytes message = hex(c["message"].get<std::string>());
        auto sig = key.sign(message);
        EXPECT_EQ(pt_base::hex_encode(sig), c["signature"].get<std::string>());
        EXPECT_TRUE(verify_ed25519(key.public_key(), message, sig));
    }
}

// The keys are loaded with raw_key, so the verifier itself must judge each one. Only the entry at
// index 3 may be accepted, which ties the test to the order of cases in the file.
TEST(Ed25519, StrictVerifierAcceptsOnlyTheCanonicalSpeccheckCase) {
    auto v = load("ed25519_speccheck_cases.json");
    ASSERT_GE(v.size(), 12u);
    for (std::size_t i = 0; i < v.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        PeerKey key = raw_key(v[i]["pub_key"].get<std::string>());
        Bytes msg_bytes = hex(v[i]["message"].get<std::string>());
        Bytes sig = hex(v[i]["signature"].get<std::string>());
        // The right-hand side is the expected answer: true at index 3, false at every other index.
        EXPECT_EQ(verify_ed25519(key, msg_bytes, sig), i == 3);
    }
}

// Decoding asks only whether the bytes are a curve point, so small-order points pass. Each input
// goes through from_bytes directly, as a message body, and as an element of a list, and all must
// agree.
TEST(PeerKeyDecoding, RefusesOnlyBytesThatAreNotCurvePoints) {
    struct Case {
        const char* name;
        const char* hex;
        bool point;
    };
    const Case cases[] = {
        {"rfc test 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
         true},
        {"identity (small order)",
         "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"order 2 point", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"not on the curve", "0200000000000000000000000000000000000000000000000000000000000000",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = hex(c.hex);
        EXPECT_EQ(PeerKey::from_bytes(b).has_value(), c.point);
        EXPECT_EQ(msg::from_body<PeerKey>(b).has_value(), c.point);
        // Inside a larger body the whole body fails.
        Bytes list = {1};
        // The leading 1 is the element count of the list, followed by the 32 key bytes.
        list.insert(list.end(), b.begin(), b.end());
        EXPECT_EQ(msg::from_body<std::vector<PeerKey>>(list).has_value(), c.point);
        // Asked twice (the second answer may come from the per-thread cache).
        EXPECT_EQ(PeerKey::from_bytes(b).has_value(), c.point);
    }
    // libsodium's stricter check refuses small-order points that decoding
    // must accept: it is the transport's check, not the decoder's.
    Bytes identity = hex("0100000000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(identity.data()), 0);
    EXPECT_TRUE(PeerKey::from_bytes(identity));
}

// Thousands of keys, more than the per-thread cache of good keys holds,
// asked again and again in a mixed order: every answer is the decoder's,
// also for the all-zero bytes that mark a free place in the cache.
TEST(PeerKeyDecoding, ManyKeysAskedAgainGiveTheSameAnswers) {
    static constexpr std::array<std::uint8_t, 32> kBase = {
        0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    // The addition fails if either operand is not a point. As the second operand is a fixed valid
    // point, the result tells only about k. This gives an answer that does not pass through the
    // code under test or its cache.
    auto decodes = [](const std::array<std::uint8_t, 32>& k) {
        std::array<std::uint8_t, 32> sum;
        return crypto_core_ed25519_add(sum.data(), k.data(), kBase.data()) == 0;
    };
    // A fixed generator seed repeats the same noise bytes on each run, so a mismatch can be
    // reproduced.
    std::mt19937_64 rng(5);
    // The list starts with one entry, the all-zero key, so that the cache's marker value is itself
    // asked about.
    std::vector<std::array<std::uint8_t, 32>> keys(1, std::array<std::uint8_t, 32>{});
    for (int i = 0; i < 3000; ++i) {
        sign::Seed seed{};
        // Two seed bytes keep all 3000 seeds distinct: i = 2999 is 0x0BB7 and gives B7, 0B. One
        // byte alone would repeat after 256 keys.
        seed[0] = static_cast<std::uint8_t>(i);
        seed[1] = static_cast<std::uint8_t>(i >> 8);
        keys.push_back(sign::SecretKey::from_seed(seed).public_key().bytes);
        std::array<std::uint8_t, 32> noise;
        for (auto& b : noise)
            b = static_cast<std::uint8_t>(rng());
        keys.push_back(noise);
    }
    std::size_t points = 0;
    for (int round = 0; round < 3; ++round) {
        std::shuffle(keys.begin(), keys.end(), rng);
        // Reset in each round, so the checks after the loops see the count of the last round only.
        // Shuffling does not change that count.
        points = 0;
        for (const auto& k : keys) {
            ASSERT_EQ(is_curve_point(k), decodes(k))
                << pt_base::hex_encode(k) << " round " << round;
            points += decodes(k) ? 1 : 0;
        }
    }
    // There are 1 + 2 * 3000 = 6001 keys. The bounds ask for more than 3000 and fewer than 5001
    // points, which proves that both answers, yes and no, were really exercised.
    EXPECT_GT(points, 3000u);  // the public keys and about half of the noise
    EXPECT_LT(points, keys.size() - 1000);
}

// The signed bytes are a 16-byte prefix, one zero byte, the kind with its high byte first, then
// the body: 16 + 1 + 2 = 19 bytes before the body, and 22 with a body of three.
TEST(Signed, SigningInputLayout) {
    Bytes empty = signing_input(0x0103, {});
    ASSERT_EQ(empty.size(), 19u);
    EXPECT_EQ(std::string(empty.begin(), empty.begin() + 16), domains::kSigningPrefix);
    EXPECT_EQ(empty[16], 0);
    EXPECT_EQ(empty[17], 0x01);
    EXPECT_EQ(empty[18], 0x03);
    Bytes body = {9, 8, 7};
    Bytes in = signing_input(3, body);
    ASSERT_EQ(in.size(), 22u);
    EXPECT_EQ(Bytes(in.begin() + 19, in.end()), body);
}

TEST(Signed, GoldenEnvelope) {
    // Locks the signing prefix and the envelope encoding: a change here
    // breaks every record ever stored.
    auto key = SecretKey::from_seed(seed_of(0));
    auto s = sign_value(key, RecordKind::ChatBody, Note{"hello", 7});
    ASSERT_TRUE(s);
    EXPECT_EQ(pt_base::hex_encode(s->sig),
              "478b0dbd10c786966261e25c4341afa4241ccabd24eb6c1b6b079a0ae908c873"
              "78f29b8ddffbb4eee3172fce84989eac33dd29a0a6d5ea6fab80cf91f0063503");
    auto enc = msg::to_body(*s);
    ASSERT_TRUE(enc);
    // One byte of kind, 32 of signer, one of signature length and 64 of signature make 98; the
    // body adds its 7 bytes and one length byte, 106 in all.
    EXPECT_EQ(enc->size(), 98u + 7u + 1u);
    EXPECT_EQ(pt_base::hex_encode(*enc).substr(0, 2), "03");
    // Deterministic: the same record signs to the same bytes.
    EXPECT_EQ(*sign_value(key, RecordKind::ChatBody, Note{"hello", 7}), *s);
    EXPECT_EQ(s->debug_string().substr(0, 23), "Signed { kind: 3, signe");
    // The body is shown as hex of the encoded record: length 05, the letters of "hello", then 07.
    EXPECT_NE(s->debug_string().find(", body: 0568656c6c6f07, sig: "), std::string::npos);
}

TEST(Signed, SignVerifyOpenRoundTripThroughTheEncoding) {
    auto key = SecretKey::from_seed(seed_of(1));
    auto s = sign_value(key, RecordKind::OfferBody, Note{"x", 300});
    ASSERT_TRUE(s);
    auto decoded = msg::from_body<Signed>(*msg::to_body(*s));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *s);
    // open must be given the kind the caller expects. On success it returns the record together
    // with the signer, so the caller can still decide whether that signer is welcome.
    auto opened = decoded->open<Note>(RecordKind::OfferBody);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->signer, key.public_key());
    EXPECT_EQ(opened->record, (Note{"x", 300}));
}

TEST(Signed, BodySizeLimit) {
    auto key = SecretKey::from_seed(seed_of(2));
    // 2 length bytes + 16,382 = 16,384 bytes exactly.
    auto at_limit = sign_value(key, 3, Bytes(16382, 1));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->body.size(), 16384u);
    EXPECT_TRUE(at_limit->verify());
    EXPECT_TRUE(at_limit->open<Bytes>(3));
    // One byte more gives 2 + 16,383 = 16,385. The limit applies to the encoded body, length bytes
    // included, and not to the value inside.
    EXPECT_EQ(sign_value(key, 3, Bytes(16383, 1)).error(), ProtoError::too_large("signed body"));

    // Received with a 16,385-byte body: decodes, but verify refuses the size
    // before it looks at the (also malformed) signature.
    Signed big{.kind = 3, .signer = key.public_key(), .body = Bytes(16385, 0), .sig = Bytes(5, 0)};
    auto decoded = msg::from_body<Signed>(*msg::to_body(big));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->verify().error(), ProtoError::too_large("signed body"));
    EXPECT_EQ(decoded->open<Bytes>(3).error(), ProtoError::too_large("signed body"));
}

// Each row lists what verify and open must answer for the same envelope. The two differ where open
// tests something verify does not know about, such as the expected kind.
TEST(Signed, RefusalsInOrder) {
    auto key = SecretKey::from_seed(seed_of(3));
    const Signed good = *sign_value(key, RecordKind::ChatBody, Note{"hi", 1});
    struct Case {
        const char* name;
        Signed s;
        std::uint16_t expect_kind;
        ProtoError verify_err;
        ProtoError open_err;
    };
    // Changes a fresh copy of the good envelope, so each row differs from it in one way and rows
    // cannot affect each other.
    auto with = [&](auto f) {
        Signed s = good;
        f(s);
        return s;
    };
    const auto bad = ProtoError::bad_signature();
    const auto wrong_kind = ProtoError::invalid("unexpected signed kind");
    // The zero byte is added before signing, so the signature is valid and verify succeeds. Only
    // open, which must use up the whole body, can notice the extra byte.
    Signed extra = *sign_bytes(key, 3, [&] {
        Bytes b = *msg::to_body(Note{"hi", 1});
        b.push_back(0);
        return b;
    }());
    PeerKey identity;
    identity.bytes[0] = 1;
    // The "kind changed" row also expects kind 4, so it gets past open's kind test and fails on
    // the signature, which covers the kind. The row with both faults shows that open compares the
    // kind first.
    const Case cases[] = {
        {"63-byte signature", with([](Signed& s) { s.sig.pop_back(); }), 3, bad, bad},
        {"65-byte signature", with([](Signed& s) { s.sig.push_back(0); }), 3, bad, bad},
        {"kind changed", with([](Signed& s) { s.kind = 4; }), 4, bad, bad},
        {"body byte changed", with([](Signed& s) { s.body[1] ^= 1; }), 3, bad, bad},
        {"signature byte changed", with([](Signed& s) { s.sig[40] ^= 1; }), 3, bad, bad},
        {"small-order signer", with([&](Signed& s) { s.signer = identity; }), 3, bad, bad},
        {"wrong expected kind and bad signature", with([](Signed& s) { s.sig[0] ^= 1; }), 4, bad,
         wrong_kind},
        {"extra byte after the record", extra, 3, ProtoError::decode(), ProtoError::decode()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = c.s.verify();
        // decode() in the verify column marks a row where verify must succeed, since decoding the
        // record is open's work.
        if (c.verify_err == ProtoError::decode()) {
            EXPECT_TRUE(v);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), c.verify_err);
        }
        auto o = c.s.open<Note>(c.expect_kind);
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error(), c.open_err);
    }
    EXPECT_EQ(good.open<Note>(RecordKind::OfferBody).error(), wrong_kind);
}

TEST(Signed, SmallOrderSignerKeysDecodeButNeverVerify) {
    // A "signature" that the cofactored equation accepts for the identity
    // key: R = identity, S = 0.
    Signed s{.kind = 3, .signer = {}, .body = {}, .sig = Bytes(64, 0)};
    s.signer.bytes[0] = 1;
    // With S = 0 and both R and the key equal to the identity, S*B = R + h*A holds for any hash h,
    // so the equation alone would accept any message. The refusal has to come from a test of the
    // key or of R.
    s.sig[0] = 1;
    auto decoded = msg::from_body<Signed>(*msg::to_body(s));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->verify().error(), ProtoError::bad_signature());
}

}  // namespace
}  // namespace pt_proto::sign
