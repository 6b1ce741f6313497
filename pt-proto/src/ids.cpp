/*
 * Derives a 16-byte fingerprint from a peer key and turns it into text, a tag or a colour slot.
 * The functions that take a key compute the fingerprint and hand it to those that take a
 * Fingerprint, so both routes agree.
 */
#include "ids.hpp"

#include <cstring>

#include "blake3.hpp"
#include "codec.hpp"
#include "domains.hpp"

namespace pt_proto::ids {

Fingerprint fingerprint(const PeerKey& key) {
    pt_hash::Key full = pt_hash::derive_key(domains::kFingerprintContext, key.bytes);
    Fingerprint fp;
    std::memcpy(fp.data(), full.data(), fp.size());
    return fp;
}

std::string fingerprint_text(const Fingerprint& fp) {
    const std::string b32 = pt_base::base32_encode(fp);  // 26 lower-case characters
    std::string out;
    out.reserve(32);
    // 26 characters make six groups of four and one of two; the six hyphens between them bring the
    // length to the 32 reserved.
    for (std::size_t i = 0; i < b32.size(); i += 4) {
        if (i != 0)
            out += '-';
        out.append(b32, i, 4);
    }
    return out;
}

std::string tag_of(const Fingerprint& fp) {
    return pt_base::base32_encode(fp).substr(0, 6);
}

std::size_t color_slot_of(const Fingerprint& fp, std::size_t n) {
    if (n == 0)
        return 0;
    // The 64-bit FNV-1a starting value; the multiplications wrap modulo 2^64, which is defined for
    // unsigned types.
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : fp) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h % n);
}

std::string fingerprint_string(const PeerKey& key) {
    return fingerprint_text(fingerprint(key));
}

std::string peer_tag(const PeerKey& key) {
    return tag_of(fingerprint(key));
}

std::size_t nick_color_slot(const PeerKey& key, std::size_t n) {
    // Returns before the key derivation, whose result would not be used.
    if (n == 0)
        return 0;
    return color_slot_of(fingerprint(key), n);
}

}  // namespace pt_proto::ids
