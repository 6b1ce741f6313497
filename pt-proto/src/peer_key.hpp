// The peer key: a node's 32-byte Ed25519 public key (its compressed point),
// both its identity and its transport address. Encoded raw, no length.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "compact.hpp"

namespace pt_proto {

struct PeerKey {
    std::array<std::uint8_t, 32> bytes{};

    // 32 bytes that decompress to a curve point; nullopt otherwise. Points of
    // small order are accepted here: signatures by them fail in verification.
    static std::optional<PeerKey> from_bytes(ByteView b);

    // Lower-case hex of the 32 bytes.
    std::string hex() const;

    auto operator<=>(const PeerKey&) const = default;
};

// True when the 32 bytes decompress to a point of the Ed25519 curve, small
// order included. (The transport's trust-boundary check is stricter.)
bool is_curve_point(const std::array<std::uint8_t, 32>& bytes);

inline void put(Writer& w, const PeerKey& k) {
    w.raw(k.bytes);
}
// Refuses bytes that are not a curve point.
inline void get(Reader& r, PeerKey& k) {
    k.bytes = r.fixed<32>();
    if (r.ok() && !is_curve_point(k.bytes))
        r.fail();
}
template <>
inline constexpr std::size_t kMinEncoded<PeerKey> = 32;

namespace detail {
// Initialises libsodium once; safe from any thread.
void ensure_sodium();
}  // namespace detail

}  // namespace pt_proto

template <>
struct std::hash<pt_proto::PeerKey> {
    std::size_t operator()(const pt_proto::PeerKey& k) const noexcept {
        // The key is uniformly distributed already.
        std::size_t h;
        std::memcpy(&h, k.bytes.data(), sizeof h);
        return h;
    }
};
