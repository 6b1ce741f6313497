#include "peer_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

// Decoding a point costs a field inversion and a square root, and a node
// meets the same keys again and again (a state of ten full rooms holds
// some 1,300 signers): remember good keys per thread, 4,096 of them in sets
// of four, so that such a state's keys all stay. The table lives in the
// thread's own storage: a check never allocates. A hit needs all 32 bytes
// equal, so the answer never changes.
struct PointCache {
    using Key = std::array<std::uint8_t, 32>;
    static constexpr std::size_t kWays = 4;
    static constexpr std::size_t kSets = 1024;

    std::array<std::array<Key, kWays>, kSets> keys{};  // all zero: free
    std::array<std::uint8_t, kSets> next{};            // the way a new key takes

    // Keys are uniform bytes: their first eight are hash enough.
    static std::size_t set_of(const Key& k) {
        std::uint64_t v = 0;
        std::memcpy(&v, k.data(), sizeof v);
        return static_cast<std::size_t>(v) & (kSets - 1);
    }
    bool has(const Key& k) const {
        if (k == Key{})  // marks a free way; never kept
            return false;
        const auto& set = keys[set_of(k)];
        return std::find(set.begin(), set.end(), k) != set.end();
    }
    void add(const Key& k) {
        if (k == Key{})
            return;
        const std::size_t s = set_of(k);
        keys[s][next[s]] = k;
        next[s] = static_cast<std::uint8_t>((next[s] + 1) % kWays);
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
