// Invite codes ("pt1:..."): a room, the inviting node, a one-time secret,
// an expiry and address hints, as text that people paste to each other.
// The inviting node keeps only secret_hash() of each secret.
//
// A ticket's text and secret are credentials: never log or print them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compact.hpp"
#include "peer_key.hpp"
#include "room_id.hpp"

namespace pt_proto::ticket {

using Secret = std::array<std::uint8_t, 16>;
using SecretHash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxHints = 4;
inline constexpr std::size_t kMaxHintBytes = 128;
// Decoders refuse longer input before looking at it, and longer text once
// white space is removed.
inline constexpr std::size_t kMaxInputBytes = 4096;
inline constexpr std::size_t kMaxCodeBytes = 1024;
inline constexpr std::uint8_t kCodeVersion = 1;

struct Ticket {
    room::RoomId room{};
    PeerKey peer{};             // the inviter: the node to dial and ask
    Secret secret{};            // sent as JoinRequest::secret
    std::uint64_t expires = 0;  // Unix seconds; not compared with a clock here
    std::vector<std::string> hints{};

    // The code text, or TooLarge "ticket hints" above 4 hints or for a hint
    // over 128 bytes.
    ProtoResult<std::string> encode() const;
    // Accepts any letter case and white space anywhere. Errors, in order of
    // the checks: TooLarge "ticket"; Invalid "missing pt1: prefix", "ticket
    // is not valid base32", "ticket too short", "ticket checksum mismatch
    // (typo or truncated?)", "unsupported ticket version"; Decode;
    // TooLarge "ticket hints".
    static ProtoResult<Ticket> decode(std::string_view text);

    bool operator==(const Ticket&) const = default;
};

void put(Writer& w, const Ticket& t);
void get(Reader& r, Ticket& t);

// BLAKE3 key derivation of the secret under the invite-secret context.
SecretHash secret_hash(const Secret& secret);
// Whether `secret` hashes to `stored`, compared in constant time.
bool secret_matches(const SecretHash& stored, const Secret& secret);

namespace detail {

// The shared text form: prefix + lower-case base32 of (version, record,
// first four bytes of BLAKE3 over both).
std::string encode_code(std::string_view prefix, ByteView record);

// The phrases that tell one code's failures from the other's.
struct CodeErrors {
    ProtoError too_large;
    ProtoError no_prefix;
    ProtoError bad_base32;
    ProtoError too_short;
    ProtoError checksum;
    ProtoError version;
    std::size_t min_payload{};
};

// Steps shared by both decoders up to the version check; returns the record
// bytes between the version byte and the check value.
ProtoResult<Bytes> decode_code(std::string_view text, std::string_view prefix,
                               const CodeErrors& errors);

}  // namespace detail

}  // namespace pt_proto::ticket
