/*
 * Converts commands and events to JSON text and back, driven by one compile-time table of fields
 * per struct, so that writing and reading share the same keys. Writing goes from to_json through
 * put, which picks a form by type and recurses through put_fields and put_tagged into an ordered
 * tree that dump_line turns into text. Reading parses the text first, then get walks the tree in
 * the same shape and stops at the first mismatch, reporting the place it had reached. Reading is
 * strict: a required field that is missing, a key that is not in the table or a variant name that
 * is not known refuses the whole text. There is no shared mutable state, so calls do not depend on
 * one another.
 */
#include "api/api_json.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "codec.hpp"
#include "json.hpp"

namespace pt_node::api {

namespace {

namespace json = pt_base::json;
using json::Ordered;
using json::Value;
using json::Where;
using pt_base::Status;

// ---- the field table: one entry per payload field, used both ways ----

template <class R, class T>
struct Field {
    // Points at a string literal made by PT_F, so the view stays valid for the whole program.
    std::string_view key;
    // A pointer to member lets one entry serve both ways: put_fields reads through it and
    // get_fields assigns through it.
    T R::*member;
};
// Deduces R and T from the member pointer, so a table entry need not spell out the member's type.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
    return {key, member};
}
// The key is the member's own name, so the table cannot drift from it.
#define PT_F(R, m) field(#m, &R::m)

// Left without a definition on purpose of the lookup: a type with no entry has no fields member,
// HasTable is then false for it, and put or get stops at its static_assert while compiling.
template <class T>
struct Table;

// Entry order is the key order in the output; reading finds keys by name and accepts them in any
// order. The compiler does not notice a struct member that has no entry: it is left out when
// writing, and its key is refused as unknown when reading. Renaming a member also renames its JSON
// key, which changes the format for whoever reads it.
#define PT_TABLE(R, ...)                                        \
    template <>                                                 \
    struct Table<R> {                                           \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }
// For alternatives that carry no data. They still need an entry, because the payload is written as
// an empty object: a paused queue state becomes {"Paused":{}}.
#define PT_UNIT(R)                                 \
    template <>                                    \
    struct Table<R> {                              \
        static constexpr std::tuple<> fields = {}; \
    }

// Records.
PT_TABLE(PeerInfo, PT_F(PeerInfo, id), PT_F(PeerInfo, nick), PT_F(PeerInfo, tag),
         PT_F(PeerInfo, color), PT_F(PeerInfo, verified), PT_F(PeerInfo, online),
         PT_F(PeerInfo, owner), PT_F(PeerInfo, admin), PT_F(PeerInfo, me), PT_F(PeerInfo, path));
PT_TABLE(BannedInfo, PT_F(BannedInfo, id), PT_F(BannedInfo, nick), PT_F(BannedInfo, tag),
         PT_F(BannedInfo, by_owner));
PT_TABLE(RoomInfo, PT_F(RoomInfo, id), PT_F(RoomInfo, name), PT_F(RoomInfo, topic),
         PT_F(RoomInfo, owner), PT_F(RoomInfo, members), PT_F(RoomInfo, banned));
// Written as an object with id first and nick second, following the order of the entries here.
PT_TABLE(BlockedInfo, PT_F(BlockedInfo, id), PT_F(BlockedInfo, nick));
PT_TABLE(ShareInfo, PT_F(ShareInfo, id), PT_F(ShareInfo, room), PT_F(ShareInfo, from),
         PT_F(ShareInfo, from_nick), PT_F(ShareInfo, name), PT_F(ShareInfo, total_size),
         PT_F(ShareInfo, count), PT_F(ShareInfo, mine), PT_F(ShareInfo, unreadable));
PT_TABLE(OfferInfo, PT_F(OfferInfo, id), PT_F(OfferInfo, room), PT_F(OfferInfo, from),
         PT_F(OfferInfo, from_nick), PT_F(OfferInfo, name), PT_F(OfferInfo, size),
         PT_F(OfferInfo, root), PT_F(OfferInfo, mine), PT_F(OfferInfo, held));
PT_TABLE(ManifestRow, PT_F(ManifestRow, path), PT_F(ManifestRow, size), PT_F(ManifestRow, index),
         PT_F(ManifestRow, have));
PT_TABLE(QueueEntry, PT_F(QueueEntry, id), PT_F(QueueEntry, share), PT_F(QueueEntry, index),
         PT_F(QueueEntry, from), PT_F(QueueEntry, from_nick), PT_F(QueueEntry, share_name),
         PT_F(QueueEntry, path), PT_F(QueueEntry, size), PT_F(QueueEntry, done),
         PT_F(QueueEntry, rate), PT_F(QueueEntry, state), PT_F(QueueEntry, position),
         PT_F(QueueEntry, line_place), PT_F(QueueEntry, path_kind), PT_F(QueueEntry, sender_busy));
PT_TABLE(TransferInfo, PT_F(TransferInfo, id), PT_F(TransferInfo, offer), PT_F(TransferInfo, peer),
         PT_F(TransferInfo, peer_nick), PT_F(TransferInfo, name), PT_F(TransferInfo, size),
         PT_F(TransferInfo, done), PT_F(TransferInfo, rate), PT_F(TransferInfo, state),
         PT_F(TransferInfo, direction), PT_F(TransferInfo, path_kind));
PT_TABLE(TransferLogEntry, PT_F(TransferLogEntry, ts_ms), PT_F(TransferLogEntry, id),
         PT_F(TransferLogEntry, direction), PT_F(TransferLogEntry, peer),
         PT_F(TransferLogEntry, nick), PT_F(TransferLogEntry, name), PT_F(TransferLogEntry, size),
         PT_F(TransferLogEntry, bytes), PT_F(TransferLogEntry, secs),
         PT_F(TransferLogEntry, result), PT_F(TransferLogEntry, detail),
         PT_F(TransferLogEntry, room), PT_F(TransferLogEntry, path),
         PT_F(TransferLogEntry, root16));
PT_TABLE(HitSource, PT_F(HitSource, nick), PT_F(HitSource, share_name), PT_F(HitSource, entries),
         PT_F(HitSource, share), PT_F(HitSource, from), PT_F(HitSource, online),
         PT_F(HitSource, verified));
PT_TABLE(SearchHit, PT_F(SearchHit, name), PT_F(SearchHit, path), PT_F(SearchHit, sources),
         PT_F(SearchHit, hash), PT_F(SearchHit, size), PT_F(SearchHit, score),
         PT_F(SearchHit, folder_files), PT_F(SearchHit, have));
PT_TABLE(SearchCoverage, PT_F(SearchCoverage, files), PT_F(SearchCoverage, searchable_shares),
         PT_F(SearchCoverage, shares), PT_F(SearchCoverage, sharers_online));
PT_TABLE(DirEntry, PT_F(DirEntry, name), PT_F(DirEntry, label), PT_F(DirEntry, owner_fingerprint),
         PT_F(DirEntry, owner));
PT_TABLE(PublishedInfo, PT_F(PublishedInfo, room), PT_F(PublishedInfo, name),
         PT_F(PublishedInfo, listed));
PT_TABLE(NetCheckPeer, PT_F(NetCheckPeer, nick), PT_F(NetCheckPeer, tag), PT_F(NetCheckPeer, peer),
         PT_F(NetCheckPeer, path), PT_F(NetCheckPeer, rtt_ms));
PT_TABLE(NetCheckReport, PT_F(NetCheckReport, relays), PT_F(NetCheckReport, custom_relays),
         PT_F(NetCheckReport, addrs), PT_F(NetCheckReport, peers),
         PT_F(NetCheckReport, direct_addrs), PT_F(NetCheckReport, roommates),
         PT_F(NetCheckReport, roommates_with_hints), PT_F(NetCheckReport, roommates_connected),
         PT_F(NetCheckReport, offline), PT_F(NetCheckReport, relay_only),
         PT_F(NetCheckReport, no_discovery), PT_F(NetCheckReport, refused_by),
         PT_F(NetCheckReport, refusal));

// State alternatives.
PT_UNIT(QueueState::Waiting);
// Each alternative of a tagged type needs a table, even an empty one. The visit in put_tagged and
// the function table in get_tagged_at instantiate the field code for every alternative, so a
// forgotten entry breaks the build rather than failing at run time.
PT_UNIT(QueueState::Active);
PT_UNIT(QueueState::WaitingPeer);
PT_UNIT(QueueState::Paused);
PT_TABLE(QueueState::Done, PT_F(QueueState::Done, path));
PT_TABLE(QueueState::Failed, PT_F(QueueState::Failed, message));
PT_UNIT(QueueState::Cancelled);
PT_UNIT(TransferState::Queued);
PT_UNIT(TransferState::Connecting);
PT_UNIT(TransferState::Active);
PT_UNIT(TransferState::Paused);
// Differs from QueueState::Done, which has only path. A payload with both path and sent is
// accepted here but refused there, since sent would be an unknown field.
PT_TABLE(TransferState::Done, PT_F(TransferState::Done, path), PT_F(TransferState::Done, sent));
PT_TABLE(TransferState::Failed, PT_F(TransferState::Failed, message));
PT_UNIT(TransferState::Cancelled);
PT_UNIT(DeliveryState::Pending);
PT_UNIT(DeliveryState::Delivered);
PT_TABLE(DeliveryState::Failed, PT_F(DeliveryState::Failed, reason));

// Commands.
using C = Command;
// These tables describe only the payload. The outer key that names the command comes from
// command_name, by way of Names<Command>.
PT_TABLE(C::CreateRoom, PT_F(C::CreateRoom, name));
PT_TABLE(C::JoinWithInvite, PT_F(C::JoinWithInvite, code));
PT_TABLE(C::CreateInvite, PT_F(C::CreateInvite, room), PT_F(C::CreateInvite, ttl_secs));
PT_TABLE(C::LeaveRoom, PT_F(C::LeaveRoom, room));
PT_TABLE(C::RemoveMember, PT_F(C::RemoveMember, room), PT_F(C::RemoveMember, peer));
PT_TABLE(C::BanMember, PT_F(C::BanMember, room), PT_F(C::BanMember, peer));
PT_TABLE(C::UnbanMember, PT_F(C::UnbanMember, room), PT_F(C::UnbanMember, peer));
PT_TABLE(C::SetAdmin, PT_F(C::SetAdmin, room), PT_F(C::SetAdmin, peer), PT_F(C::SetAdmin, admin));
PT_TABLE(C::TransferOwner, PT_F(C::TransferOwner, room), PT_F(C::TransferOwner, peer));
PT_TABLE(C::Say, PT_F(C::Say, room), PT_F(C::Say, text));
PT_TABLE(C::Action, PT_F(C::Action, room), PT_F(C::Action, text));
PT_TABLE(C::SetTopic, PT_F(C::SetTopic, room), PT_F(C::SetTopic, text));
PT_TABLE(C::OfferFile, PT_F(C::OfferFile, room), PT_F(C::OfferFile, path));
PT_TABLE(C::AcceptOffer, PT_F(C::AcceptOffer, offer));
PT_TABLE(C::RejectOffer, PT_F(C::RejectOffer, offer));
PT_TABLE(C::PauseTransfer, PT_F(C::PauseTransfer, id));
PT_TABLE(C::CancelTransfer, PT_F(C::CancelTransfer, id));
PT_TABLE(C::AnswerJoin, PT_F(C::AnswerJoin, request), PT_F(C::AnswerJoin, accept));
PT_TABLE(C::MarkVerified, PT_F(C::MarkVerified, peer));
PT_TABLE(C::Whois, PT_F(C::Whois, peer));
PT_TABLE(C::SetNick, PT_F(C::SetNick, nick));
PT_TABLE(C::SetDownloadDir, PT_F(C::SetDownloadDir, path));
PT_TABLE(C::PreviewShare, PT_F(C::PreviewShare, path), PT_F(C::PreviewShare, include_hidden));
PT_TABLE(C::CreateShare, PT_F(C::CreateShare, room), PT_F(C::CreateShare, path),
         PT_F(C::CreateShare, include_hidden));
PT_TABLE(C::Unshare, PT_F(C::Unshare, share));
PT_TABLE(C::BrowseShare, PT_F(C::BrowseShare, share));
PT_TABLE(C::PlanDownload, PT_F(C::PlanDownload, share), PT_F(C::PlanDownload, entries));
PT_TABLE(C::ConfirmDownload, PT_F(C::ConfirmDownload, share), PT_F(C::ConfirmDownload, entries),
         PT_F(C::ConfirmDownload, plan));
PT_TABLE(C::QueueMove, PT_F(C::QueueMove, id), PT_F(C::QueueMove, to_front));
PT_TABLE(C::QueuePause, PT_F(C::QueuePause, id));
PT_TABLE(C::QueueResume, PT_F(C::QueueResume, id));
PT_TABLE(C::QueueCancel, PT_F(C::QueueCancel, id));
PT_TABLE(C::QueueRetry, PT_F(C::QueueRetry, id));
// With no entries, the only payload that reads back is an empty object: one extra member makes the
// size 1 against 0 known fields and is refused.
PT_UNIT(C::QueueClearFinished);
PT_TABLE(C::Search, PT_F(C::Search, id), PT_F(C::Search, room), PT_F(C::Search, query),
         PT_F(C::Search, limit));
PT_TABLE(C::CancelSearch, PT_F(C::CancelSearch, id));
PT_TABLE(C::LoadTransferLog, PT_F(C::LoadTransferLog, limit));
PT_UNIT(C::ClearTransferLog);
PT_TABLE(C::ExportTransferLog, PT_F(C::ExportTransferLog, path));
PT_TABLE(C::SetLogLevel, PT_F(C::SetLogLevel, spec));
PT_TABLE(C::WriteDiagnostics, PT_F(C::WriteDiagnostics, path));
PT_TABLE(C::SetLimits, PT_F(C::SetLimits, up_bps), PT_F(C::SetLimits, down_bps));
PT_TABLE(C::SetServer, PT_F(C::SetServer, code));
PT_TABLE(C::PublishRoom, PT_F(C::PublishRoom, room), PT_F(C::PublishRoom, name),
         PT_F(C::PublishRoom, listed));
PT_TABLE(C::UnpublishRoom, PT_F(C::UnpublishRoom, room));
PT_TABLE(C::JoinByName, PT_F(C::JoinByName, target));
PT_TABLE(C::SendDm, PT_F(C::SendDm, peer), PT_F(C::SendDm, text), PT_F(C::SendDm, kind));
PT_TABLE(C::Block, PT_F(C::Block, peer));
PT_TABLE(C::Unblock, PT_F(C::Unblock, peer));
PT_TABLE(C::SetRelays, PT_F(C::SetRelays, urls));
PT_TABLE(C::SetRelayOnly, PT_F(C::SetRelayOnly, on));
PT_TABLE(C::ForgetName, PT_F(C::ForgetName, name));
PT_TABLE(C::ListRooms, PT_F(C::ListRooms, prefix));
PT_UNIT(C::NetCheck);
PT_UNIT(C::Snapshot);
PT_TABLE(C::Shutdown, PT_F(C::Shutdown, cancelled));

// Events.
using E = Event;
// Events use the same machinery as commands; only the source of the outer name differs, which is
// event_name.
PT_TABLE(E::DmLine, PT_F(E::DmLine, peer), PT_F(E::DmLine, nick), PT_F(E::DmLine, tag),
         PT_F(E::DmLine, text), PT_F(E::DmLine, number), PT_F(E::DmLine, time_ms),
         PT_F(E::DmLine, outgoing), PT_F(E::DmLine, kind));
PT_TABLE(E::DmDelivery, PT_F(E::DmDelivery, peer), PT_F(E::DmDelivery, number),
         PT_F(E::DmDelivery, status));
PT_TABLE(E::Relays, PT_F(E::Relays, relays), PT_F(E::Relays, applied), PT_F(E::Relays, refused_by),
         PT_F(E::Relays, refusal));
PT_TABLE(E::RelayOnly, PT_F(E::RelayOnly, saved), PT_F(E::RelayOnly, active));
PT_TABLE(E::RelaySuggestion, PT_F(E::RelaySuggestion, url), PT_F(E::RelaySuggestion, source));
PT_TABLE(E::Blocklist, PT_F(E::Blocklist, blocked));
PT_TABLE(E::DirStatus, PT_F(E::DirStatus, server), PT_F(E::DirStatus, published));
PT_TABLE(E::DirRooms, PT_F(E::DirRooms, prefix), PT_F(E::DirRooms, rooms), PT_F(E::DirRooms, more));
PT_TABLE(E::Identity, PT_F(E::Identity, id), PT_F(E::Identity, nick),
         PT_F(E::Identity, fingerprint), PT_F(E::Identity, download_dir));
PT_TABLE(E::RoomJoined, PT_F(E::RoomJoined, info));
PT_TABLE(E::RoomUpdated, PT_F(E::RoomUpdated, info));
PT_TABLE(E::RoomLeft, PT_F(E::RoomLeft, room));
PT_TABLE(E::Chat, PT_F(E::Chat, room), PT_F(E::Chat, from), PT_F(E::Chat, nick), PT_F(E::Chat, tag),
         PT_F(E::Chat, text), PT_F(E::Chat, kind), PT_F(E::Chat, time_ms));
PT_TABLE(E::Notice, PT_F(E::Notice, text), PT_F(E::Notice, level), PT_F(E::Notice, room));
PT_TABLE(E::JoinRequest, PT_F(E::JoinRequest, request), PT_F(E::JoinRequest, room),
         PT_F(E::JoinRequest, nick), PT_F(E::JoinRequest, fingerprint), PT_F(E::JoinRequest, peer));
PT_TABLE(E::JoinRequestClosed, PT_F(E::JoinRequestClosed, request),
         PT_F(E::JoinRequestClosed, room));
PT_TABLE(E::InviteReady, PT_F(E::InviteReady, code), PT_F(E::InviteReady, room),
         PT_F(E::InviteReady, expires_unix));
PT_TABLE(E::Offer, PT_F(E::Offer, info));
PT_TABLE(E::Transfer, PT_F(E::Transfer, info));
PT_TABLE(E::KeyChanged, PT_F(E::KeyChanged, peer), PT_F(E::KeyChanged, nick));
PT_TABLE(E::PeerDetails, PT_F(E::PeerDetails, peer), PT_F(E::PeerDetails, nick),
         PT_F(E::PeerDetails, fingerprint), PT_F(E::PeerDetails, rooms),
         PT_F(E::PeerDetails, verified), PT_F(E::PeerDetails, path));
PT_TABLE(E::SharePreview, PT_F(E::SharePreview, path), PT_F(E::SharePreview, warnings),
         PT_F(E::SharePreview, files), PT_F(E::SharePreview, total_bytes),
         PT_F(E::SharePreview, hidden_skipped), PT_F(E::SharePreview, links_skipped),
         PT_F(E::SharePreview, unreadable), PT_F(E::SharePreview, bad_names));
PT_TABLE(E::ShareProgress, PT_F(E::ShareProgress, path), PT_F(E::ShareProgress, done),
         PT_F(E::ShareProgress, total));
PT_TABLE(E::Share, PT_F(E::Share, info));
PT_TABLE(E::ShareGone, PT_F(E::ShareGone, share));
PT_TABLE(E::Limits, PT_F(E::Limits, up_bps), PT_F(E::Limits, down_bps));
PT_TABLE(E::ManifestRows, PT_F(E::ManifestRows, rows), PT_F(E::ManifestRows, share));
PT_TABLE(E::DownloadPlan, PT_F(E::DownloadPlan, free_space), PT_F(E::DownloadPlan, destination),
         PT_F(E::DownloadPlan, notes), PT_F(E::DownloadPlan, share), PT_F(E::DownloadPlan, files),
         PT_F(E::DownloadPlan, total_bytes), PT_F(E::DownloadPlan, skipped),
         PT_F(E::DownloadPlan, fits), PT_F(E::DownloadPlan, plan), PT_F(E::DownloadPlan, again));
PT_TABLE(E::Queue, PT_F(E::Queue, entries));
PT_TABLE(E::QueueItem, PT_F(E::QueueItem, entry));
PT_TABLE(E::SearchResults, PT_F(E::SearchResults, hits), PT_F(E::SearchResults, notes),
         PT_F(E::SearchResults, id), PT_F(E::SearchResults, room), PT_F(E::SearchResults, matched),
         PT_F(E::SearchResults, coverage));
PT_TABLE(E::TransferLog, PT_F(E::TransferLog, rows), PT_F(E::TransferLog, total));
PT_TABLE(E::LogInfo, PT_F(E::LogInfo, dir), PT_F(E::LogInfo, file), PT_F(E::LogInfo, level));
PT_TABLE(E::NetCheck, PT_F(E::NetCheck, report));
// Without payload, yet still written as an object with one member, so a reader can treat all
// events alike.
PT_UNIT(E::Stopped);
PT_TABLE(E::PeerCancelled, PT_F(E::PeerCancelled, peer));

#undef PT_UNIT
#undef PT_TABLE
#undef PT_F

// Variant names of the state types; Command and Event names live in api.cpp.
template <class V>
struct Names;
template <>
struct Names<QueueState> {
    // The position in the list is the index of the alternative in the variant, so the two orders
    // must match. "Paused" stands at 3: writing alternative 3 gives that name, and reading that
    // name builds alternative 3. Adding or moving an alternative means changing this list in the
    // same way.
    static constexpr std::string_view list[] = {"Waiting", "Active", "WaitingPeer", "Paused",
                                                "Done",    "Failed", "Cancelled"};
};
template <>
struct Names<TransferState> {
    // The order is tied to the variant's alternatives as for QueueState, but the positions differ:
    // "Active" is 2 here and 1 there.
    static constexpr std::string_view list[] = {"Queued", "Connecting", "Active",   "Paused",
                                                "Done",   "Failed",     "Cancelled"};
};
template <>
struct Names<DeliveryState> {
    // Indexed by the variant's alternatives: 0, 1 and 2 in this order.
    static constexpr std::string_view list[] = {"Pending", "Delivered", "Failed"};
};
template <>
struct Names<Command> {
    // Offers at() instead of a list; variant_name tells the two kinds of Names apart by that
    // difference.
    static std::string_view at(std::size_t i) { return command_name(i); }
};
template <>
struct Names<Event> {
    static std::string_view at(std::size_t i) { return event_name(i); }
};

// Maps an alternative's index to its JSON name, for both writing and reading. The requires test
// picks the branch at compile time, so a Names type needs either list or at(), not both. An index
// past the end of a list gives an empty view instead of reading beyond the array.
template <class V>
std::string_view variant_name(std::size_t i) {
    if constexpr (requires { Names<V>::list; })
        return i < std::size(Names<V>::list) ? Names<V>::list[i] : std::string_view();
    else
        return Names<V>::at(i);
}

// False for a type without a table, because naming a member of an undefined specialization is a
// substitution failure here and not a hard error.
template <class T>
concept HasTable = requires {
    Table<T>::fields;
};
// Recognizes the wrapper structs by shape: a member called value that has index(), and a nested
// type called Value. A new tagged type of that shape is picked up without registration, but it
// still needs Names and a table per alternative.
template <class T>
concept IsTagged = requires(T t) {
    t.value.index();
    typename T::Value;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsByteArray : std::false_type {};
// Matches only arrays of bytes, which are written as one hex string. A vector of bytes does not
// match and would become a list of numbers.
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

// Indexed by the numeric value of ChatKind, so the order must follow the enumerators, counted from
// 0. Both put and get use it.
constexpr std::string_view kChatKinds[] = {"Message", "Action", "Topic"};

// ---- writing ----

template <class T>
void put(Ordered& out, const T& v);

// Calls put for each member, and put calls back here for nested records, which is why put is
// declared ahead.
template <class T>
void put_fields(Ordered& out, const T& r) {
    // A fresh Ordered is null, and with an empty table nothing would be added to change that.
    // Setting an object first makes a unit payload {} and not null, which get_fields would refuse.
    out = Ordered::object();
    // The comma fold runs the lambda once per table entry, from left to right, which fixes the
    // order of the keys.
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    Ordered child;
                    put(child, r.*(f.member));
                    out.emplace(std::string(f.key), std::move(child));
                }(),
                ...);
        },
        Table<T>::fields);
}

// Writes an object with exactly one member: the variant's name as key and its fields as value.
// get_tagged relies on that single member.
template <class V>
void put_tagged(Ordered& out, const V& v) {
    out = Ordered::object();
    std::visit(
        [&](const auto& alt) {
            Ordered payload;
            put_fields(payload, alt);
            out.emplace(std::string(variant_name<V>(v.value.index())), std::move(payload));
        },
        v.value);
}

template <class T>
void put(Ordered& out, const T& v) {
    // bool has to be tested before the unsigned branch, because it counts as an unsigned integral
    // type in C++ and would otherwise be written as 1 or 0.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        out = v;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        // All unsigned widths are written through one 64-bit type, so even a one-byte member comes
        // out as a number and not as a character.
        out = static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        out = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_same_v<T, float>) {
        // Not-a-number and infinities have no JSON form.
        if (std::isfinite(v))
            out = static_cast<double>(v);
        else
            out = nullptr;
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        // Uses the path's native form, with no change of separators. On systems where file names
        // are plain bytes the result may not be valid UTF-8; dump_line copes with that.
        out = v.string();
    } else if constexpr (std::is_same_v<T, PeerKey> || std::is_same_v<T, RoomId>) {
        out = pt_base::hex_encode(v.bytes);
    } else if constexpr (IsByteArray<T>::value) {
        out = pt_base::hex_encode(v);
    } else if constexpr (std::is_same_v<T, ChatKind>) {
        const auto i = static_cast<std::size_t>(v);
        // A value beyond the list is written as its number in text, so 7 gives "7". get_name knows
        // only the listed names and refuses such text.
        out = i < std::size(kChatKinds) ? std::string(kChatKinds[i]) : std::to_string(i);
    } else if constexpr (std::is_same_v<T, Direction>) {
        out = debug_text(v);
    } else if constexpr (IsOptional<T>::value) {
        // The key is kept and given a null value, so a written object has the same keys whether or
        // not its optionals are set. Reading treats null and an absent key alike.
        if (v)
            put(out, *v);
        else
            out = nullptr;
    } else if constexpr (IsVector<T>::value) {
        // Starting from an array makes an empty vector [] and not null, which the reader would
        // reject.
        out = Ordered::array();
        for (const auto& e : v) {
            Ordered child;
            put(child, e);
            out.push_back(std::move(child));
        }
    } else if constexpr (IsTagged<T>) {
        put_tagged(out, v);
    } else if constexpr (HasTable<T>) {
        put_fields(out, v);
    } else {
        // The condition depends on T, so it fires only when this branch is really chosen. A member
        // of type double or std::int64_t ends up here, as only float and std::int32_t have
        // branches among the floating and signed types.
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

std::string dump_line(const Ordered& v) {
    if (auto s = json::dump_compact(v))
        return std::move(*s);
    // Fallback for when the compact form cannot be made. The replace handler puts U+FFFD in place
    // of bytes that are not valid UTF-8, where the default would throw. The indent of -1 keeps the
    // result on one line.
    return v.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// ---- reading ----

template <class T>
Status get(const Value& v, const Where& w, T& out);

// The views only have to live until the call returns, so temporaries such as the text from
// json::describe may be passed directly.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts)
        out.append(p);
    return out;
}

// Attaches the current place in the document to the message, so nested failures can be traced to
// the field or element that caused them.
Status fail_at(const Where& w, std::string_view what) {
    return std::unexpected(json::error_at(w, what));
}

// Builds messages such as "invalid type: ..., expected an i32", where the middle part describes
// the value that was found.
Status wrong_type(const Value& v, const Where& w, std::string_view expected) {
    return fail_at(w, cat({"invalid type: ", json::describe(v), ", expected ", expected}));
}

template <std::size_t N>
Status get_hex(const Value& v, const Where& w, std::array<std::uint8_t, N>& out) {
    if (!v.is_string())
        return wrong_type(v, w, "a hex string");
    // N goes to the decoder because the copy below writes all the decoded bytes into an array of
    // N; it depends on getting no more than that.
    auto bytes = pt_base::hex_decode(v.get_ref<const Value::string_t&>(), N);
    if (!bytes)
        return fail_at(w, bytes.error().message());
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return {};
}

// Reads an enum by name. The matching position is cast straight to E, so names must list the
// enumerators in order from 0. The comparison is exact, including case, and out is left alone when
// nothing matches.
template <class E, std::size_t N>
Status get_name(const Value& v, const Where& w, const std::string_view (&names)[N], E& out) {
    if (!v.is_string())
        return wrong_type(v, w, "a variant name");
    const auto& s = v.get_ref<const Value::string_t&>();
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == s) {
            out = static_cast<E>(i);
            return {};
        }
    }
    return fail_at(w, cat({"unknown variant `", s, "`"}));
}

// Reads a record strictly, with the table deciding which keys are needed and allowed. After a
// failure out may be partly filled, so callers must drop it, as get_alternative and parse_line do.
template <class T>
Status get_fields(const Value& v, const Where& w, T& out) {
    if (!v.is_object())
        return wrong_type(v, w, "an object");
    // Starts as success, which is the result for a table with no fields, where the fold below runs
    // nothing.
    Status st;
    std::size_t known = 0;
    std::apply(
        [&](const auto&... f) {
            (void)((st = [&]() -> Status {
                       using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                       auto it = v.find(f.key);
                       if (it == v.end()) {
                           if constexpr (IsOptional<M>::value) {
                               (out.*(f.member)).reset();
                               // An absent optional is a success but does not raise known, so it
                               // cannot hide an unknown key in the count below.
                               return {};
                           } else {
                               return fail_at(w, cat({"missing field `", f.key, "`"}));
                           }
                       }
                       ++known;
                       return get(*it, w.member(f.key), out.*(f.member));
                   }()) &&
                   ...);
        },
        Table<T>::fields);
    if (!st)
        return st;
    // Each key that was found raised known once, so equal counts prove that there are no others.
    // With three table entries, one an absent optional, and one stray key, known is 2 and the size
    // is 3. Only then are the names searched, to report which key is the stray one.
    if (known != v.size()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            bool found = false;
            std::apply([&](const auto&... f) { found = ((f.key == it.key()) || ...); },
                       Table<T>::fields);
            if (!found)
                return fail_at(w, cat({"unknown field `", it.key(), "`"}));
        }
    }
    return {};
}

// Builds alternative I of V from its payload.
template <class V, std::size_t I>
Status get_alternative(const Value& payload, const Where& w, V& out) {
    // Reads into a local first, so out keeps its former alternative if the payload is refused.
    std::variant_alternative_t<I, typename V::Value> alt{};
    auto st = get_fields(payload, w, alt);
    if (st)
        out.value.template emplace<I>(std::move(alt));
    return st;
}

template <class V, std::size_t... I>
Status get_tagged_at(std::size_t index, const Value& payload, const Where& w, V& out,
                     std::index_sequence<I...>) {
    using Fn = Status (*)(const Value&, const Where&, V&);
    // Turns a run-time index into a compile-time one: slot i holds the reader for alternative i.
    // There is no bounds check here; get_tagged passes only indexes below the number of
    // alternatives.
    static constexpr Fn table[] = {&get_alternative<V, I>...};
    return table[index](payload, w, out);
}

template <class V>
Status get_tagged(const Value& v, const Where& w, V& out) {
    // An empty object, several members or a bare string such as "Paused" are all refused, even for
    // alternatives without payload.
    if (!v.is_object() || v.size() != 1)
        return wrong_type(v, w, "an object with one member naming the variant");
    const auto& name = v.begin().key();
    constexpr std::size_t n = std::variant_size_v<typename V::Value>;
    // A linear search through the same names that put_tagged writes. The name is also added to the
    // place, so errors inside the payload show which variant was being read.
    for (std::size_t i = 0; i < n; ++i) {
        if (variant_name<V>(i) == name)
            return get_tagged_at(i, v.begin().value(), w.member(variant_name<V>(i)), out,
                                 std::make_index_sequence<n>{});
    }
    return fail_at(w, cat({"unknown variant `", name, "`"}));
}

// The counterpart of put: its branches must accept the form that put writes for the same type, so
// a change to one usually needs a change to the other.
template <class T>
Status get(const Value& v, const Where& w, T& out) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                  std::is_same_v<T, std::filesystem::path> ||
                  (std::is_integral_v<T> && std::is_unsigned_v<T>)) {
        return json::read(v, w, out);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        // Accepts signed and unsigned integers but not a number with a fraction part, so 3.0 is a
        // wrong type here.
        if (!v.is_number_integer())
            return wrong_type(v, w, "an i32");
        const auto x = v.get<std::int64_t>();
        // The unsigned value must be checked on its own, because converting a large one to a
        // signed type wraps: 18446744073709551615 would become -1 and pass the range test that
        // follows.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t{INT32_MAX})
            return fail_at(w, "number out of range for an i32");
        if (x < INT32_MIN || x > INT32_MAX)
            return fail_at(w, "number out of range for an i32");
        out = static_cast<std::int32_t>(x);
        return {};
    } else if constexpr (std::is_same_v<T, float>) {
        if (v.is_null()) {
            // Mirrors put, which writes null for a float that is not finite. An infinity therefore
            // comes back as not-a-number.
            out = std::numeric_limits<float>::quiet_NaN();
            return {};
        }
        if (!v.is_number())
            return wrong_type(v, w, "a number");
        out = static_cast<float>(v.get<double>());
        return {};
    } else if constexpr (std::is_same_v<T, PeerKey> || std::is_same_v<T, RoomId>) {
        return get_hex(v, w, out.bytes);
    } else if constexpr (IsByteArray<T>::value) {
        return get_hex(v, w, out);
    } else if constexpr (std::is_same_v<T, ChatKind>) {
        return get_name(v, w, kChatKinds, out);
    } else if constexpr (std::is_same_v<T, Direction>) {
        // Must match the text that debug_text gives for each Direction, since put writes that
        // text, and follow the order of the enumerators.
        static constexpr std::string_view names[] = {"Upload", "Download"};
        return get_name(v, w, names, out);
    } else if constexpr (IsOptional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        // Reads into a separate value, so a failure leaves the optional as it was and does not set
        // it to something half read.
        auto st = get(v, w, inner);
        if (st)
            out = std::move(inner);
        return st;
    } else if constexpr (IsVector<T>::value) {
        if (!v.is_array())
            return wrong_type(v, w, "a list");
        // Clearing before resizing drops old elements, so each one is filled from a fresh value.
        // If an element fails, the vector keeps its full size with the rest unread, and the caller
        // discards it.
        out.clear();
        out.resize(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto st = get(v[i], w.element(i), out[i]);
            if (!st)
                return st;
        }
        return {};
    } else if constexpr (IsTagged<T>) {
        return get_tagged(v, w, out);
    } else if constexpr (HasTable<T>) {
        return get_fields(v, w, out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

// Reports bad JSON and a bad shape through the same Result. The value is built locally and
// returned only on full success, so no caller sees a partly read command or event.
template <class T>
pt_base::Result<T> parse_line(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc)
        return std::unexpected(std::move(doc.error()));
    T out;
    // The starting place for error messages; each nested member or element extends it on the way
    // down.
    Where root;
    auto st = get(*doc, root, out);
    if (!st)
        return std::unexpected(std::move(st.error()));
    return out;
}

// The result carries no line break at the end; a caller that writes one value per line has to add
// it.
template <class T>
std::string to_line(const T& v) {
    Ordered out;
    put(out, v);
    return dump_line(out);
}

}  // namespace

std::string to_json(const Command& c) {
    return to_line(c);
}

std::string to_json(const Event& e) {
    return to_line(e);
}

// Text that is valid JSON but names an event, or anything else that is not a command, fails with
// an unknown variant error.
pt_base::Result<Command> command_from_json(std::string_view text) {
    return parse_line<Command>(text);
}

pt_base::Result<Event> event_from_json(std::string_view text) {
    return parse_line<Event>(text);
}

// GoogleTest finds PrintTo by argument-dependent lookup and uses it to show values in failed
// assertions, so it has to stay in the namespace of Command.
void PrintTo(const Command& c, std::ostream* os) {
    *os << to_json(c);
}

void PrintTo(const Event& e, std::ostream* os) {
    *os << to_json(e);
}

}  // namespace pt_node::api
