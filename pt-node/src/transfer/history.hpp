// The transfer history as the node fills it (one start and one end line per
// download or served upload), and the two events that hand logging and
// history information to the interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "api/api.hpp"
#include "obs/translog.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::transfer {

// What a download or an upload hands to the history functions.
struct TransferNote {
    std::string name;      // the path in the share joined with "/", or the offered file's name
    std::uint64_t id = 0;  // transfer or queue item id
    api::PeerKey peer;     // the other side
    std::uint64_t size = 0;
    api::RoomId room;
    std::array<std::uint8_t, 32> root{};  // content hash
    bool download = true;                 // false for an upload
};

// The part both lines share, with "t" = `kind`: run, id, now, direction,
// the peer in hex with its nick (cleaned to 32), the name (cleaned to 255),
// the size, the saved room's name (cleaned to 64; empty for a room this
// node keeps no record of) and the first 8 bytes of the root in hex.
obs::translog::Rec base_rec(core::Core& core, const std::string& kind, const TransferNote& note);

// Appends the start line and logs "transfer started". Never fails.
void tlog_start(core::Core& core, const TransferNote& note);
// Appends the end line (detail cleaned to 300) and logs "transfer ended":
// at info level for "done", "paused" and "cancelled", at warn level for any
// other result. Never fails.
void tlog_end(core::Core& core, const TransferNote& note, std::uint64_t bytes, float secs,
              const std::string& result, const std::string& detail,
              const std::optional<std::string>& saved_path);

// Event::TransferLog with the newest `limit` finished transfers (kept
// between 1 and 5000), newest first, and the count of all of them. Reads
// the history files: call it on a blocking thread.
void emit_transfer_log(core::Core& core, std::uint32_t limit);

}  // namespace pt_node::transfer
