// BLAKE3 hashing: one-shot, incremental, keyed and key derivation, over the
// official C implementation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <blake3.h>

namespace pt_hash {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

using Hash = std::array<std::uint8_t, kOutLen>;
using Key = std::array<std::uint8_t, kKeyLen>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Incremental hasher. Copyable: a copy continues from the same state.
class Hasher {
  public:
    Hasher();
    static Hasher keyed(const Key& key);
    // `context` should be a hard-coded, globally unique, application-specific
    // string; the key material is then fed with update().
    static Hasher derive_key(std::string_view context);

    Hasher& update(ByteView data);
    Hasher& update(std::string_view data) { return update(bytes_of(data)); }
    // Finalizing does not consume the state: more input may follow.
    Hash finalize() const;
    // Extended output of any length, starting at byte `seek` of the stream.
    void finalize_into(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;
    std::vector<std::uint8_t> finalize(std::size_t out_len) const;
    void reset();

  private:
    blake3_hasher h_;
};

Hash hash(ByteView data);
inline Hash hash(std::string_view data) {
    return hash(bytes_of(data));
}
Hash keyed_hash(const Key& key, ByteView data);
Key derive_key(std::string_view context, ByteView key_material);

}  // namespace pt_hash
