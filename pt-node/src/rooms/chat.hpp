// Room chat and topics: sending a line to every member over one-way
// streams, and showing the lines that arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "msg.hpp"
#include "names.hpp"

namespace pt_node::rooms {

inline constexpr std::size_t kMaxNoticeNickClusters = pt_proto::names::kNickClusters;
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
boost::asio::awaitable<pt_base::Status> say(std::shared_ptr<core::Core> core, core::RoomId room,
                                            pt_proto::msg::ChatKind kind, std::string text);

// How far ahead of the clock it uses the chat counter reserves its saved
// mark: state.json is written for a line only when the counter passes the
// mark, about once per this much chatting.
inline constexpr std::uint64_t kChatMarkAhead = 300'000;

// The chat duplicate window: a line is dropped when its clock was seen
// already, or lies this far below the highest clock seen from its sender in
// its room; at most this many clocks are remembered per (room, sender).
inline constexpr std::uint64_t kChatWindowMs = 120'000;
inline constexpr std::size_t kMaxSeenClocks = 4096;

// The chat duplicate window for one (room, sender): true when the line with
// this clock is new and recent enough; it is then remembered.
bool admit_chat_clock(core::Core& core, const core::RoomId& room, const core::PeerKey& sender,
                      std::uint64_t clock);

// A chat line from `sender` that passed the frame checks (signature, signer,
// membership, duplicate window): applies a topic (the signer must be able
// to moderate, else "only the room owner or an admin can change the topic")
// and shows the line.
pt_base::Status on_event(core::Core& core, const core::PeerKey& sender,
                         const pt_proto::msg::ChatBody& line);

}  // namespace pt_node::rooms
