// The directory protocol "plumtrove-dir/1", shared by the node's directory
// client and pt-server: requests (frame kind 256), replies (257), the
// server's error codes, the signed room record that publishes a room name,
// the rules every room record must pass, and the key a room name is stored
// and looked up under.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compact.hpp"
#include "peer_key.hpp"
#include "room_id.hpp"
#include "server_ticket.hpp"
#include "sign.hpp"

namespace pt_proto::dir {

using sign::Signed;
using Knock = std::array<std::uint8_t, 16>;

// Byte caps of the two directions: requests are small, replies may carry a
// page of records.
inline constexpr std::size_t kRequestCap = 16384;
inline constexpr std::size_t kReplyCap = 65536;
// Arguments of List the server accepts.
inline constexpr std::size_t kMaxListSearchBytes = 128;
inline constexpr std::size_t kMaxListAfterBytes = 256;
// A record's signed body above this is refused before its signature is
// checked.
inline constexpr std::size_t kMaxRecordBody = 2048;
inline constexpr std::size_t kMinNameChars = 3;
inline constexpr std::size_t kMaxNameChars = 32;
inline constexpr std::size_t kMaxRawNameChars = 64;
inline constexpr std::size_t kMaxTopicChars = 120;
inline constexpr std::size_t kMaxRecordHints = 4;
inline constexpr std::size_t kMaxRecordHintBytes = 128;
// Clock skew tolerated on both ends of a record's life.
inline constexpr std::uint64_t kClockSlackSecs = 600;
inline constexpr std::uint64_t kMaxLifetimeSecs = 2'592'000;  // 30 days
inline constexpr std::size_t kLabelClusters = 32;

struct RequestInfo {
    bool operator==(const RequestInfo&) const = default;
};
// Publishes a name, or releases it when the record's issued == expires.
struct RequestPut {
    Signed record{};
    bool operator==(const RequestPut&) const = default;
};
struct RequestResolve {
    std::string name{};  // as typed
    bool operator==(const RequestResolve&) const = default;
};
// One page of listed names whose key starts with fold(search), after
// the key `after` (empty for the first page).
struct RequestList {
    std::string search{};
    std::string after{};
    bool operator==(const RequestList&) const = default;
};
struct RequestRelay {
    bool operator==(const RequestRelay&) const = default;
};

struct DirRequest {
    using Info = RequestInfo;
    using Put = RequestPut;
    using Resolve = RequestResolve;
    using List = RequestList;
    using Relay = RequestRelay;
    // Alternative order is the variant index on the wire.
    std::variant<Info, Put, Resolve, List, Relay> value;

    bool operator==(const DirRequest&) const = default;
};

enum class DirError : std::uint8_t {
    Invalid = 0,
    NameTaken = 1,
    Stale = 2,
    Expired = 3,
    NotFound = 4,
    RateLimited = 5,
    Full = 6,
    TooManyNames = 7,
    Busy = 8,
};
inline constexpr std::uint8_t kMaxDirError = 8;

struct ReplyInfo {
    std::uint8_t version = 1;
    std::uint64_t now_unix = 0;
    std::uint32_t records = 0;  // live records
    bool operator==(const ReplyInfo&) const = default;
};
struct ReplyStored {
    std::uint64_t until_unix = 0;  // the stored record's expires
    bool operator==(const ReplyStored&) const = default;
};
struct ReplyReleased {
    bool operator==(const ReplyReleased&) const = default;
};
struct ReplyRecord {
    Signed record{};
    bool operator==(const ReplyRecord&) const = default;
};
struct ReplyPage {
    std::vector<Signed> entries{};
    std::optional<std::string> next{};  // the `after` of the next page
    bool operator==(const ReplyPage&) const = default;
};
struct ReplyErr {
    DirError error = DirError::Invalid;
    bool operator==(const ReplyErr&) const = default;
};
struct ReplyRelay {
    std::optional<std::string> url{};  // absent when the server runs none
    bool operator==(const ReplyRelay&) const = default;
};

struct DirReply {
    using Info = ReplyInfo;
    using Stored = ReplyStored;
    using Released = ReplyReleased;
    using Record = ReplyRecord;
    using Page = ReplyPage;
    using Err = ReplyErr;
    using Relay = ReplyRelay;
    std::variant<Info, Stored, Released, Record, Page, Err, Relay> value;

    bool operator==(const DirReply&) const = default;
};

// The body of a kind 16 signed record.
struct RoomRecord {
    std::string name{};  // as published; name_key gives its identity
    room::RoomId room{};
    PeerKey owner{};  // must be the envelope's signer
    std::uint64_t seq = 0;
    std::uint64_t issued = 0;   // Unix seconds
    std::uint64_t expires = 0;  // Unix seconds; == issued for a release
    bool listed = false;
    std::string topic{};
    Knock knock{};  // presented by joiners who found the room by name; never logged
    std::vector<std::string> hints{};

    // In order: name_key's error; Invalid "topic"; TooLarge "record hints";
    // Invalid "record is dated in the future", "record expires before it
    // was issued", "record lifetime too long", "record has expired". A
    // record stays valid 600 s past its expiry; a release never expires.
    ProtoStatus validate(std::uint64_t now_unix) const;

    bool operator==(const RoomRecord&) const = default;
};

// Encodes within `cap` bytes: TooLarge "directory message" when longer.
ProtoResult<Bytes> encode(const DirRequest& req, std::size_t cap);
ProtoResult<Bytes> encode(const DirReply& reply, std::size_t cap);
// TooLarge "directory message" for input over `cap` (before decoding);
// Decode for anything that does not decode or leaves bytes over.
ProtoResult<DirRequest> decode_request(ByteView bytes, std::size_t cap);
ProtoResult<DirReply> decode_reply(ByteView bytes, std::size_t cap);

// Opens and checks a room record: TooLarge "directory record" for a body
// over 2048 bytes; the envelope's errors (kind, signature, Decode); Invalid
// "record not signed by its owner"; then validate(now).
ProtoResult<RoomRecord> open_record(const Signed& record, std::uint64_t now_unix);

// The key a room name is stored and looked up under (fold of its NFC form),
// or Invalid: "room name must be 3 to 32 characters", "room names cannot
// contain spaces", "room names use letters, digits, - and _ only", "room
// name mixes look-alike alphabets", "room name too short after folding".
ProtoResult<std::string> name_key(std::string_view name);

// The look-alike class of a character: 1 Latin, 2 Greek, 3 Cyrillic, ...
// 13 further Latin extensions; 0 for everything that cannot be confused.
int script_of(char32_t c);

// Constant-time comparison of two knock values.
bool knock_matches(const Knock& a, const Knock& b);

// A room label made safe to show: at most 32 clusters.
std::string label_display(std::string_view label);

void put(Writer& w, DirError v);
void get(Reader& r, DirError& v);
void put(Writer& w, const DirRequest& v);
void get(Reader& r, DirRequest& v);
void put(Writer& w, const DirReply& v);
void get(Reader& r, DirReply& v);
void put(Writer& w, const RoomRecord& v);
void get(Reader& r, RoomRecord& v);

}  // namespace pt_proto::dir
