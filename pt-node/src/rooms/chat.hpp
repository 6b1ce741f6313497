// Room chat and topics: sending a line to every member over one-way
// streams, and showing the lines that arrive.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "msg.hpp"

namespace pt_node::rooms {
using namespace core;
using namespace conn;

inline constexpr std::size_t kMaxTopicClusters = 200;
inline constexpr std::size_t kMaxNoticeNickClusters = 24;
inline constexpr auto kChatQuietAfterFailedDial = std::chrono::seconds(60);
inline constexpr std::size_t kChatOfflinePermits = 6;

// Sends a line of `kind` (a topic change for ChatKind::Topic) to the room:
// shows it at once and returns before any delivery, which runs in a task of
// its own and ends with one "Not delivered to {} (probably offline)." notice
// for the members it missed, those it did not try because a dial to them
// failed within kChatQuietAfterFailedDial included. Errors: the too-long sentence, "you are not in
// that room", "unknown room", "only the room owner or an admin can change
// the topic", and signing or encoding errors. Text that cleans to nothing
// sends nothing and succeeds.
boost::asio::awaitable<pt_base::Status> say(std::shared_ptr<Core> core, RoomId room,
                                            pt_proto::msg::ChatKind kind, std::string text);

// A chat line from `sender` that passed the frame checks (signature, signer,
// membership, duplicate window): applies a topic (the signer must be able
// to moderate, else "only the room owner or an admin can change the topic")
// and shows the line.
pt_base::Status on_event(Core& core, const PeerKey& sender, const pt_proto::msg::ChatBody& line);

}  // namespace pt_node::rooms
