// The fixed ASCII texts mixed into signatures and hashes. Every node and the
// directory server must use exactly these bytes: changing any of them makes
// every stored signature fail and every fingerprint, room hash and share id
// change. Each text serves one purpose only.
#pragma once

#include <string_view>

namespace pt_proto::domains {

// Prefix of every signing input (no terminator is signed).
inline constexpr std::string_view kSigningPrefix = "plumtrove v1 sig";
// BLAKE3 key-derivation contexts.
inline constexpr std::string_view kFingerprintContext = "plumtrove v1 peer fingerprint";
inline constexpr std::string_view kInviteSecretContext = "plumtrove v1 invite secret";
inline constexpr std::string_view kRoomStateContext = "plumtrove v1 room state";
inline constexpr std::string_view kShareIdContext = "plumtrove v1 share id";
inline constexpr std::string_view kHistoryFloorContext = "plumtrove v1 room history floor";

// The lengths are part of the wire format (the signing input's layout
// depends on the prefix length); peers written elsewhere rely on them.
static_assert(kSigningPrefix.size() == 16);
static_assert(kFingerprintContext.size() == 29);
static_assert(kInviteSecretContext.size() == 26);
static_assert(kRoomStateContext.size() == 23);
static_assert(kShareIdContext.size() == 21);
static_assert(kHistoryFloorContext.size() == 31);

constexpr bool is_printable_ascii(std::string_view s) {
    for (char c : s) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}
static_assert(is_printable_ascii(kSigningPrefix) && is_printable_ascii(kFingerprintContext) &&
              is_printable_ascii(kInviteSecretContext) && is_printable_ascii(kRoomStateContext) &&
              is_printable_ascii(kShareIdContext) && is_printable_ascii(kHistoryFloorContext));

}  // namespace pt_proto::domains
