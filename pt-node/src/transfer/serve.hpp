// The sharer's side of file fetches: the handlers of fetch streams for own
// offers (kind 49) and own share files (kind 65), the serving they share
// (admission, outboard, Go), and serve_stream, which sends the requested
// ranges as verified-streaming data through the upload limiter and keeps
// the transfer table and the transfer history up to date.
//
// Failures reach the requester only as the end of the stream or a
// FetchReply; a handler's error is for the dispatcher's debug log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api.hpp"
#include "endpoint.hpp"
#include "error.hpp"
#include "msg.hpp"
#include "ranges.hpp"
#include "transfer/reply.hpp"
#include "transfer/served.hpp"
#include "transfer/upload/sched.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::transfer {

using CorePtr = std::shared_ptr<core::Core>;
using Mtime = std::optional<std::pair<std::uint64_t, std::uint32_t>>;

// A sending stream that makes no progress for this long is cut.
inline constexpr pt_rt::Duration kStallLimit = std::chrono::seconds(30);
// How long the complete data waits for the requester's stop.
inline constexpr pt_rt::Duration kDrainLimit = std::chrono::seconds(30);
// An upload none of whose streams or requests has run for this long has
// ended: the requester stopped asking (paused, cancelled or gave up). Longer
// than any wait of a requester between two segments of a file.
inline constexpr pt_rt::Duration kUploadIdle = std::chrono::seconds(120);
inline constexpr const char* kStoppedAsking =
    "the receiver stopped asking for the rest of the file";

inline constexpr const char* kYielding =
    "yielding the upload slot to someone who is waiting; the receiver will resume";
inline constexpr const char* kStalled = "the receiver stopped reading (stalled); slot reclaimed";
// Encoder's text for data that no longer matches the outboard.
inline constexpr const char* kChangedSinceHashed = "the file changed since it was hashed";

// Handles one kind-49 stream: a fetch of one of this node's own offers.
// `send` is taken over. Errors: the request's decoding error, "offer has no
// path", a failed reply or serving step.
boost::asio::awaitable<pt_base::Status> on_fetch(CorePtr core, api::PeerKey peer,
                                                 pt_net::SendStream& send, pt_net::RecvStream& recv,
                                                 pt_proto::ByteView body);

// Handles one kind-65 stream: a fetch of one file of one of this node's
// own shares. `send` is taken over. The file checks run on the blocking
// pool. Errors: the request's decoding error, a blocking check that could
// not run, a failed reply or serving step.
boost::asio::awaitable<pt_base::Status> on_fetch_file(CorePtr core, api::PeerKey peer,
                                                      pt_net::SendStream& send,
                                                      pt_net::RecvStream& recv,
                                                      pt_proto::ByteView body);

// Handles one kind-67 stream: a fetch of the file list of one of this
// node's own shares, served as a file of its own. `send` is taken over. An
// undecodable request is the error (no reply); refusals are replies.
boost::asio::awaitable<pt_base::Status> on_fetch_manifest(CorePtr core, api::PeerKey peer,
                                                          pt_net::SendStream& send,
                                                          pt_proto::ByteView body);

// What one served file is and what was asked of it.
struct ServeFile {
    ServedKey key{};
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::optional<pt_hash::Hash> expected_root;
    // The file's recorded modification time: the opened file must still
    // carry it (and the size).
    Mtime mtime;
    std::string name;  // shown for the upload (made display-safe here)
    api::RoomId room{};
    std::vector<pt_proto::msg::ByteRange> ranges;
    bool tracked = true;  // a transfer row; false for file lists
};

// Admission and outboard, then serve_stream with Go ahead of the data in
// its first write. Nothing: the stream ended
// with a reply or without one as the exchange asks. An error: a reply could
// not be written, or the outboard could not be computed.
boost::asio::awaitable<pt_base::Status> serve_file(CorePtr core, api::PeerKey peer, SendHalf send,
                                                   ServeFile file);

// Bytes an admission counts: the larger of the file size and the requested
// total (saturating).
std::uint64_t admission_size(std::uint64_t size,
                             const std::vector<pt_proto::msg::ByteRange>& ranges);

// Sends `chunks` of the file after Go and does all bookkeeping: for tracked
// files the upload it belongs to (Xfer.runs: its row, and the history's
// start line when this stream opens it and end line when it ends it),
// progress, stall and preemption checks, the finish or reset(1), the drain
// and Xfer.sent. `lead` (the Go frame) goes out in the data's first write,
// not on its own. Reports nothing to its caller.
boost::asio::awaitable<void> serve_stream(CorePtr core, api::PeerKey peer, SendHalf send,
                                          const ServeFile& file,
                                          std::shared_ptr<const Served> served,
                                          pt_hash::ChunkRanges chunks, upload::Permit permit,
                                          pt_proto::Bytes lead);

// Ends the uploads that have been idle for kUploadIdle at `now` ("interrupted",
// kStoppedAsking); the transfer task calls it. Returns how many it ended.
std::size_t expire_upload_runs(core::Core& core, pt_rt::Instant now);

}  // namespace pt_node::transfer
