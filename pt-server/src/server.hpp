// The directory server's shared state and its handling of one request: the
// server-wide token buckets, the refusal-log window, the answer to each
// DirRequest, and the request and reply frames of one stream.
//
// Everything here is synchronous and free of the network: the connection
// code reads the request frame (check_request_header, then the body, then
// decode_request_frame), calls Shared::answer_frame and writes what it gives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dir.hpp"
#include "error.hpp"
#include "files.hpp"
#include "notify.hpp"
#include "store.hpp"
#include "wire.hpp"

namespace pt_server::relay {
class RelayPolicy;
struct RelayOptions;
}  // namespace pt_server::relay

namespace pt_rt {
class Clock;
}

namespace pt_server::server {

using Instant = std::chrono::steady_clock::time_point;
using pt_proto::dir::DirError;
using pt_proto::dir::DirReply;
using pt_proto::dir::DirRequest;

// Request frames: the length field counts kind, reserved field and body.
inline constexpr std::uint32_t kMaxRequestBody = 16384;
inline constexpr std::uint32_t kMaxRequestLen = kMaxRequestBody + 4;
inline constexpr std::size_t kMaxReplyBody = 65536;
inline constexpr std::uint32_t kRefusalLinesPerWindow = 10;
inline constexpr std::chrono::seconds kRefusalWindow{10};
inline constexpr std::chrono::seconds kReadRequestLimit{10};
inline constexpr std::chrono::seconds kWriteReplyLimit{10};
inline constexpr std::chrono::seconds kFinishWait{3};

// The wall clock in whole Unix seconds, 0 before 1970.
std::uint64_t now_unix();

// A server-wide rate limiter that starts full and refills on every use.
struct TokenBucket {
    double tokens = 0;
    double rate = 0;   // tokens per second
    double burst = 0;  // most tokens held
    Instant last{};

    static TokenBucket full(double rate, double burst, Instant now) {
        return {burst, rate, burst, now};
    }
    // Refills for the time since `last` (none when `now` is not later), then
    // takes one token if there is one.
    bool try_take(Instant now);
};

// Bounds the "record refused" audit lines to 10 per 10 s window.
struct RefusalWindow {
    Instant start{};
    std::uint32_t logged = 0;
    std::uint32_t suppressed = 0;

    struct Decision {
        bool write = false;        // write this refusal's line
        std::uint32_t report = 0;  // when not 0, first write the summary line
    };
    Decision note(Instant now);
};

struct ServerConfig {
    // Present when the relay runs; shared so the config stays copyable.
    std::shared_ptr<relay::RelayOptions> relay;
    std::filesystem::path data_dir;
    std::uint64_t max_records = 50'000;
    std::uint64_t max_names_per_owner = 5;
    std::uint64_t max_connections = 1000;
    std::uint64_t max_conns_per_source = 32;
    double publish_rate = 20.0;
    double publish_burst = 100.0;
    double request_rate = 2000.0;
    double request_burst = 4000.0;
    std::optional<std::uint16_t> port;
    bool offline = false;
    bool no_discovery = false;
    // The directory connections' limits: the handshake, a connection's whole
    // life after it, how long after it a connection may wait before it opens
    // its first stream, and the streams (requests) it may open.
    std::chrono::seconds handshake_limit{10};
    std::chrono::seconds conn_lifetime{20};
    std::chrono::seconds silent_limit{5};
    std::uint64_t streams_per_conn = 8;
    // The clock of every time limit and of the rate limiters; the process's
    // steady clock when null. Tests pass a ManualClock.
    pt_rt::Clock* clock = nullptr;
};

// The two clocks of request handling; tests drive both by hand.
struct Clocks {
    std::function<Instant()> mono = [] { return std::chrono::steady_clock::now(); };
    std::function<std::uint64_t()> wall = [] { return now_unix(); };
};

// What every server task shares. Each lock guards only in-memory work and
// is never held across a wait. The one nesting: the store lock may be held
// while the refusal-window lock is taken, never the reverse.
class Shared {
  public:
    // Both buckets start full and the refusal window starts at `clocks.mono()`.
    Shared(const ServerConfig& cfg, store::DirStore store, std::optional<std::string> relay_url,
           std::shared_ptr<relay::RelayPolicy> relay_policy, Clocks clocks = Clocks());

    // Takes a token of the request bucket.
    bool take_req_token();
    // The reply to one decoded request at `now` (Unix seconds). Never fails:
    // every refusal is a reply.
    DirReply handle(const DirRequest& req, std::uint64_t now);
    // Writes or counts one "record refused" audit line.
    void log_refused(DirError code);

    // Steps after the request frame was read: the request bucket, decoding,
    // handle(), and the encoded reply frame (kind 257). Fails only when not
    // even the Busy refusal can be encoded.
    pt_base::Result<pt_proto::Bytes> answer_frame(const pt_proto::WireFrame& frame);

    // Wakes the housekeeping task after every stored change.
    pt_rt::Notify changed;
    // Orders the snapshot writes of housekeeping and shutdown.
    SnapshotWriter snapshots;
    // An extra observer of stored changes (tests count them).
    void set_on_changed(std::function<void()> f) { on_changed_ = std::move(f); }

    // The store with its lock; hold the lock only for in-memory work.
    std::mutex& store_mutex() { return store_mu_; }
    store::DirStore& store() { return store_; }

    const std::optional<std::string>& relay_url() const { return relay_url_; }
    const std::shared_ptr<relay::RelayPolicy>& relay_policy() const { return relay_policy_; }
    std::atomic<std::uint64_t> connections{0};

  private:
    DirReply publish(const pt_proto::dir::Signed& record, std::uint64_t now);

    Clocks clocks_;
    std::optional<std::string> relay_url_;
    std::shared_ptr<relay::RelayPolicy> relay_policy_;
    std::mutex store_mu_;
    store::DirStore store_;
    std::function<void()> on_changed_;
    std::mutex request_mu_;
    TokenBucket request_bucket_;
    std::mutex publish_mu_;
    TokenBucket publish_bucket_;
    std::mutex refusal_mu_;
    RefusalWindow refusal_log_;
};

// The length field of a request frame (its first 4 bytes, big-endian), or
// "request frame size out of bounds" outside 4..16388.
pt_base::Result<std::uint32_t> check_request_header(std::span<const std::uint8_t, 4> header);
// Decodes the whole request frame (length field included): the decoder's
// error text, or "malformed frame" when it does not take exactly the buffer.
pt_base::Result<pt_proto::WireFrame> decode_request_frame(pt_proto::ByteView buf);

}  // namespace pt_server::server
