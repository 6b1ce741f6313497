// The download queue (Core.transfer.queue): its records, the document queue.v2.json
// that keeps it across restarts, and the normalisation of a loaded queue.
//
// The document is one compact JSON object, written byte for byte as
// write_document says; read_document accepts that and the looser forms an
// older or hand-edited file may hold, and refuses everything else as a whole
// (nothing of a damaged document is used). The engine's operations, saving
// and the part-file housekeeping live beside this in the queue module.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "error.hpp"
#include "transfer/queue/index.hpp"

namespace pt_node::transfer::queue {

using ShareId = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;
using KeyBytes = std::array<std::uint8_t, 32>;
using RoomId = api::RoomId;

// An item's state. The interface's QueueState is the same set of states in
// the same order with the same payloads (Done: the saved path; Failed: the
// user-readable message), so the queue keeps it as it is.
using QS = api::QueueState;

// One file to download. The twelve stored fields come first, in the order
// the document writes them; the run-time values after them are never
// written and start empty on loading.
struct QItem {
    std::uint64_t id = 0;     // unique within the queue, taken from next_id
    ShareId share{};          // the share's id as this node records it
    std::uint32_t index = 0;  // entry number in the share's file list
    RoomId room;
    // The sharer's public key as stored; not checked when reading (an
    // invalid key fails the item when it runs).
    KeyBytes from{};
    // The id under which the sharer knows the share; the request names the
    // share by it. A document without it reads as zeros.
    ShareId raw{};
    std::string share_name;
    std::vector<std::string> src_path;  // path inside the share
    std::vector<std::string> dest;      // planned path under the download folder
    std::uint64_t size = 0;
    Hash32 root{};
    QS state;

    // ---- run-time values ----
    std::optional<std::uint64_t> xfer;  // transfer id while a download runs it
    // 1-based place in the sharer's upload line while the request waits there.
    std::optional<std::uint32_t> line_place;
    // WaitingPeer: not tried again before this instant (none: due now).
    // (A pt_rt::Instant: the node clock's steady time.)
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    std::uint64_t done = 0;  // verified bytes, from the running transfer
    std::uint64_t rate = 0;  // bytes per second of the running transfer; 0 otherwise
    // Active with every byte in: the download checks and places the file and
    // no longer counts against the limits of downloads that fetch.
    bool placing = false;
    // Active, waiting because the sharer answered that it is busy.
    bool sender_busy = false;

    bool operator==(const QItem&) const = default;
};

struct Queue {
    std::vector<QItem> items;   // in queue order: waiting items start from the front
    std::uint64_t next_id = 0;  // at least 1 once loaded
    // Lookups over `items` for the engine (transfer/queue/index.hpp). A
    // change of `items` that is not one of the engine's own steps must drop
    // it (index.drop()); a new vector or another length drops it anyway.
    QueueIndex index;

    // The queue as a loaded document is used: Active and WaitingPeer items
    // become Waiting (nothing runs at start), a next_id of 0 becomes 1.
    // Everything else, order included, stays.
    static Queue load(Queue loaded);

    // The index, built for the items as they are now.
    QueueIndex& indexed();

    // The stored fields and run-time values; the index is not compared.
    bool operator==(const Queue& o) const { return items == o.items && next_id == o.next_id; }
};

// The document's name in the data folder.
inline constexpr std::string_view kQueueFile = "queue.v2.json";

// The document's bytes: {"items":[...],"next_id":N}, no white space, each
// item's twelve keys in table order, byte arrays as decimal numbers, the
// five states without payload as bare strings and Done and Failed as
// one-key objects; strings escape only '"', '\' and control characters. A
// Done path that is not valid UTF-8 (a Linux file name may be any bytes) is
// written with U+FFFD in place of each bad sequence, so one odd name never
// stops every later save. Never fails.
std::string write_document(const Queue& queue);

// Reads a document. Besides what write_document writes it accepts white
// space, keys in any order, unknown keys (skipped), a state without payload
// as {"Name":null}, an item as an array of its twelve values and the queue
// as an array of its two. A missing "raw" reads as zeros; any other missing
// key, a key given twice, a wrong byte-array length or value, a negative or
// fractional number, an unknown state, "Done" or "Failed" as a bare string,
// a payload that is not a string, a state object of more than one key,
// anything after the document, two items with one id, or an id not below
// next_id (a next_id of 0 counting as 1) fails the whole read with a
// description of where and what: such a document is moved aside at start
// like any other that does not read. The result is not normalised (see
// Queue::load).
pt_base::Result<Queue> read_document(std::string_view text);

// For the start-up quarantine of damaged documents.
bool parses_as_queue(std::span<const std::uint8_t> bytes);

// Waiting, Active, WaitingPeer or Paused.
inline bool unfinished(const QS& s) {
    return s.unfinished();
}

}  // namespace pt_node::transfer::queue
