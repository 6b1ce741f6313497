// The signed record envelope: a record's kind, the signer's key, the record's
// encoded bytes exactly as signed, and an Ed25519 signature over those bytes
// bound to the kind. Envelopes are stored and forwarded unchanged; the body
// is never rebuilt from a decoded record, so signatures stay valid whoever
// holds them.
//
// This module checks envelopes only. Whether a signer may state a record
// (the owner, an admin, the member a note speaks of) is the caller's check,
// made with the key that open() returns.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "compact.hpp"
#include "peer_key.hpp"

namespace pt_proto::sign {

enum class RecordKind : std::uint16_t {
    MemberCert = 1,
    Revoke = 2,
    ChatBody = 3,
    OfferBody = 4,
    ShareSet = 6,
    Alive = 7,
    AddrNote = 8,
    LeaveNote = 9,
    AdminRole = 10,
    BanRecord = 11,
    AdminRevoke = 12,
    AdminBan = 13,
    OwnerTransfer = 14,
    RoomRecord = 16,
};

inline constexpr std::uint16_t kind_of(RecordKind k) {
    return static_cast<std::uint16_t>(k);
}

// Bodies of exactly this size are allowed; one byte more is refused.
inline constexpr std::size_t kMaxSignedBody = 16384;
inline constexpr std::size_t kSignatureLen = 64;
inline constexpr std::size_t kSeedLen = 32;

using Seed = std::array<std::uint8_t, kSeedLen>;
using Signature = std::array<std::uint8_t, kSignatureLen>;

// A node's Ed25519 secret key. The caller brings the seed (the protocol
// library draws no randomness). The key material is wiped on destruction.
class SecretKey {
  public:
    static SecretKey from_seed(const Seed& seed);
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();

    const PeerKey& public_key() const { return public_; }
    Seed seed() const;
    // Deterministic RFC 8032 signature of `message`.
    Signature sign(ByteView message) const;

  private:
    SecretKey() = default;
    std::array<std::uint8_t, 64> sk_{};  // seed followed by the public key
    PeerKey public_;
};

// Strict Ed25519 verification: refuses S >= L, a small-order or undecodable
// R, a small-order or non-canonical signer key; cofactorless equation.
bool verify_ed25519(const PeerKey& signer, ByteView message, ByteView sig);

// The signed bytes: 16-byte prefix, a zero byte, the kind big-endian, the
// body. 19 + body length bytes.
Bytes signing_input(std::uint16_t kind, ByteView body);

template <typename T>
struct Opened {
    PeerKey signer;
    T record;
};

struct Signed {
    std::uint16_t kind = 0;
    PeerKey signer;
    Bytes body;  // at most 16,384 bytes (checked by verify, not by decoding)
    Bytes sig;   // 64 bytes (checked by verify, not by decoding)

    // In order: TooLarge "signed body"; BadSignature for a signature that is
    // not 64 bytes or does not verify strictly.
    ProtoStatus verify() const;

    // In order: Invalid "unexpected signed kind" (signature not looked at);
    // verify()'s error; Decode for a body that is not exactly one T.
    template <typename T>
    ProtoResult<Opened<T>> open(std::uint16_t expected_kind) const {
        if (kind != expected_kind)
            return fail(ProtoError::invalid("unexpected signed kind"));
        if (auto v = verify(); !v)
            return fail(v.error());
        auto rec = msg::from_body<T>(body);
        if (!rec)
            return fail(ProtoError::decode());
        return Opened<T>{signer, std::move(*rec)};
    }
    template <typename T>
    ProtoResult<Opened<T>> open(RecordKind expected_kind) const {
        return open<T>(kind_of(expected_kind));
    }

    // Signed { kind: 3, signer: <hex>, body: <hex>, sig: <hex> }
    std::string debug_string() const;

    bool operator==(const Signed&) const = default;
};

// kind as u16, the 32 key bytes, body and sig as byte strings. Decoding
// checks that the signer is a curve point, but not the sizes.
inline void put(Writer& w, const Signed& s) {
    w.u16(s.kind);
    w.raw(s.signer.bytes);
    w.bytes(s.body);
    w.bytes(s.sig);
}
inline void get(Reader& r, Signed& s) {
    s.kind = r.u16();
    get(r, s.signer);
    s.body = r.bytes();
    s.sig = r.bytes();
}

// Envelope of the raw body bytes: TooLarge "signed body" above 16,384.
ProtoResult<Signed> sign_bytes(const SecretKey& key, std::uint16_t kind, Bytes body);

// Encodes `value`, then signs it: Invalid "serialize" when the encoder
// refuses it, TooLarge "signed body" when the encoding exceeds 16,384 bytes.
template <typename T>
ProtoResult<Signed> sign_value(const SecretKey& key, std::uint16_t kind, const T& value) {
    auto body = msg::to_body(value);
    if (!body)
        return fail(body.error());
    return sign_bytes(key, kind, std::move(*body));
}
template <typename T>
ProtoResult<Signed> sign_value(const SecretKey& key, RecordKind kind, const T& value) {
    return sign_value(key, kind_of(kind), value);
}

}  // namespace pt_proto::sign

namespace pt_proto {
// kind (1) + signer (32) + two empty byte strings (1 + 1).
template <>
inline constexpr std::size_t kMinEncoded<sign::Signed> = 35;
}  // namespace pt_proto
