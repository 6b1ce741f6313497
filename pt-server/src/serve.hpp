// The server's asynchronous tasks that need no network of their own: the
// handling of one request stream (over any two-way stream) and the
// housekeeping task that purges, reports and saves the records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "conn_table.hpp"
#include "server.hpp"
#include "time.hpp"
#include "watch.hpp"

namespace pt_server::server {

// One accepted two-way stream as request handling sees it. Errors are the
// stream's own texts.
class RequestStream {
  public:
    virtual ~RequestStream() = default;
    // Exactly out.size() bytes, or why the stream ended or failed first.
    virtual boost::asio::awaitable<std::expected<void, std::string>> read_exact(
        std::span<std::uint8_t> out) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> write_all(
        pt_proto::ByteView bytes) = 0;
    // No more data from this side; fails when the stream is closed already.
    virtual std::expected<void, std::string> finish() = 0;
    // Ends when the peer has acknowledged the finished stream or stopped it.
    virtual boost::asio::awaitable<void> stopped() = 0;
};

// Reads one request frame within 10 s: "timed out waiting for the
// request", "read header: {}", "request frame size out of bounds", "read
// body: {}", the decoder's text or "malformed frame".
boost::asio::awaitable<pt_base::Result<pt_proto::WireFrame>> read_req(
    RequestStream& stream, pt_rt::Clock& clock = pt_rt::steady_clock());

// Serves the one request of a stream. Refusals are replies; an error means
// the connection should be closed with code 3 "bad request". `slot`, when
// given, is told when the request was read and when the reply was sent.
boost::asio::awaitable<pt_base::Status> handle_stream(Shared& shared, RequestStream& stream,
                                                      pt_rt::Clock& clock = pt_rt::steady_clock(),
                                                      ConnTable::Slot* slot = nullptr);

// A copy of the records for a snapshot, in the order the copies were taken.
struct TakenSnapshot {
    std::vector<pt_proto::dir::Signed> records;
    std::uint64_t generation = 0;
};

// The instants of housekeeping's last purge, last statistics line and last
// return of freed memory.
struct HousekeepingState {
    Instant last_purge;
    Instant last_stats;
    Instant last_trim{};
};
inline constexpr std::chrono::seconds kHousekeepingIdle{15};
inline constexpr std::chrono::seconds kHousekeepingSettle{2};
inline constexpr std::chrono::seconds kPurgeEvery{60};
inline constexpr std::chrono::seconds kStatsEvery{60};

// One pass under the store lock: the purge and the "alive" line when due,
// and a copy of the records when the store is dirty (clearing `dirty`).
std::optional<TakenSnapshot> housekeeping_pass(Shared& shared, HousekeepingState& state,
                                               Instant now, std::uint64_t now_unix);

// Whether freed memory is to be given back at `now` (kTrimEvery after the
// last time); if so, notes `now` as the last time.
bool trim_due(HousekeepingState& state, Instant now);

// Which snapshot a write is, for its failure line.
enum class SnapshotUse { periodic, final };

// Writes a taken copy to data_dir/records.bin on the blocking pool; on
// failure logs "snapshot failed: {}" (for the final one "final snapshot
// failed: {}", or "final snapshot task failed: {}" when the job itself
// failed) and marks the store dirty again.
boost::asio::awaitable<pt_base::Status> write_taken(Shared& shared,
                                                    const std::filesystem::path& data_dir,
                                                    TakenSnapshot taken,
                                                    SnapshotUse use = SnapshotUse::periodic);

// The copy taken at shutdown, dirty or not.
TakenSnapshot take_final_snapshot(Shared& shared);

// Runs until the closing watch changes or its sender is gone: a pass every
// 15 s, or 2 s after a change was notified; after a pass, freed memory goes
// back to the system when trim_due says so.
boost::asio::awaitable<void> housekeeping(std::filesystem::path data_dir,
                                          std::shared_ptr<Shared> shared,
                                          pt_rt::WatchReceiver<bool> closing,
                                          pt_rt::Clock& clock = pt_rt::steady_clock());

}  // namespace pt_server::server
