// The owner's side of directory names: publishing a room under a name,
// taking it off again, and the background refresh that keeps published names
// alive on the server.
//
// Publishing, unpublishing and each refresh run hold Core.dir.lock from
// start to end, network exchanges included; since every directory exchange
// is time-limited (transport.hpp), a stuck server holds it for at most a few
// minutes. The state lock is held only for short copies and updates; every
// update after an exchange looks the room up again and does nothing if it
// has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dir_client/transport.hpp"
#include "watch.hpp"

namespace pt_node::dir_client {

using pt_proto::dir::Knock;

// A published record stays valid this long; a refresh renews it.
inline constexpr std::uint64_t kRecordLifetimeSecs = 2'592'000;
inline constexpr std::size_t kTopicLimit = 120;
inline constexpr std::size_t kNameShown = 40;
inline constexpr auto kOnlineWait = std::chrono::seconds(10);
// The refresh task's timing.
inline constexpr auto kFirstRefresh = std::chrono::seconds(45);
inline constexpr auto kRefreshEvery = std::chrono::hours(6);
inline constexpr auto kAfterWakeUp = std::chrono::seconds(5);

// Why a record cannot be published when the node has no way to be reached:
// "I have neither a relay nor an address to publish, so nobody could reach
// you by this name." followed by what to do: for a configured relay that is
// not usable "Your relay {url}: {its error}." (or, with no error yet, "Your
// relay {url} has not answered yet; /netcheck shows how it stands."), else
// "Set your group's relay with /relay <url> and restart Plumtrove." (in
// relay-only mode ending "... restart Plumtrove (relay-only mode keeps your
// direct addresses to yourself).").
std::string no_way_to_reach(const std::vector<pt_net::RelayStatus>& relays, bool relay_only);

// The address hints a published record carries. With a home relay (and not
// LAN-only): that relay, then up to three direct addresses (none in
// relay-only mode). Otherwise, unless relay-only, the hints an invite
// carries (invite_hints): up to three direct addresses, then the home relay,
// or else the first bound IPv4 socket (0.0.0.0 written as 127.0.0.1).
// LAN-only never fails; otherwise no hint at all fails with no_way_to_reach.
pt_base::Result<std::vector<std::string>> publish_hints(
    const pt_net::OwnAddr& own, const std::vector<pt_net::SocketAddr>& bound,
    const std::vector<pt_net::RelayStatus>& relays, bool offline, bool relay_only);
// publish_hints of the node's endpoint now.
pt_base::Result<std::vector<std::string>> public_hints(Core& core);

// Builds, signs and sends one record of the room (a release when `release`:
// issued == expires and no hints) with dir_call.
Co<pt_base::Result<DirReply>> put_record(std::shared_ptr<Core> core, ServerTicket server,
                                         api::RoomId room, Knock knock, std::string name,
                                         std::uint64_t seq, bool listed, bool release);
// put_record, and when the server answers Stale because it holds an own
// record with a sequence at least as high (a lost seq from an earlier run),
// once more with that record's seq + 1. Returns the reply and the sequence
// number finally used.
Co<pt_base::Result<std::pair<DirReply, std::uint64_t>>> put_record_recover_stale(
    std::shared_ptr<Core> core, ServerTicket server, api::RoomId room, Knock knock,
    std::string name, std::uint64_t seq, bool listed, bool release);

// The text shown for a name that name_key refuses: the bare reason for
// Invalid ("room name must be 3 to 32 characters"), else the display text.
std::string name_problem(const pt_proto::ProtoError& e);

// The larger of now_ms and seq + 1 (held at the largest value).
std::uint64_t next_seq(std::uint64_t now_ms, std::uint64_t seq);

// Command::PublishRoom. Errors: server_ticket's; name_problem's; "only the
// room owner can publish it"; "unknown room"; "this room is already
// published as "{}". Use /unpublish first, then publish it under the new
// name."; public_hints'; dir_call's; the refusal text; kUnexpected.
Co<pt_base::Status> cmd_publish(std::shared_ptr<Core> core, api::RoomId room, std::string name,
                                bool listed);
// Command::UnpublishRoom. Errors: "unknown room", "this room is not
// published". Once the publication is removed locally it does not fail: a
// server that cannot be told gives a level-1 notice.
Co<pt_base::Status> cmd_unpublish(std::shared_ptr<Core> core, api::RoomId room);

// One refresh of every publication on the set server, of the rooms this node
// still owns; true unless a renewal failed. A room whose owner is now
// someone else is skipped (neither success nor failure) and left alone, so
// the former owner's record lapses and its new owner can take the name.
Co<bool> dir_refresh(std::shared_ptr<Core> core);

// The wait after a refresh, given the failures in a row: 6 h after a
// success, then 60 s, 5 min, 30 min and 6 h again from the fourth on.
pt_rt::Duration refresh_wait(std::uint32_t failures);

// The refresh task: 45 s after start (or 5 s after a wake-up through
// Core.dir.notify), then by refresh_wait; ends on shutdown.
Co<void> refresh_task(std::shared_ptr<Core> core, pt_rt::WatchReceiver<bool> shutdown);

}  // namespace pt_node::dir_client
