// The contract between the node and every user interface: the Command values
// an interface sends to the node and the Event values the node sends back,
// with the summary records the events carry. The terminal application, the
// one-shot flows and demo mode all speak exactly this; nothing else of the
// node is visible to them.
//
// The pair of channels that carries these values is declared in
// api_channels.hpp (it needs the run-time library); this header stays free of
// Asio so that every client file can include it.
//
// Each of Command, Event, QueueState, TransferState and DeliveryState is a
// struct holding a std::variant of its nested alternatives. The alternatives'
// order is fixed: value.index() is the number that the interface's and the
// demo node's dispatch tables use. The values never leave the process, so
// the order is not a wire format, but it must not change.
//
// Texts that came from peers have already been cleaned for display by the
// node (with the caps noted below); an interface cleans them again for its
// own widths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "msg.hpp"
#include "room_id.hpp"
#include "tagged.hpp"

namespace pt_node::api {

// ---- value types used in the payloads ----

// The 32-byte Ed25519 public key that names a node.
using PeerKey = pt_proto::PeerKey;
// 16 opaque bytes naming a room.
using RoomId = pt_proto::room::RoomId;
// A share's effective id (the same bytes the store names its files by).
using ShareId = std::array<std::uint8_t, 16>;
// A single-file offer's id.
using OfferId = std::array<std::uint8_t, 16>;
// A BLAKE3 content hash.
using ContentHash = std::array<std::uint8_t, 32>;
// Message, Action or Topic (Topic: room chat only).
using ChatKind = pt_proto::msg::ChatKind;

// Connection path kinds, as carried by PeerInfo.path, Event::PeerDetails,
// QueueEntry.path_kind, TransferInfo.path_kind and NetCheckPeer.path.
inline constexpr std::uint8_t kPathNone = 0;
inline constexpr std::uint8_t kPathDirect = 1;
inline constexpr std::uint8_t kPathRelay = 2;

// Levels of Event::Notice. The terminal shows each in its own style.
// 0: information or progress.
inline constexpr std::uint8_t kNoticeInfo = 0;
// 1: the action took effect, but a part of it could not be completed.
inline constexpr std::uint8_t kNoticeWarning = 1;
// 2: a command or a background step failed. A failed command is answered by
// exactly one such notice, without a room, carrying the failure's outermost
// sentence.
inline constexpr std::uint8_t kNoticeProblem = 2;
// 3: a requested change took effect, or a warning that must stand out.
inline constexpr std::uint8_t kNoticeConfirm = 3;

namespace detail {
// True when V is exactly one of the alternatives of the variant Var.
template <typename V, typename Var>
struct IsAlternative : std::false_type {};
template <typename V, typename... Ts>
struct IsAlternative<V, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<V, Ts> || ...)> {
};
}  // namespace detail

// ---- summary records ----

// One member of a room as shown.
struct PeerInfo {
    PeerKey id;
    std::string nick;  // display nick, cleaned to 32
    std::string tag;   // short id shown after "#" (peer_tag)
    // Nick colour value (nick_color_slot over 12 slots); take it modulo 12.
    std::uint64_t color = 0;
    bool verified = false;  // the contact is marked verified
    bool online = false;
    bool owner = false;  // the room owner
    bool admin = false;  // an active admin
    bool me = false;     // this row is the local node
    std::uint8_t path = kPathNone;
    bool operator==(const PeerInfo&) const = default;
};

// One banned key of a room.
struct BannedInfo {
    PeerKey id;
    std::string nick;
    std::string tag;
    bool by_owner = false;  // an owner ban; false for an admin ban
    bool operator==(const BannedInfo&) const = default;
};

// One room.
struct RoomInfo {
    RoomId id;
    std::string name;
    std::string topic;
    PeerKey owner;  // the current owner, following the ownership chain
    std::vector<PeerInfo> members;
    // Sorted by lower-cased nick, then by tag.
    std::vector<BannedInfo> banned;
    bool operator==(const RoomInfo&) const = default;
};

// One key whose private messages this node ignores.
struct BlockedInfo {
    PeerKey id;
    std::string nick;
    bool operator==(const BlockedInfo&) const = default;
};

// One share, own or a room-mate's.
struct ShareInfo {
    ShareId id{};
    RoomId room;
    PeerKey from;           // the sharer
    std::string from_nick;  // cleaned to 32
    std::string name;       // cleaned to 100
    std::uint64_t total_size = 0;
    std::uint32_t count = 0;  // files
    bool mine = false;
    // Empty, or the sentence saying why the share's file list was refused:
    // the share cannot be browsed or downloaded.
    std::string unreadable;
    bool operator==(const ShareInfo&) const = default;
};

// One single-file offer.
struct OfferInfo {
    OfferId id{};
    RoomId room;
    PeerKey from;
    std::string from_nick;  // cleaned to 32
    std::string name;       // cleaned to 200
    std::uint64_t size = 0;
    ContentHash root{};
    bool mine = false;  // an own offer
    // Held: the sender goes by the nick of a verified contact with another
    // key (Event::KeyChanged) and is not verified itself. AcceptOffer
    // refuses it until MarkVerified for the sender, which emits it again.
    bool held = false;
    bool operator==(const OfferInfo&) const = default;
};

// Clusters of a browsed file's path component at most: the 255 bytes a
// component may hold, each written as an escape of at most six characters.
inline constexpr std::size_t kRowNameClusters = 6 * 255;

// One file of a browsed share.
struct ManifestRow {
    // Path components in their visible form (names::visible_text): what
    // draws nothing is written as an escape ("a\u{200B}b.txt"), so that
    // two different names never look the same; at most kRowNameClusters
    // clusters each.
    std::vector<std::string> path;
    std::uint64_t size = 0;
    std::uint32_t index = 0;  // entry number in the share's file list
    bool have = false;        // already queued or downloaded
    bool operator==(const ManifestRow&) const = default;
};

// The state of a download-queue item. Two states are equal when their
// alternatives are, Done with the same path (component by component) and
// Failed with the same text.
struct QueueState : pt_base::Tagged<QueueState> {
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    struct Active {
        bool operator==(const Active&) const = default;
    };
    // The sharer is offline.
    struct WaitingPeer {
        bool operator==(const WaitingPeer&) const = default;
    };
    struct Paused {
        bool operator==(const Paused&) const = default;
    };
    struct Done {
        std::filesystem::path path;  // where the file was saved
        bool operator==(const Done&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };

    using Value = std::variant<Waiting, Active, WaitingPeer, Paused, Done, Failed, Cancelled>;
    Value value;

    QueueState() = default;
    template <typename V>
    requires detail::IsAlternative<V, Value>::value QueueState(V v) : value(std::move(v)) {}

    // Waiting, Active, WaitingPeer or Paused.
    bool unfinished() const { return value.index() <= 3; }

    bool operator==(const QueueState&) const = default;
};

// One download-queue row.
struct QueueEntry {
    std::uint64_t id = 0;  // the queue item's id
    ShareId share{};
    std::uint32_t index = 0;  // entry number in that share's file list
    PeerKey from;             // the sharer
    std::string from_nick;
    std::string share_name;         // cleaned to 100
    std::vector<std::string> path;  // path components of the file in the share
    std::uint64_t size = 0;
    std::uint64_t done = 0;  // never more than size
    std::uint64_t rate = 0;  // bytes per second last measured; 0 when not downloading
    QueueState state;
    // Place among the queue's unfinished items in queue order, from 0; 0 for
    // finished items.
    std::uint64_t position = 0;
    // Place in the sharer's upload line as the sharer last reported it.
    std::optional<std::uint32_t> line_place;
    std::uint8_t path_kind = kPathNone;  // direct or relay while Active; else none
    // Active, but waiting: the sharer answered that it is busy.
    bool sender_busy = false;
    bool operator==(const QueueEntry&) const = default;
};

// The state of a single-file transfer.
struct TransferState : pt_base::Tagged<TransferState> {
    struct Queued {
        bool operator==(const Queued&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Active {
        bool operator==(const Active&) const = default;
    };
    struct Paused {
        bool operator==(const Paused&) const = default;
    };
    struct Done {
        // Where a download was saved; empty for an upload.
        std::filesystem::path path;
        // Set by the sending side when an upload finished (its path is empty).
        bool sent = false;
        bool operator==(const Done&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };

    using Value = std::variant<Queued, Connecting, Active, Paused, Done, Failed, Cancelled>;
    Value value;

    TransferState() = default;
    template <typename V>
    requires detail::IsAlternative<V, Value>::value TransferState(V v) : value(std::move(v)) {}

    // Done, Failed or Cancelled.
    bool finished() const { return value.index() >= 4; }

    bool operator==(const TransferState&) const = default;
};

// The direction of a single-file transfer.
enum class Direction : std::uint8_t { Upload = 0, Download = 1 };

// "Upload" or "Download".
const char* debug_text(Direction d);
inline std::ostream& operator<<(std::ostream& os, Direction d) {
    return os << debug_text(d);
}

// One single-file transfer.
struct TransferInfo {
    std::uint64_t id = 0;  // the key of PauseTransfer and CancelTransfer
    // The offer it belongs to (producers without an offer put a key of their
    // own here).
    OfferId offer{};
    PeerKey peer;  // the other side
    std::string peer_nick;
    std::string name;  // file name
    std::uint64_t size = 0;
    std::uint64_t done = 0;  // never more than size
    std::uint64_t rate = 0;  // bytes per second, measured every 250 ms; 0 once ended
    TransferState state;
    Direction direction = Direction::Download;
    std::uint8_t path_kind = kPathNone;
    bool operator==(const TransferInfo&) const = default;
};

// One row of the transfer history as the interface shows it.
struct TransferLogEntry {
    std::uint64_t ts_ms = 0;  // when the record was written, Unix milliseconds
    std::uint64_t id = 0;     // the transfer's id within its run
    Direction direction = Direction::Download;
    PeerKey peer;
    std::string nick;
    std::string name;
    std::uint64_t size = 0;   // the file's size
    std::uint64_t bytes = 0;  // bytes transferred
    float secs = 0;           // duration in seconds
    std::string result;       // "done", "failed", "cancelled", "paused" or "interrupted"
    std::string detail;
    std::string room;
    std::optional<std::filesystem::path> path;  // where a finished download was saved
    std::string root16;                         // first 8 bytes of the content hash, hex

    bool operator==(const TransferLogEntry&) const = default;
};

// One sharer offering a search hit.
struct HitSource {
    std::string nick;
    std::string share_name;
    std::vector<std::uint32_t> entries;  // entry numbers in that share
    ShareId share{};
    PeerKey from;
    bool online = false;
    bool verified = false;
    bool operator==(const HitSource&) const = default;
};

// One search result, grouping every sharer of the same content.
struct SearchHit {
    std::string name;
    std::vector<std::string> path;  // path components
    std::vector<HitSource> sources;
    // The content hash; absent for a hit that stands for a folder.
    std::optional<ContentHash> hash;
    std::uint64_t size = 0;
    std::int32_t score = 0;  // higher ranks first
    // Matching files, present when the hit stands for several of them.
    std::optional<std::uint32_t> folder_files;
    bool have = false;  // already queued or downloaded
    bool operator==(const SearchHit&) const = default;
};

// How much of a room a search could look at.
struct SearchCoverage {
    std::uint64_t files = 0;              // files indexed in the room's shares
    std::uint32_t searchable_shares = 0;  // the room's shares present in the index
    std::uint32_t shares = 0;             // the room's shares known
    std::uint32_t sharers_online = 0;     // distinct sharers online, this node included
    bool operator==(const SearchCoverage&) const = default;
};

// One room listed by a directory server.
struct DirEntry {
    std::string name;   // cleaned to 40
    std::string label;  // cleaned to 120
    std::string owner_fingerprint;
    PeerKey owner;
    bool operator==(const DirEntry&) const = default;
};

// One room this node published.
struct PublishedInfo {
    RoomId room;
    std::string name;
    bool listed = false;
    bool operator==(const PublishedInfo&) const = default;
};

// The delivery state of an own private message.
struct DeliveryState : pt_base::Tagged<DeliveryState> {
    // Queued for sending.
    struct Pending {
        bool operator==(const Pending&) const = default;
    };
    // The receiver accepted it.
    struct Delivered {
        bool operator==(const Delivered&) const = default;
    };
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };

    using Value = std::variant<Pending, Delivered, Failed>;
    Value value;

    DeliveryState() = default;
    template <typename V>
    requires detail::IsAlternative<V, Value>::value DeliveryState(V v) : value(std::move(v)) {}

    bool operator==(const DeliveryState&) const = default;
};

// One open connection to a known peer in the network check.
struct NetCheckPeer {
    std::string nick;
    std::string tag;
    PeerKey peer;
    std::uint8_t path = kPathNone;  // of the selected path
    // Round-trip time of the selected path in whole ms; absent without a path
    // or when it does not fit.
    std::optional<std::uint32_t> rtt_ms;
    bool operator==(const NetCheckPeer&) const = default;
};

struct NetCheckReport {
    std::vector<std::string> relays;         // relays in the endpoint's current own address
    std::vector<std::string> custom_relays;  // configured since start-up; empty = default
    std::vector<std::string> addrs;          // bound local sockets, "ip:port"
    // Sorted by lower-cased nick, then by tag.
    std::vector<NetCheckPeer> peers;
    std::uint64_t direct_addrs = 0;  // direct IP addresses in the own address
    std::uint64_t roommates = 0;     // distinct room-mates
    std::uint64_t roommates_with_hints = 0;
    std::uint64_t roommates_connected = 0;
    bool offline = false;       // LAN-only mode
    bool relay_only = false;    // relay-only mode in effect
    bool no_discovery = false;  // address lookup off
    // A relay that refuses this node, and its words; empty while none does.
    std::string refused_by = {};
    std::string refusal = {};
    bool operator==(const NetCheckReport&) const = default;
};

// ---- Command: what the interface asks of the node ----
//
// Every failure is answered by one Event::Notice of level 2 without a room,
// unless a command says otherwise. The comment on each names the answer on
// success. The alternatives are defined in namespace cmd and named through
// Command (Command::Say); defining them outside lets g++ see their default
// member values before the variant is built.
namespace cmd {

// 0. Create a room owned by this node; RoomJoined.
struct CreateRoom {
    std::string name;
    bool operator==(const CreateRoom&) const = default;
};
// 1. Join with an invite code ("pt1:..."); RoomJoined once the owner approved.
struct JoinWithInvite {
    std::string code;
    bool operator==(const JoinWithInvite&) const = default;
};
// 2. A one-time invite valid for ttl_secs (clamped to 60..604800); InviteReady.
struct CreateInvite {
    RoomId room;
    std::uint64_t ttl_secs = 0;
    bool operator==(const CreateInvite&) const = default;
};
// 3. Leave the room and tell its owner; RoomLeft.
struct LeaveRoom {
    RoomId room;
    bool operator==(const LeaveRoom&) const = default;
};
// 4. Remove a member; RoomUpdated and notices.
struct RemoveMember {
    RoomId room;
    PeerKey peer;
    bool operator==(const RemoveMember&) const = default;
};
// 5. Ban (an owner ban or an admin ban by this node's role); RoomUpdated and notices.
struct BanMember {
    RoomId room;
    PeerKey peer;
    bool operator==(const BanMember&) const = default;
};
// 6. Lift a ban; RoomUpdated and a notice.
struct UnbanMember {
    RoomId room;
    PeerKey peer;
    bool operator==(const UnbanMember&) const = default;
};
// 7. Appoint (true) or remove (false) an admin; owner only.
struct SetAdmin {
    RoomId room;
    PeerKey peer;
    bool admin = false;
    bool operator==(const SetAdmin&) const = default;
};
// 8. Hand ownership to a current admin.
struct TransferOwner {
    RoomId room;
    PeerKey peer;
    bool operator==(const TransferOwner&) const = default;
};
// 9. A chat line (ChatKind::Message); Chat (own echo).
struct Say {
    RoomId room;
    std::string text;
    bool operator==(const Say&) const = default;
};
// 10. An action line (ChatKind::Action); Chat.
struct Action {
    RoomId room;
    std::string text;
    bool operator==(const Action&) const = default;
};
// 11. A topic change (owner or admin); Chat and RoomUpdated.
struct SetTopic {
    RoomId room;
    std::string text;
    bool operator==(const SetTopic&) const = default;
};
// 12. Offer one local file to the room; a notice and Offer.
struct OfferFile {
    RoomId room;
    std::filesystem::path path;
    bool operator==(const OfferFile&) const = default;
};
// 13. Start or resume the download of an offer; Transfer events.
struct AcceptOffer {
    OfferId offer{};
    bool operator==(const AcceptOffer&) const = default;
};
// 14. Forget a received offer; nothing.
struct RejectOffer {
    OfferId offer{};
    bool operator==(const RejectOffer&) const = default;
};
// 15. Pause a single-file transfer; Transfer.
struct PauseTransfer {
    std::uint64_t id = 0;
    bool operator==(const PauseTransfer&) const = default;
};
// 16. Cancel a single-file transfer; Transfer.
struct CancelTransfer {
    std::uint64_t id = 0;
    bool operator==(const CancelTransfer&) const = default;
};
// 17. Answer a pending join request (Event::JoinRequest.request); nothing.
struct AnswerJoin {
    std::uint64_t request = 0;
    bool accept = false;
    bool operator==(const AnswerJoin&) const = default;
};
// 18. Mark a contact verified; one RoomUpdated per shared room, then one
// Offer per offer received from it (no longer held).
struct MarkVerified {
    PeerKey peer;
    bool operator==(const MarkVerified&) const = default;
};
// 19. Details of a peer; PeerDetails.
struct Whois {
    PeerKey peer;
    bool operator==(const Whois&) const = default;
};
// 20. Change the own nick (cleaned by sanitize_nick); a full snapshot.
struct SetNick {
    std::string nick;
    bool operator==(const SetNick&) const = default;
};
// 21. Change the download folder; a full snapshot.
struct SetDownloadDir {
    std::filesystem::path path;
    bool operator==(const SetDownloadDir&) const = default;
};
// 22. Scan a folder or file before sharing; SharePreview.
struct PreviewShare {
    std::filesystem::path path;
    bool include_hidden = false;
    bool operator==(const PreviewShare&) const = default;
};
// 23. Share a folder or file with a room; ShareProgress while it is
// prepared, then Share.
struct CreateShare {
    RoomId room;
    std::filesystem::path path;
    bool include_hidden = false;
    bool operator==(const CreateShare&) const = default;
};
// 24. Stop sharing; ShareGone.
struct Unshare {
    ShareId share{};
    bool operator==(const Unshare&) const = default;
};
// 25. Fetch a share's file list; ManifestRows.
struct BrowseShare {
    ShareId share{};
    bool operator==(const BrowseShare&) const = default;
};
// 26. Plan the download of the chosen file-list entries; DownloadPlan.
struct PlanDownload {
    ShareId share{};
    std::vector<std::uint32_t> entries;
    bool operator==(const PlanDownload&) const = default;
};
// 27. Queue the planned download; Queue. `plan` is the mark of the
// DownloadPlan the user confirmed: when the selection plans otherwise now
// (the share's file list, the queue or the download folder changed, or no
// mark was given), nothing is queued and the answer is the new DownloadPlan
// with `again` set.
struct ConfirmDownload {
    ShareId share{};
    std::vector<std::uint32_t> entries;
    std::uint64_t plan = 0;
    bool operator==(const ConfirmDownload&) const = default;
};
// 28. Move a queue item to the front (just before the first waiting,
// peer-waiting or paused item) or to the end; Queue.
struct QueueMove {
    std::uint64_t id = 0;
    bool to_front = false;
    bool operator==(const QueueMove&) const = default;
};
// 29. Pause one item, or all when absent; Queue.
struct QueuePause {
    std::optional<std::uint64_t> id;
    bool operator==(const QueuePause&) const = default;
};
// 30. Resume one item, or all when absent; Queue.
struct QueueResume {
    std::optional<std::uint64_t> id;
    bool operator==(const QueueResume&) const = default;
};
// 31. Cancel one item and discard its partial files; Queue.
struct QueueCancel {
    std::uint64_t id = 0;
    bool operator==(const QueueCancel&) const = default;
};
// 32. Retry one failed item; Queue.
struct QueueRetry {
    std::uint64_t id = 0;
    bool operator==(const QueueRetry&) const = default;
};
// 33. Drop finished items; Queue.
struct QueueClearFinished {
    bool operator==(const QueueClearFinished&) const = default;
};
// 34. Search the room-mates' shares (limit 0 means 200, at most 1000);
// SearchResults with the same id, again whenever the index changes while
// the search is open.
struct Search {
    std::uint64_t id = 0;
    RoomId room;
    std::string query;
    std::uint32_t limit = 0;
    bool operator==(const Search&) const = default;
};
// 35. Forget the open search; nothing.
struct CancelSearch {
    std::uint64_t id = 0;
    bool operator==(const CancelSearch&) const = default;
};
// 36. The newest transfer-history rows (1 to 5000); TransferLog.
struct LoadTransferLog {
    std::uint32_t limit = 0;
    bool operator==(const LoadTransferLog&) const = default;
};
// 37. Clear the transfer history; TransferLog with no rows.
struct ClearTransferLog {
    bool operator==(const ClearTransferLog&) const = default;
};
// 38. Write the history as CSV; a notice.
struct ExportTransferLog {
    std::filesystem::path path;
    bool operator==(const ExportTransferLog&) const = default;
};
// 39. Change the log level or filter; LogInfo.
struct SetLogLevel {
    std::string spec;
    bool operator==(const SetLogLevel&) const = default;
};
// 40. Write the diagnostics report; a notice.
struct WriteDiagnostics {
    std::filesystem::path path;
    bool operator==(const WriteDiagnostics&) const = default;
};
// 41. Bandwidth limits in bytes per second, 0 = unlimited; Limits.
struct SetLimits {
    std::uint64_t up_bps = 0;
    std::uint64_t down_bps = 0;
    bool operator==(const SetLimits&) const = default;
};
// 42. Set the directory server ("pts1:..."), or forget it when absent;
// DirStatus and notices.
struct SetServer {
    std::optional<std::string> code;
    bool operator==(const SetServer&) const = default;
};
// 43. Publish the room's name in the directory (owner only); notices and
// DirStatus.
struct PublishRoom {
    RoomId room;
    std::string name;
    bool listed = false;
    bool operator==(const PublishRoom&) const = default;
};
// 44. Take the name off the directory; notices and DirStatus.
struct UnpublishRoom {
    RoomId room;
    bool operator==(const UnpublishRoom&) const = default;
};
// 45. Join a room by its directory name: the name alone, or followed by
// "@" and a server code ("pts1:..."); as JoinWithInvite.
struct JoinByName {
    std::string target;
    bool operator==(const JoinByName&) const = default;
};
// 46. Send a private message (Message, or Action for an action line);
// DmLine (own echo) and DmDelivery.
struct SendDm {
    PeerKey peer;
    std::string text;
    ChatKind kind = ChatKind::Message;
    bool operator==(const SendDm&) const = default;
};
// 47. Ignore the peer's private messages; a notice and Blocklist.
struct Block {
    PeerKey peer;
    bool operator==(const Block&) const = default;
};
// 48. Stop ignoring the peer; a notice and Blocklist.
struct Unblock {
    PeerKey peer;
    bool operator==(const Unblock&) const = default;
};
// 49. Save the own relay list (empty = the default relays; takes effect
// at the next start); Relays and a notice.
struct SetRelays {
    std::vector<std::string> urls;
    bool operator==(const SetRelays&) const = default;
};
// 50. Save the relay-only setting (takes effect at the next start);
// RelayOnly and a notice.
struct SetRelayOnly {
    bool on = false;
    bool operator==(const SetRelayOnly&) const = default;
};
// 51. Forget the remembered owner of a directory name; a notice.
struct ForgetName {
    std::string name;
    bool operator==(const ForgetName&) const = default;
};
// 52. List the listed rooms on the directory server; DirRooms.
struct ListRooms {
    std::string prefix;  // may be empty
    bool operator==(const ListRooms&) const = default;
};
// 53. Network and peer-path check; NetCheck.
struct NetCheck {
    bool operator==(const NetCheck&) const = default;
};
// 54. Send the whole state again as a snapshot.
struct Snapshot {
    bool operator==(const Snapshot&) const = default;
};
// 55. Stop the node; Stopped as the very last event. Closing the command
// channel (dropping every sender) has the same effect. With `cancelled` the
// user gave up: the node first closes every peer connection saying so, and
// the peers see PeerCancelled.
struct Shutdown {
    bool cancelled = false;
    bool operator==(const Shutdown&) const = default;
};

}  // namespace cmd

struct Command : pt_base::Tagged<Command> {
    using CreateRoom = cmd::CreateRoom;
    using JoinWithInvite = cmd::JoinWithInvite;
    using CreateInvite = cmd::CreateInvite;
    using LeaveRoom = cmd::LeaveRoom;
    using RemoveMember = cmd::RemoveMember;
    using BanMember = cmd::BanMember;
    using UnbanMember = cmd::UnbanMember;
    using SetAdmin = cmd::SetAdmin;
    using TransferOwner = cmd::TransferOwner;
    using Say = cmd::Say;
    using Action = cmd::Action;
    using SetTopic = cmd::SetTopic;
    using OfferFile = cmd::OfferFile;
    using AcceptOffer = cmd::AcceptOffer;
    using RejectOffer = cmd::RejectOffer;
    using PauseTransfer = cmd::PauseTransfer;
    using CancelTransfer = cmd::CancelTransfer;
    using AnswerJoin = cmd::AnswerJoin;
    using MarkVerified = cmd::MarkVerified;
    using Whois = cmd::Whois;
    using SetNick = cmd::SetNick;
    using SetDownloadDir = cmd::SetDownloadDir;
    using PreviewShare = cmd::PreviewShare;
    using CreateShare = cmd::CreateShare;
    using Unshare = cmd::Unshare;
    using BrowseShare = cmd::BrowseShare;
    using PlanDownload = cmd::PlanDownload;
    using ConfirmDownload = cmd::ConfirmDownload;
    using QueueMove = cmd::QueueMove;
    using QueuePause = cmd::QueuePause;
    using QueueResume = cmd::QueueResume;
    using QueueCancel = cmd::QueueCancel;
    using QueueRetry = cmd::QueueRetry;
    using QueueClearFinished = cmd::QueueClearFinished;
    using Search = cmd::Search;
    using CancelSearch = cmd::CancelSearch;
    using LoadTransferLog = cmd::LoadTransferLog;
    using ClearTransferLog = cmd::ClearTransferLog;
    using ExportTransferLog = cmd::ExportTransferLog;
    using SetLogLevel = cmd::SetLogLevel;
    using WriteDiagnostics = cmd::WriteDiagnostics;
    using SetLimits = cmd::SetLimits;
    using SetServer = cmd::SetServer;
    using PublishRoom = cmd::PublishRoom;
    using UnpublishRoom = cmd::UnpublishRoom;
    using JoinByName = cmd::JoinByName;
    using SendDm = cmd::SendDm;
    using Block = cmd::Block;
    using Unblock = cmd::Unblock;
    using SetRelays = cmd::SetRelays;
    using SetRelayOnly = cmd::SetRelayOnly;
    using ForgetName = cmd::ForgetName;
    using ListRooms = cmd::ListRooms;
    using NetCheck = cmd::NetCheck;
    using Snapshot = cmd::Snapshot;
    using Shutdown = cmd::Shutdown;

    using Value = std::variant<
        CreateRoom, JoinWithInvite, CreateInvite, LeaveRoom, RemoveMember, BanMember, UnbanMember,
        SetAdmin, TransferOwner, Say, Action, SetTopic, OfferFile, AcceptOffer, RejectOffer,
        PauseTransfer, CancelTransfer, AnswerJoin, MarkVerified, Whois, SetNick, SetDownloadDir,
        PreviewShare, CreateShare, Unshare, BrowseShare, PlanDownload, ConfirmDownload, QueueMove,
        QueuePause, QueueResume, QueueCancel, QueueRetry, QueueClearFinished, Search, CancelSearch,
        LoadTransferLog, ClearTransferLog, ExportTransferLog, SetLogLevel, WriteDiagnostics,
        SetLimits, SetServer, PublishRoom, UnpublishRoom, JoinByName, SendDm, Block, Unblock,
        SetRelays, SetRelayOnly, ForgetName, ListRooms, NetCheck, Snapshot, Shutdown>;
    Value value;

    Command() = default;
    template <typename V>
    requires detail::IsAlternative<V, Value>::value Command(V v) : value(std::move(v)) {}

    bool operator==(const Command&) const = default;
};

inline constexpr std::size_t kCommandCount = 56;
static_assert(std::variant_size_v<Command::Value> == kCommandCount);

// The variant's name without the prefix, "CreateRoom" ... "Shutdown".
std::string_view name_of(const Command& c);
// The name of variant number `index` (empty past the end).
std::string_view command_name(std::size_t index);

// ---- Event: what the node tells the interface ----
//
// The alternatives are defined in namespace ev and named through Event
// (Event::Notice), as for Command.
namespace ev {

// 0. A private message from `peer` was accepted (number and time_ms as the
// sender sent them, text cleaned to 4096), or the own message to `peer`
// was queued (echo: outgoing, number a node-wide local id that its
// DmDelivery events carry, time_ms now). nick and tag are always those
// of `peer`, the other side of the conversation.
struct DmLine {
    PeerKey peer;
    std::string nick;
    std::string tag;
    std::string text;
    std::uint64_t number = 0;
    std::uint64_t time_ms = 0;
    bool outgoing = false;
    ChatKind kind = ChatKind::Message;
    bool operator==(const DmLine&) const = default;
};
// 1. The delivery state of an own private message changed.
struct DmDelivery {
    PeerKey peer;
    std::uint64_t number = 0;
    DeliveryState status;
    bool operator==(const DmDelivery&) const = default;
};
// 2. Snapshot; after SetRelays. `relays` is the saved list; `applied` is
// true when the relays in effect since start-up equal what the saved
// setting gives now (false: a restart is needed).
struct Relays {
    std::vector<std::string> relays;
    bool applied = false;
    // While a relay of this node's refuses it (its operator has not listed
    // this node's key): that relay and its words; empty otherwise. Sent
    // again whenever this changes.
    std::string refused_by = {};
    std::string refusal = {};
    bool operator==(const Relays&) const = default;
};
// 3. Snapshot; after SetRelayOnly: the stored setting and whether
// relay-only mode is in effect in this run.
struct RelayOnly {
    bool saved = false;
    bool active = false;
    bool operator==(const RelayOnly&) const = default;
};
// 4. A room owner this node joins through, or the directory server, uses
// a relay of its own; `source` is the owner's nick or the server's short
// tag. At most once per relay address per run.
struct RelaySuggestion {
    std::string url;
    std::string source;
    bool operator==(const RelaySuggestion&) const = default;
};
// 5. Snapshot; after Block and Unblock.
struct Blocklist {
    std::vector<BlockedInfo> blocked;
    bool operator==(const Blocklist&) const = default;
};
// 6. Snapshot; after directory changes. `server` is the short tag of the
// set directory server's key, absent when none is set.
struct DirStatus {
    std::optional<std::string> server;
    std::vector<PublishedInfo> published;
    bool operator==(const DirStatus&) const = default;
};
// 7. Answer to ListRooms; `prefix` as asked; `more` when the server has
// further entries.
struct DirRooms {
    std::string prefix;
    std::vector<DirEntry> rooms;
    bool more = false;
    bool operator==(const DirRooms&) const = default;
};
// 8. The first event of every snapshot: the node's own key, nick, key
// fingerprint and the download folder in effect.
struct Identity {
    PeerKey id;
    std::string nick;
    std::string fingerprint;
    std::filesystem::path download_dir;
    bool operator==(const Identity&) const = default;
};
// 9. A room was created or joined; snapshot, once per room.
struct RoomJoined {
    RoomInfo info;
    bool operator==(const RoomJoined&) const = default;
};
// 10. A room's members, roles, bans, topic or a member's verification changed.
struct RoomUpdated {
    RoomInfo info;
    bool operator==(const RoomUpdated&) const = default;
};
// 11. The room is gone from this node (left, removed or banned).
struct RoomLeft {
    RoomId room;
    bool operator==(const RoomLeft&) const = default;
};
// 12. A room chat line was sent (own echo) or received.
struct Chat {
    RoomId room;
    PeerKey from;
    std::string nick;
    std::string tag;
    std::string text;
    ChatKind kind = ChatKind::Message;
    std::uint64_t time_ms = 0;
    bool operator==(const Chat&) const = default;
};
// 13. A sentence for the user (levels: kNotice* above). A notice about
// one room names it; failures of commands name no room.
struct Notice {
    std::string text;
    std::uint8_t level = kNoticeInfo;
    std::optional<RoomId> room;
    bool operator==(const Notice&) const = default;
};
// 14. Somebody asks to join a room this node owns; answer with
// Command::AnswerJoin carrying the same `request`. `peer` is the
// requester's key.
struct JoinRequest {
    std::uint64_t request = 0;
    RoomId room;
    std::string nick;
    std::string fingerprint;
    PeerKey peer;
    bool operator==(const JoinRequest&) const = default;
};
// 15. A pending join request ended without an answer.
struct JoinRequestClosed {
    std::uint64_t request = 0;
    RoomId room;
    bool operator==(const JoinRequestClosed&) const = default;
};
// 16. Answer to CreateInvite; expires_unix in Unix seconds.
struct InviteReady {
    std::string code;
    RoomId room;
    std::uint64_t expires_unix = 0;
    bool operator==(const InviteReady&) const = default;
};
// 17. A single-file offer appeared or changed; snapshot, once per saved offer.
struct Offer {
    OfferInfo info;
    bool operator==(const Offer&) const = default;
};
// 18. A single-file transfer appeared or changed; snapshot, once per shown
// transfer.
struct Transfer {
    TransferInfo info;
    bool operator==(const Transfer&) const = default;
};
// 19. A peer uses a nick known for another, verified key (possible
// impersonation).
struct KeyChanged {
    PeerKey peer;
    std::string nick;
    bool operator==(const KeyChanged&) const = default;
};
// 20. Answer to Whois: names of the rooms the peer is a member of, whether
// it is a verified contact, and the connection path.
struct PeerDetails {
    PeerKey peer;
    std::string nick;
    std::string fingerprint;
    std::vector<std::string> rooms;
    bool verified = false;
    std::uint8_t path = kPathNone;
    bool operator==(const PeerDetails&) const = default;
};
// 21. Answer to PreviewShare; `path` as given.
struct SharePreview {
    std::filesystem::path path;
    std::vector<std::string> warnings;
    std::uint64_t files = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t hidden_skipped = 0;
    std::uint64_t links_skipped = 0;
    std::uint64_t unreadable = 0;
    // Names no file list may carry (control characters and the like).
    std::uint64_t bad_names = 0;
    bool operator==(const SharePreview&) const = default;
};
// 22. Every 250 ms while a share is prepared: files processed so far of
// the files the scan found; `path` as given to CreateShare.
struct ShareProgress {
    std::filesystem::path path;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const ShareProgress&) const = default;
};
// 23. A share appeared or changed: own shares and room-mates' shares.
struct Share {
    ShareInfo info;
    bool operator==(const Share&) const = default;
};
// 24. A share left the view (unshared, its owner went offline or is no
// longer a room-mate).
struct ShareGone {
    ShareId share{};
    bool operator==(const ShareGone&) const = default;
};
// 25. Snapshot; after SetLimits; 0 = unlimited.
struct Limits {
    std::uint64_t up_bps = 0;
    std::uint64_t down_bps = 0;
    bool operator==(const Limits&) const = default;
};
// 26. Answer to BrowseShare.
struct ManifestRows {
    std::vector<ManifestRow> rows;
    ShareId share{};
    bool operator==(const ManifestRows&) const = default;
};
// 27. Answer to PlanDownload: free bytes on the download drive (absent
// when unknown), the folder the files go to, plan notes, planned files,
// their total size, entries skipped as already downloaded or queued, and
// whether the free space suffices; the plan's mark, which ConfirmDownload
// names to queue this plan and no other (never 0); whether it answers a
// ConfirmDownload whose plan had changed, so that nothing was queued.
struct DownloadPlan {
    std::optional<std::uint64_t> free_space;
    std::filesystem::path destination;
    std::vector<std::string> notes;
    ShareId share{};
    std::uint64_t files = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t skipped = 0;
    bool fits = false;
    std::uint64_t plan = 0;
    bool again = false;
    bool operator==(const DownloadPlan&) const = default;
};
// 28. The whole download queue in queue order; snapshot; after every queue
// command.
struct Queue {
    std::vector<QueueEntry> entries;
    bool operator==(const Queue&) const = default;
};
// 29. One queue item changed (progress, state).
struct QueueItem {
    QueueEntry entry;
    bool operator==(const QueueItem&) const = default;
};
// 30. Answer to Search with the same id, and each re-run of that open
// search. `matched` counts every index entry that matched.
struct SearchResults {
    std::vector<SearchHit> hits;
    std::vector<std::string> notes;
    std::uint64_t id = 0;
    RoomId room;
    std::uint64_t matched = 0;
    SearchCoverage coverage;
    bool operator==(const SearchResults&) const = default;
};
// 31. Answer to LoadTransferLog and ClearTransferLog: newest rows first, at
// most the asked limit; `total` counts all finished transfers.
struct TransferLog {
    std::vector<TransferLogEntry> rows;
    std::uint64_t total = 0;
    bool operator==(const TransferLog&) const = default;
};
// 32. Snapshot; after SetLogLevel: the log folder, the current main log
// file and the filter in effect. Never sent when logging is not active.
struct LogInfo {
    std::filesystem::path dir;
    std::filesystem::path file;
    std::string level;
    bool operator==(const LogInfo&) const = default;
};
// 33. Answer to NetCheck.
struct NetCheck {
    NetCheckReport report;
    bool operator==(const NetCheck&) const = default;
};
// 34. The node has stopped: the last event it ever sends.
struct Stopped {
    bool operator==(const Stopped&) const = default;
};
// 35. A peer closed its connection to this node because its user gave up
// (its node stopped with Shutdown{.cancelled}). May come more than once for
// one close.
struct PeerCancelled {
    PeerKey peer;
    bool operator==(const PeerCancelled&) const = default;
};

}  // namespace ev

struct Event : pt_base::Tagged<Event> {
    using DmLine = ev::DmLine;
    using DmDelivery = ev::DmDelivery;
    using Relays = ev::Relays;
    using RelayOnly = ev::RelayOnly;
    using RelaySuggestion = ev::RelaySuggestion;
    using Blocklist = ev::Blocklist;
    using DirStatus = ev::DirStatus;
    using DirRooms = ev::DirRooms;
    using Identity = ev::Identity;
    using RoomJoined = ev::RoomJoined;
    using RoomUpdated = ev::RoomUpdated;
    using RoomLeft = ev::RoomLeft;
    using Chat = ev::Chat;
    using Notice = ev::Notice;
    using JoinRequest = ev::JoinRequest;
    using JoinRequestClosed = ev::JoinRequestClosed;
    using InviteReady = ev::InviteReady;
    using Offer = ev::Offer;
    using Transfer = ev::Transfer;
    using KeyChanged = ev::KeyChanged;
    using PeerDetails = ev::PeerDetails;
    using SharePreview = ev::SharePreview;
    using ShareProgress = ev::ShareProgress;
    using Share = ev::Share;
    using ShareGone = ev::ShareGone;
    using Limits = ev::Limits;
    using ManifestRows = ev::ManifestRows;
    using DownloadPlan = ev::DownloadPlan;
    using Queue = ev::Queue;
    using QueueItem = ev::QueueItem;
    using SearchResults = ev::SearchResults;
    using TransferLog = ev::TransferLog;
    using LogInfo = ev::LogInfo;
    using NetCheck = ev::NetCheck;
    using Stopped = ev::Stopped;
    using PeerCancelled = ev::PeerCancelled;

    using Value =
        std::variant<DmLine, DmDelivery, Relays, RelayOnly, RelaySuggestion, Blocklist, DirStatus,
                     DirRooms, Identity, RoomJoined, RoomUpdated, RoomLeft, Chat, Notice,
                     JoinRequest, JoinRequestClosed, InviteReady, Offer, Transfer, KeyChanged,
                     PeerDetails, SharePreview, ShareProgress, Share, ShareGone, Limits,
                     ManifestRows, DownloadPlan, Queue, QueueItem, SearchResults, TransferLog,
                     LogInfo, NetCheck, Stopped, PeerCancelled>;
    Value value;

    Event() = default;
    template <typename V>
    requires detail::IsAlternative<V, Value>::value Event(V v) : value(std::move(v)) {}

    bool operator==(const Event&) const = default;
};

inline constexpr std::size_t kEventCount = 36;
static_assert(std::variant_size_v<Event::Value> == kEventCount);

// The variant's name without the prefix, "DmLine" ... "PeerCancelled".
std::string_view name_of(const Event& e);
// The name of variant number `index` (empty past the end).
std::string_view event_name(std::size_t index);

}  // namespace pt_node::api
