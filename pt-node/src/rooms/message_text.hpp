// The text of a room chat line or a private message as this node sends it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "msg.hpp"

namespace pt_node::rooms {

inline constexpr std::size_t kMaxMessageBytes = pt_proto::msg::kMaxChatTextBytes;
// Every cluster holds at least one byte, so a text within the byte limit is
// within this one too.
inline constexpr std::size_t kMaxMessageClusters = kMaxMessageBytes;

// The typed text cleaned for display and cut to 4096 grapheme clusters. The
// error is the too-long sentence: the cleaned text is measured before any
// cut, so a long text is refused with its whole length rather than sent
// shortened. An empty result means there is nothing to send.
std::expected<std::string, std::string> message_text(std::string_view typed);

// "That message is too long ({bytes} bytes; the limit is 4096)…".
std::string too_long_text(std::size_t bytes);

}  // namespace pt_node::rooms
