/*
 * Turns typed text into what is sent, or into a refusal sentence; the byte limit applies to the
 * cleaned text, so the size reported can differ from what was typed.
 */
#include "rooms/message_text.hpp"

#include "names.hpp"
#include "props.hpp"

namespace pt_node::rooms {

std::string too_long_text(std::size_t bytes) {
    return "That message is too long (" + std::to_string(bytes) + " bytes; the limit is " +
           std::to_string(kMaxMessageBytes) +
           "). Accented letters, Greek, Chinese and emoji take 2 to 4 bytes each: please shorten "
           "it or split it.";
}

std::expected<std::string, std::string> message_text(std::string_view typed) {
    std::string clean = pt_proto::names::display_safe(typed, pt_proto::names::kNoByteLimit);
    if (pt_text::is_blank(clean))
        return std::string();
    // Exactly 4096 bytes still passes; 4097 is refused.
    if (clean.size() > kMaxMessageBytes)
        return std::unexpected(too_long_text(clean.size()));
    // Within 4096 bytes there are at most 4096 clusters: the cut is a guard.
    return pt_proto::names::display_safe(clean, kMaxMessageClusters);
}

}  // namespace pt_node::rooms
