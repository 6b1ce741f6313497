/*
 * Builds Ed25519 keys from raw bytes, hex text, a seed or fresh randomness, and signs and verifies
 * with them through libsodium. Hex input ends in the same length check as raw bytes. Making a key
 * starts the library first, so signing can rely on that having happened.
 */
#include "peer_key.hpp"

#include <sodium.h>

#include <cstdlib>

#include "codec.hpp"

namespace pt_net {

namespace {
void sodium_ready() {
    // sodium_init gives 0 on the first start and 1 when already started, so only a negative value
    // is a failure. The static runs it once, even when several threads arrive together.
    static const bool ok = sodium_init() >= 0;
    if (!ok)
        std::abort();  // no randomness: nothing safe can run
}
}  // namespace

pt_base::Result<PeerKey> PeerKey::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != size)
        return pt_base::fail("a peer key has 32 bytes, not " + std::to_string(bytes.size()));
    std::array<std::uint8_t, size> a{};
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return PeerKey(a);
}

pt_base::Result<PeerKey> PeerKey::from_hex(std::string_view text) {
    auto bytes = pt_base::hex_decode(text, size);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()).context("not a peer key"));
    return from_bytes(*bytes);
}

bool PeerKey::is_valid_point() const {
    sodium_ready();
    return crypto_core_ed25519_is_valid_point(bytes_.data()) == 1;
}

std::string PeerKey::to_hex() const {
    return pt_base::hex_encode(bytes_);
}
std::string PeerKey::short_str() const {
    return to_hex().substr(0, 10);
}

SecretKey SecretKey::generate() {
    sodium_ready();
    SecretKey k;
    std::array<std::uint8_t, 32> pk{};
    crypto_sign_keypair(pk.data(), k.bytes_.data());
    return k;
}

pt_base::Result<SecretKey> SecretKey::from_seed(std::span<const std::uint8_t> seed) {
    sodium_ready();
    if (seed.size() != 32)
        return pt_base::fail("a secret key seed has 32 bytes");
    SecretKey k;
    std::array<std::uint8_t, 32> pk{};
    crypto_sign_seed_keypair(pk.data(), k.bytes_.data(), seed.data());
    return k;
}

// Declaring the copy also rules out an implicit move: a moved-from key keeps its bytes until its
// own destructor wipes them.
SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
}
SecretKey::~SecretKey() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

PeerKey SecretKey::public_key() const {
    std::array<std::uint8_t, 32> pk{};
    // libsodium's 64-byte secret key is the seed followed by the public key, so bytes 32 to 63 are
    // read out and nothing is recomputed.
    std::copy(bytes_.begin() + 32, bytes_.end(), pk.begin());
    return PeerKey(pk);
}

std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), bytes_.data());
    return sig;
}

bool verify(const PeerKey& key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
    sodium_ready();
    // The library call takes a bare pointer and reads 64 bytes from it, so the length has to be
    // checked here.
    if (signature.size() != 64)
        return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.bytes().data()) == 0;
}

}  // namespace pt_net
