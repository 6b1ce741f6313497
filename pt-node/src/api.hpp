// The contract between the node and every user interface: the values the
// node sends to the interface. For now the rows of the transfer history.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "peer_key.hpp"

namespace pt_node::api {

// The direction of a single-file transfer.
enum class Direction : std::uint8_t { Upload = 0, Download = 1 };

// "Upload" or "Download".
const char* debug_text(Direction d);
inline std::ostream& operator<<(std::ostream& os, Direction d) {
    return os << debug_text(d);
}

// One row of the transfer history as the interface shows it.
struct TransferLogEntry {
    std::uint64_t ts_ms = 0;  // when the record was written, Unix milliseconds
    std::uint64_t id = 0;     // the transfer's id within its run
    Direction direction = Direction::Download;
    pt_proto::PeerKey peer;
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

}  // namespace pt_node::api
