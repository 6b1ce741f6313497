/*
 * Turns commands and events into their names for display, using the variant's index as the row
 * number in a constant table. Each table therefore has to follow the alternatives' order in the
 * header, and an alternative added there needs its name here at the same place. Lookups by value
 * go through the lookups by number, which hold the range check.
 */
#include "api/api.hpp"

namespace pt_node::api {

namespace {

// In declaration order; the tests check the count and that each name parses
// back to its own variant through the JSON form.
constexpr std::string_view kCommandNames[] = {
    "CreateRoom",
    "JoinWithInvite",
    "CreateInvite",
    "LeaveRoom",
    "RemoveMember",
    "BanMember",
    "UnbanMember",
    "SetAdmin",
    "TransferOwner",
    "Say",
    "Action",
    "SetTopic",
    "OfferFile",
    "AcceptOffer",
    "RejectOffer",
    "PauseTransfer",
    "CancelTransfer",
    "AnswerJoin",
    "MarkVerified",
    "Whois",
    "SetNick",
    "SetDownloadDir",
    "PreviewShare",
    "CreateShare",
    "Unshare",
    "BrowseShare",
    "PlanDownload",
    "ConfirmDownload",
    "QueueMove",
    "QueuePause",
    "QueueResume",
    "QueueCancel",
    "QueueRetry",
    "QueueClearFinished",
    "Search",
    "CancelSearch",
    "LoadTransferLog",
    "ClearTransferLog",
    "ExportTransferLog",
    "SetLogLevel",
    "WriteDiagnostics",
    "SetLimits",
    "SetServer",
    "PublishRoom",
    "UnpublishRoom",
    "JoinByName",
    "SendDm",
    "Block",
    "Unblock",
    "SetRelays",
    "SetRelayOnly",
    "ForgetName",
    "ListRooms",
    "NetCheck",
    "Snapshot",
    "Shutdown",
};
// Compares lengths only: a forgotten name stops the build, but two swapped names still compile and
// mislabel both commands.
static_assert(std::size(kCommandNames) == kCommandCount);

// Row 0 is "DmLine" and row 35 "PeerCancelled", as in Event::Value.
constexpr std::string_view kEventNames[] = {
    "DmLine",
    "DmDelivery",
    "Relays",
    "RelayOnly",
    "RelaySuggestion",
    "Blocklist",
    "DirStatus",
    "DirRooms",
    "Identity",
    "RoomJoined",
    "RoomUpdated",
    "RoomLeft",
    "Chat",
    "Notice",
    "JoinRequest",
    "JoinRequestClosed",
    "InviteReady",
    "Offer",
    "Transfer",
    "KeyChanged",
    "PeerDetails",
    "SharePreview",
    "ShareProgress",
    "Share",
    "ShareGone",
    "Limits",
    "ManifestRows",
    "DownloadPlan",
    "Queue",
    "QueueItem",
    "SearchResults",
    "TransferLog",
    "LogInfo",
    "NetCheck",
    "Stopped",
    "PeerCancelled",
};
static_assert(std::size(kEventNames) == kEventCount);

}  // namespace

// Any value other than Upload reads as "Download".
const char* debug_text(Direction d) {
    return d == Direction::Upload ? "Upload" : "Download";
}

// Index 55 gives "Shutdown"; 56 gives an empty view instead of a read past the table.
std::string_view command_name(std::size_t index) {
    return index < kCommandCount ? kCommandNames[index] : std::string_view();
}

std::string_view event_name(std::size_t index) {
    return index < kEventCount ? kEventNames[index] : std::string_view();
}

std::string_view name_of(const Command& c) {
    return command_name(c.index());
}

// A default-built Event holds its first alternative, so its name is "DmLine", not empty.
std::string_view name_of(const Event& e) {
    return event_name(e.index());
}

}  // namespace pt_node::api
