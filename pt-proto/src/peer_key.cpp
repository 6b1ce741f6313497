#include "peer_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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
// meets the same keys again and again (a state with many rooms holds a
// thousand signers or more): remember the good keys per thread, in a table
// that grows with the keys met. A hit needs all 32 bytes equal, so the
// answer never changes.
class PointCache {
  public:
    using Key = std::array<std::uint8_t, 32>;

    bool has(const Key& k) const {
        if (slots_.empty())
            return false;
        for (std::size_t i = start(k);; i = (i + 1) & mask()) {
            if (slots_[i] == kEmpty)
                return false;
            if (slots_[i] == k)
                return true;
        }
    }
    void add(const Key& k) {
        if (k == kEmpty)  // marks a free slot; never kept
            return;
        if ((count_ + 1) * 2 > slots_.size()) {
            if (slots_.size() >= kMaxSlots) {
                // Beyond any real use: start over rather than grow further.
                std::fill(slots_.begin(), slots_.end(), kEmpty);
                count_ = 0;
            } else {
                grow();
            }
        }
        put(k);
    }

  private:
    static constexpr Key kEmpty{};
    static constexpr std::size_t kFirstSlots = 64;
    static constexpr std::size_t kMaxSlots = std::size_t{1} << 17;

    std::vector<Key> slots_;
    std::size_t count_ = 0;

    std::size_t mask() const { return slots_.size() - 1; }
    // Keys are uniform bytes: their first eight are hash enough.
    std::size_t start(const Key& k) const {
        std::uint64_t v = 0;
        std::memcpy(&v, k.data(), sizeof v);
        return static_cast<std::size_t>(v) & mask();
    }
    void put(const Key& k) {
        std::size_t i = start(k);
        while (slots_[i] != kEmpty) {
            if (slots_[i] == k)
                return;
            i = (i + 1) & mask();
        }
        slots_[i] = k;
        ++count_;
    }
    void grow() {
        std::vector<Key> old = std::move(slots_);
        slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, kEmpty);
        count_ = 0;
        for (const Key& k : old)
            if (k != kEmpty)
                put(k);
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
