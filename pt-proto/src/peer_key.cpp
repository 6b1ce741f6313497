#include "peer_key.hpp"

#include <sodium.h>

#include <cstdlib>

#include "codec.hpp"

namespace pt_proto {

namespace detail {
void ensure_sodium() {
    static const bool ready = [] {
        // Fails only when the system has no usable randomness source; nothing
        // here can run safely then.
        if (sodium_init() < 0)
            std::abort();
        return true;
    }();
    (void)ready;
}
}  // namespace detail

bool is_curve_point(const std::array<std::uint8_t, 32>& bytes) {
    detail::ensure_sodium();
    // Adding the base point decodes the key and fails only when decoding
    // fails: small-order points pass, unlike crypto_core_ed25519_is_valid_point.
    static constexpr std::array<std::uint8_t, 32> kBase = {
        0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    std::array<std::uint8_t, 32> sum;
    return crypto_core_ed25519_add(sum.data(), bytes.data(), kBase.data()) == 0;
}

std::optional<PeerKey> PeerKey::from_bytes(ByteView b) {
    if (b.size() != 32)
        return std::nullopt;
    PeerKey k;
    std::memcpy(k.bytes.data(), b.data(), 32);
    if (!is_curve_point(k.bytes))
        return std::nullopt;
    return k;
}

std::string PeerKey::hex() const {
    return pt_base::hex_encode(bytes);
}

}  // namespace pt_proto
