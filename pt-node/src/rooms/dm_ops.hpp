// Private messages between room-mates: the sending lanes (one per peer, one
// message in flight at a time), the receiving handler with its inbox, and
// the block list.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "endpoint.hpp"
#include "rooms/dm.hpp"

namespace pt_node::rooms::dm {

using core::Core;
using ChatKind = pt_proto::msg::ChatKind;

inline constexpr auto kDmDialLimit = std::chrono::seconds(10);
inline constexpr auto kDmSendLimit = std::chrono::seconds(10);
inline constexpr auto kDmAnswerLimit = std::chrono::seconds(15);
inline constexpr auto kDmOfflineWindow = std::chrono::seconds(15);

// Some held room has both this node and the peer as current members.
bool shares_room_with(Core& core, const PeerKey& peer);
// The peer's key is in the saved block list.
bool is_blocked(Core& core, const PeerKey& peer);

// Queues a message for the peer and shows it as pending (DmLine, then
// DmDelivery Pending). Gives whether the caller must start the peer's lane
// task (lane_task), or the sentence to show as a command error; a refused
// message emits nothing.
std::expected<bool, std::string> enqueue_dm(Core& core, const PeerKey& peer, std::string_view text,
                                            ChatKind kind);
// Serves the peer's lane until it is empty, gone, or the node stops.
boost::asio::awaitable<void> lane_task(std::shared_ptr<Core> core, PeerKey peer);
// Fails every queued message with the closing text (one DmDelivery each, in
// lane order). Lanes, their numbers and running flags stay.
void fail_pending_dms(Core& core);

// Answers one private-message request from the connection's peer with one
// answer frame on `send`. The error is that of writing the answer.
boost::asio::awaitable<pt_base::Status> on_dm(std::shared_ptr<Core> core, PeerKey peer,
                                              pt_net::SendStream& send, const core::Bytes& body);

// Adds the peer to the block list or removes it; saves when the list
// changed, then one notice and the block list.
boost::asio::awaitable<void> cmd_block(std::shared_ptr<Core> core, PeerKey peer, bool block);
// Event::Blocklist with the valid keys of the list, in order.
void emit_blocklist(Core& core);

}  // namespace pt_node::rooms::dm
