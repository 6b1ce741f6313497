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

namespace {

// Decoding a point costs a field inversion and a square root, and a room's
// records come from a handful of signers: remember recent good keys per
// thread. A hit needs all 32 bytes equal, so the answer never changes.
struct PointCache {
    static constexpr std::size_t kSlots = 64;
    std::array<std::array<std::uint8_t, 32>, kSlots> keys{};
    std::array<bool, kSlots> used{};

    static std::size_t slot(const std::array<std::uint8_t, 32>& k) {
        return (k[0] ^ (k[7] << 1) ^ (k[13] << 3)) % kSlots;
    }
    bool has(const std::array<std::uint8_t, 32>& k) const {
        std::size_t i = slot(k);
        return used[i] && keys[i] == k;
    }
    void add(const std::array<std::uint8_t, 32>& k) {
        std::size_t i = slot(k);
        keys[i] = k;
        used[i] = true;
    }
};

}  // namespace

bool is_curve_point(const std::array<std::uint8_t, 32>& bytes) {
    thread_local PointCache cache;
    if (cache.has(bytes))
        return true;
    detail::ensure_sodium();
    // Adding the base point decodes the key and fails only when decoding
    // fails: small-order points pass, unlike crypto_core_ed25519_is_valid_point.
    static constexpr std::array<std::uint8_t, 32> kBase = {
        0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    std::array<std::uint8_t, 32> sum;
    if (crypto_core_ed25519_add(sum.data(), bytes.data(), kBase.data()) != 0)
        return false;
    cache.add(bytes);
    return true;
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
