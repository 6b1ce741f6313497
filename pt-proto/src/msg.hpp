// The bodies of the peer-to-peer messages of "plumtrove/1". Each is a plain
// value in the compact encoding; the ones that travel signed (ChatBody,
// LeaveNote, OfferBody, AddrNote) go through sign::sign_value and
// Signed::open with their record kinds.
//
// Decoding never enforces lengths or counts: a receiver decodes, then checks
// the body with the validator or check_limits() below before it acts on it.
// A body that fails is dropped whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compact.hpp"
#include "names.hpp"
#include "peer_key.hpp"
#include "room_id.hpp"
#include "sign.hpp"

namespace pt_proto::msg {

using room::RoomId;
using sign::Signed;
using Id16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

// ---- receiver limits ----
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::uint32_t kFeatures = 1;
using names::kMaxNickBytes;
inline constexpr std::size_t kMaxRoomNameBytes = 256;
inline constexpr std::size_t kMaxRoomTopicBytes = 1024;
inline constexpr std::size_t kMaxJoinCerts = 2200;
inline constexpr std::size_t kMaxJoinOffers = 350;
// The longest chat line or topic text, in bytes: the node's own limit, what
// the client shows of a line and the chat stream's cap all follow it.
inline constexpr std::size_t kMaxChatTextBytes = 4096;
inline constexpr std::size_t kMaxOfferNameBytes = 1024;
inline constexpr std::uint64_t kMaxOfferSize = 1ull << 40;
inline constexpr std::size_t kMinRanges = 1;
inline constexpr std::size_t kMaxRanges = 64;
inline constexpr std::size_t kMaxSetDigestEntries = 4096;
inline constexpr std::size_t kMaxAddrHints = 8;
inline constexpr std::size_t kMaxAddrHintBytes = 100;
inline constexpr std::size_t kMaxAddrNotesPerFrame = 100;
inline constexpr std::uint8_t kDmVersion = 1;
// The longest private-message text, in bytes; the node's limit, the client
// and the private-message stream's cap follow it as for chat.
inline constexpr std::size_t kMaxDmTextBytes = 4096;

// ---- Hello (frame kind 1) ----
struct Hello {
    std::uint8_t version = kProtocolVersion;
    std::uint32_t features = kFeatures;
    std::string nick{};

    // Receiver checks after decoding: Invalid "unsupported protocol version",
    // TooLarge "nick". The nick is then shown only through sanitize_nick.
    ProtoStatus check_limits() const;

    bool operator==(const Hello&) const = default;
};

// ---- JoinRequest / JoinReply (frame kinds 16, 17) ----
struct JoinRequest {
    RoomId room{};
    // The invite secret or the room record's knock value. Never logged.
    Id16 secret{};
    std::string nick{};

    bool operator==(const JoinRequest&) const = default;
};

enum class DenyReason : std::uint8_t {
    UnknownInvite = 0,
    InviteExpired = 1,
    Declined = 2,
    RoomFull = 3,
    OwnerBusy = 4,
    Banned = 5,
};
inline constexpr std::uint32_t kMaxDenyReason = 5;
// What the joining node tells its user.
std::string_view deny_message(DenyReason r);

// The owner's admission, with what the joiner needs to take part.
struct JoinAccept {
    std::string name{};
    std::string topic{};
    std::vector<Signed> certs{};   // every membership record of the room
    std::vector<Signed> offers{};  // the owner's signed OfferBody records
    bool operator==(const JoinAccept&) const = default;
};

struct JoinReply {
    using Accept = JoinAccept;
    // Alternative order is the variant index on the wire.
    std::variant<Accept, DenyReason> value{};

    // The joining node's checks on Accept (Deny passes): TooLarge "room name",
    // "room topic", "room certs", "room offers".
    ProtoStatus check_limits() const;

    bool operator==(const JoinReply&) const = default;
};

// ---- chat (frame kind 32, record kind 3) ----
enum class ChatKind : std::uint8_t { Message = 0, Action = 1, Topic = 2 };
inline constexpr std::uint32_t kMaxChatKind = 2;

struct ChatBody {
    RoomId room{};
    std::uint64_t clock = 0;  // strictly increasing per author and room
    std::uint64_t sent = 0;   // Unix ms
    ChatKind kind = ChatKind::Message;
    std::string text{};

    // TooLarge "chat text".
    ProtoStatus check_limits() const;

    bool operator==(const ChatBody&) const = default;
};

// ---- leave (frame kind 20, record kind 9) ----
struct LeaveNote {
    RoomId room{};
    std::uint64_t sent = 0;  // Unix ms; 0 when the clock reads before 1970

    bool operator==(const LeaveNote&) const = default;
};

// ---- RoomDigest (frame kind 21): always 48 bytes ----
struct RoomDigest {
    RoomId room{};
    Hash32 hash{};  // the sender's state hash of the room

    bool operator==(const RoomDigest&) const = default;
};

// ---- offers (frame kind 48, record kind 4) ----
struct OfferBody {
    RoomId room{};
    Id16 id{};
    std::string name{};
    std::uint64_t size = 0;
    Hash32 root{};  // BLAKE3 root of the content
    std::uint64_t offered_ms = 0;

    // TooLarge "file name", then TooLarge "file size".
    ProtoStatus check_limits() const;

    bool operator==(const OfferBody&) const = default;
};

// ---- fetch requests (frame kinds 49, 65, 67) ----

// Half-open byte range [start, end) of the data asked for.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// The check shared by the three fetch validators: Invalid "range count"
// unless 1 to 64 ranges; Invalid "range out of bounds" for the first range
// that is empty or reaches past `size`. Ranges may overlap and be unsorted.
ProtoStatus validate_ranges(const std::vector<ByteRange>& ranges, std::uint64_t size);

struct FetchRequest {
    RoomId room{};
    Id16 id{};  // OfferBody::id
    std::vector<ByteRange> ranges{};

    // `size` is the offered file's size. A failure is answered BadRequest.
    ProtoStatus validate(std::uint64_t size) const { return validate_ranges(ranges, size); }

    bool operator==(const FetchRequest&) const = default;
};

struct FetchFileRequest {
    RoomId room{};
    Id16 share{};  // the id the sharer announced, not the effective id
    std::uint32_t index = 0;
    std::vector<ByteRange> ranges{};

    // `size` is that of the file at `index`; the caller checks `index`
    // against the file list first.
    ProtoStatus validate(std::uint64_t size) const { return validate_ranges(ranges, size); }

    bool operator==(const FetchFileRequest&) const = default;
};

struct FetchManifestRequest {
    RoomId room{};
    PeerKey owner{};
    Id16 share{};  // the id the sharer announced
    Hash32 manifest_root{};
    std::vector<ByteRange> ranges{};

    // `size` is the length of the share's encoded file list.
    ProtoStatus validate(std::uint64_t size) const { return validate_ranges(ranges, size); }

    bool operator==(const FetchManifestRequest&) const = default;
};

// ---- SetDigest (frame kind 68) ----
struct SetDigestEntry {
    RoomId room{};
    PeerKey sharer{};
    std::uint64_t seq = 0;  // newest ShareSet seq held
    bool operator==(const SetDigestEntry&) const = default;
};

struct SetDigest {
    std::vector<SetDigestEntry> entries{};

    // TooLarge "digest" above 4096 entries.
    ProtoStatus check_limits() const;

    bool operator==(const SetDigest&) const = default;
};

// ---- AddrNote (frame kind 19 carries a list of them, record kind 8) ----
struct AddrNote {
    PeerKey member{};  // must be the record's signer
    std::uint64_t seq = 0;
    std::vector<std::string> addrs{};

    // TooLarge "address hints" above 8 entries; Invalid "address hint" for
    // the first entry that is empty, longer than 100 bytes or holds a control
    // character.
    ProtoStatus validate() const;

    bool operator==(const AddrNote&) const = default;
};

// Opens one address-note record: the envelope's errors, then validate(),
// then NotAuthorised "an address note must be signed by the member it
// describes".
ProtoResult<AddrNote> open_addr_note(const Signed& record);

// The body of frame kind 19. Invalid "too many address notes in one message"
// above 100 records (the whole frame is refused); Decode otherwise.
ProtoResult<std::vector<Signed>> decode_addr_notes(ByteView body);

// ---- private messages (frame kinds 96, 97) ----
struct DmBody {
    std::uint8_t version = kDmVersion;
    // The recipient. The receiver refuses a body not addressed to itself and
    // takes the sender from the connection, never from the body.
    PeerKey to{};
    std::uint64_t id = 0;    // > 0, increasing per sender
    std::uint64_t sent = 0;  // Unix ms
    ChatKind kind = ChatKind::Message;
    std::string text{};

    // In order: Invalid "unsupported private message version"; TooLarge
    // "private message text"; Invalid "empty private message"; Invalid "a
    // private message cannot be a topic"; Invalid "private message id".
    ProtoStatus validate() const;

    bool operator==(const DmBody&) const = default;
};

enum class DmRefusal : std::uint8_t { NoSharedRoom = 0, TooFast = 1, Invalid = 2 };
inline constexpr std::uint32_t kMaxDmRefusal = 2;
// The sending node's message; `name` is the receiver's display name.
std::string dm_refusal_message(DmRefusal r, std::string_view name);

struct DmStatus {
    struct Accepted {
        bool operator==(const Accepted&) const = default;
    };
    // The last number accepted from this sender; the sender continues after it.
    struct WrongNumber {
        std::uint64_t last = 0;
        bool operator==(const WrongNumber&) const = default;
    };
    std::variant<Accepted, DmRefusal, WrongNumber> value{};
    bool operator==(const DmStatus&) const = default;
};

struct DmAck {
    std::uint64_t id = 0;
    DmStatus status{};
    bool operator==(const DmAck&) const = default;
};

// ---- encodings ----
void put(Writer& w, const Hello& v);
void get(Reader& r, Hello& v);
void put(Writer& w, const JoinRequest& v);
void get(Reader& r, JoinRequest& v);
void put(Writer& w, DenyReason v);
void get(Reader& r, DenyReason& v);
void put(Writer& w, const JoinReply& v);
void get(Reader& r, JoinReply& v);
void put(Writer& w, ChatKind v);
void get(Reader& r, ChatKind& v);
void put(Writer& w, const ChatBody& v);
void get(Reader& r, ChatBody& v);
void put(Writer& w, const LeaveNote& v);
void get(Reader& r, LeaveNote& v);
void put(Writer& w, const RoomDigest& v);
void get(Reader& r, RoomDigest& v);
void put(Writer& w, const OfferBody& v);
void get(Reader& r, OfferBody& v);
void put(Writer& w, const ByteRange& v);
void get(Reader& r, ByteRange& v);
void put(Writer& w, const FetchRequest& v);
void get(Reader& r, FetchRequest& v);
void put(Writer& w, const FetchFileRequest& v);
void get(Reader& r, FetchFileRequest& v);
void put(Writer& w, const FetchManifestRequest& v);
void get(Reader& r, FetchManifestRequest& v);
void put(Writer& w, const SetDigestEntry& v);
void get(Reader& r, SetDigestEntry& v);
void put(Writer& w, const SetDigest& v);
void get(Reader& r, SetDigest& v);
void put(Writer& w, const AddrNote& v);
void get(Reader& r, AddrNote& v);
void put(Writer& w, const DmBody& v);
void get(Reader& r, DmBody& v);
void put(Writer& w, DmRefusal v);
void get(Reader& r, DmRefusal& v);
void put(Writer& w, const DmStatus& v);
void get(Reader& r, DmStatus& v);
void put(Writer& w, const DmAck& v);
void get(Reader& r, DmAck& v);

}  // namespace pt_proto::msg

namespace pt_proto {
template <>
inline constexpr std::size_t kMinEncoded<msg::ByteRange> = 2;
template <>
inline constexpr std::size_t kMinEncoded<msg::SetDigestEntry> = 49;
}  // namespace pt_proto
