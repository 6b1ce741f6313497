// Node identities: the Ed25519 public key that addresses a node (PeerKey) and
// the secret key it proves (SecretKey). Keys have one canonical text form
// (64 lower-case hex digits) and one short form for logs (the first 10).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pt_net {

class PeerKey {
  public:
    static constexpr std::size_t size = 32;
    PeerKey() = default;
    explicit PeerKey(const std::array<std::uint8_t, size>& bytes) : bytes_(bytes) {}

    // Refuses anything but 32 bytes. Does not check the curve: use
    // `is_valid_point` where a key must be one a secret key can own.
    static pt_base::Result<PeerKey> from_bytes(std::span<const std::uint8_t> bytes);
    // Accepts only the canonical 64-digit lower-case hex form.
    static pt_base::Result<PeerKey> from_hex(std::string_view text);

    // True when the key is a canonical encoding of a point of the main
    // subgroup (no small-order, mixed-order or non-canonical encodings), so
    // that one secret key never shows up as several identities.
    bool is_valid_point() const;

    const std::array<std::uint8_t, size>& bytes() const { return bytes_; }
    std::string to_hex() const;
    // The first 10 hex digits: enough to tell peers apart in logs.
    std::string short_str() const;

    auto operator<=>(const PeerKey&) const = default;
    bool operator==(const PeerKey&) const = default;

  private:
    std::array<std::uint8_t, size> bytes_{};
};

// An Ed25519 secret key (seed and public key as libsodium keeps them). Wiped
// when destroyed; never printed.
class SecretKey {
  public:
    static constexpr std::size_t size = 64;
    // A fresh random key.
    static SecretKey generate();
    // From the 32-byte seed.
    static pt_base::Result<SecretKey> from_seed(std::span<const std::uint8_t> seed);

    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();

    PeerKey public_key() const;
    // The 32-byte seed; the caller must wipe its copy when done.
    std::span<const std::uint8_t, 32> seed() const {
        return std::span<const std::uint8_t, 32>(bytes_.data(), 32);
    }
    // A detached signature of `message`.
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

  private:
    SecretKey() = default;
    std::array<std::uint8_t, size> bytes_{};
};

// Strict Ed25519 verification (libsodium): refuses small-order keys and
// non-canonical signatures.
bool verify(const PeerKey& key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

}  // namespace pt_net

template <>
struct std::hash<pt_net::PeerKey> {
    std::size_t operator()(const pt_net::PeerKey& k) const noexcept {
        // Keys are uniformly random: any 8 bytes make a good hash.
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof h; ++i)
            h = (h << 8) | k.bytes()[i];
        return h;
    }
};
