// Human-readable forms of a peer key that users compare across nodes: the
// fingerprint, its grouped text, a short tag and a stable colour slot. All
// deterministic: the same key gives the same answers everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "peer_key.hpp"

namespace pt_proto::ids {

using Fingerprint = std::array<std::uint8_t, 16>;

// First 16 bytes of the BLAKE3 key derivation over the key's bytes.
Fingerprint fingerprint(const PeerKey& key);
// 32 characters: lower-case base32 of the fingerprint in groups of four
// joined with '-' (the last group holds two).
std::string fingerprint_string(const PeerKey& key);
// The first six characters of that base32 text. Tags can collide: they tell
// people apart in a room, they do not identify anyone.
std::string peer_tag(const PeerKey& key);
// 0 to n-1 (0 when n is 0), FNV-1a over the fingerprint.
std::size_t nick_color_slot(const PeerKey& key, std::size_t n);

// The same forms computed from a fingerprint value.
std::string fingerprint_text(const Fingerprint& fp);
std::string tag_of(const Fingerprint& fp);
std::size_t color_slot_of(const Fingerprint& fp, std::size_t n);

}  // namespace pt_proto::ids
