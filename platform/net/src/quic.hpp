// The one adapter over ngtcp2: every ngtcp2 call lives in quic.cpp, so a move
// to another ngtcp2 version is one contained edit. Internal to pt_net.
//
// Paths are synthetic: the caller names a path by a pair of small numbers
// (its socket and its remote slot) and maps them to real sockets and peers
// itself; ngtcp2 never sees a real address.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"

struct sockaddr;

namespace pt_net::quic {

// Nanoseconds on the steady clock.
using Timestamp = std::uint64_t;
Timestamp now();
constexpr Timestamp never = UINT64_MAX;

struct Cid {
    std::array<std::uint8_t, 20> data{};
    std::uint8_t len = 0;
    std::string key() const { return std::string(reinterpret_cast<const char*>(data.data()), len); }
    static Cid random(std::size_t len);
};

struct PathIds {
    std::uint32_t local = 0;   // socket number
    std::uint32_t remote = 0;  // remote slot number
    bool operator==(const PathIds&) const = default;
};

// What a connection reports while the adapter is inside read, write or
// expiry handling. Handlers must not call read or write functions of the
// same connection.
class Handler {
  public:
    virtual ~Handler() = default;
    virtual void on_handshake_completed() = 0;
    virtual void on_stream_open(std::int64_t id) = 0;
    virtual void on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len,
                                bool fin) = 0;
    virtual void on_stream_reset(std::int64_t id, std::uint64_t code) = 0;
    virtual void on_stop_sending(std::int64_t id, std::uint64_t code) = 0;
    virtual void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) = 0;
    virtual void on_stream_close(std::int64_t id, std::optional<std::uint64_t> code) = 0;
    virtual void on_streams_available() = 0;
    virtual void on_stream_credit(std::int64_t id) = 0;
    virtual void on_new_cid(const Cid& cid) = 0;
    virtual void on_retire_cid(const Cid& cid) = 0;
    virtual void on_stateless_reset() = 0;
    // A path check ended: the dialler's own move (it now runs on `path` when
    // `ok`), or the acceptor checking where the dialler moved.
    virtual void on_path_validation(PathIds path, bool ok) = 0;
};

struct Config {
    std::uint64_t max_streams_bidi = 0;
    std::uint64_t max_streams_uni = 0;
    std::uint64_t stream_window = 0;
    std::uint64_t conn_window = 0;
    std::chrono::milliseconds idle_timeout{};
    std::chrono::milliseconds keep_alive{};
    std::chrono::milliseconds handshake_timeout{};
    std::array<std::uint8_t, 32> reset_secret{};  // for stateless reset tokens
    // The largest packet size the connection may reach, from the route to
    // its first peer (SizeSearch::for_route); 0 when the route is unknown.
    std::size_t largest_packet = 0;
};

// What a read or timer step left the connection in.
enum class State { open, draining, idle_timeout, handshake_timeout, failed };
struct Outcome {
    State state = State::open;
    std::string error;  // for failed
    int liberr = 0;     // for failed: what write_error_close reports
};

// How the connection ended, as the peer or we said it.
struct CloseError {
    bool application = false;
    std::uint64_t code = 0;
    std::string reason;
};

// A packet's connection ids, read without decrypting.
struct PacketIds {
    Cid dcid;
    Cid scid;
    std::uint32_t version = 0;
    bool long_header = false;
};
// The smallest datagram that can hold a QUIC packet: a short header with
// the shortest connection id and packet number, and a tag-sized sample.
// Anything shorter is dropped unread.
inline constexpr std::size_t min_packet_len = 21;
// Nullopt for a datagram shorter than min_packet_len or not a packet.
std::optional<PacketIds> decode_ids(const std::uint8_t* data, std::size_t len,
                                    std::size_t short_dcid_len);
// True for a client Initial a server may start a connection from.
bool is_acceptable_initial(const std::uint8_t* data, std::size_t len);
// A CONNECTION_CLOSE (CONNECTION_REFUSED) answering an Initial we will not
// serve; returns its length or 0.
std::size_t write_refusal(std::uint8_t* buf, std::size_t cap, const PacketIds& ids);

// Address validation with stateless Retry. The token binds the client's
// address (as the engine sees it) and the Initial's connection id, sealed
// under the endpoint's secret; it is good for 10 s.
using RetrySecret = std::array<std::uint8_t, 32>;
struct RemoteAddr {
    const sockaddr* addr = nullptr;
    unsigned len = 0;
};
enum class TokenCheck { none, valid, invalid };
struct RetryToken {
    TokenCheck check = TokenCheck::none;
    Cid odcid;  // for valid: the connection id of the client's first Initial
};
// Reads the Retry token of a client Initial. Tokens of other kinds count as
// none: this endpoint hands out no others.
RetryToken check_retry_token(const std::uint8_t* data, std::size_t len, const RetrySecret& secret,
                             RemoteAddr remote, Timestamp ts);
// A Retry packet answering the Initial `ids`, with a fresh token; returns
// its length or 0.
std::size_t write_retry(std::uint8_t* buf, std::size_t cap, const PacketIds& ids,
                        const RetrySecret& secret, RemoteAddr remote, Timestamp ts);

// The size of the packets on a connection's path, found by sending one full
// packet of the next larger size now and then and seeing its data
// acknowledged with no loss meanwhile; a path that stops carrying them falls
// back to the base size. Values in, values out: no clock or socket here.
class SizeSearch {
  public:
    // Every QUIC path carries this.
    static constexpr std::size_t base = 1200;
    // Tried in turn, each once the one below passed: tunnels and PPPoE,
    // Ethernet (an IPv6 1,500-byte MTU), jumbo frames, then paths like
    // loopback or a relay's stream: 16 KiB, and nearly a whole UDP datagram
    // (at most 65,507 bytes over IPv4) where the route carries one. Each
    // packet is sealed, sent, read and acknowledged on its own: on loopback,
    // 65,000-byte packets against 16 KiB ones carried a stream at 0.8-1.2
    // GB/s instead of 0.65-0.9, with a sixth to a third less CPU per byte.
    static constexpr std::array<std::size_t, 5> sizes = {1406, 1452, 8952, 16384, 65000};
    static constexpr std::size_t top = sizes.back();
    static constexpr Timestamp second = 1'000'000'000;
    // After a size failed, it is tried again this much later.
    static constexpr Timestamp retry_after = 600 * second;
    // After falling back from a black hole, the search starts over then.
    static constexpr Timestamp restart_after = 30 * second;
    // A probe whose data nobody acknowledged by then (its stream reset,
    // say) counts for nothing.
    static constexpr Timestamp probe_life = 3 * second;
    // Probes of one size lost in a row before it counts as failed.
    static constexpr std::size_t max_probes = 3;
    // Timeouts in a row on a size above base that make it a black hole.
    static constexpr std::size_t black_hole_ptos = 2;

    // The largest of base and sizes a route of `mtu` bytes carries in one
    // IP datagram, headers taken off.
    static std::size_t for_route(std::size_t mtu, bool v6);

    // The search never goes above `largest` (rounded down to base or one
    // of sizes).
    explicit SizeSearch(std::size_t largest = top);
    std::size_t largest() const { return largest_; }

    // The size every packet may have now.
    std::size_t size() const { return size_; }
    // The size to probe with at `ts`, or 0.
    std::size_t probe_size(Timestamp ts) const;
    // The connection runs on `path`; a new one starts at base.
    void on_path(PathIds path, Timestamp ts);
    const PathIds& path() const { return path_; }
    bool has_path() const { return has_path_; }

    // A packet of `len` bytes went out, the probe, carrying `stream`'s new
    // data up to offset `end`.
    void probe_sent(std::int64_t stream, std::uint64_t end, std::size_t len, Timestamp ts);
    bool probing() const { return probe_.has_value(); }
    // The stream's data is acknowledged up to `acked_end`: true when that
    // covers the probe's data.
    bool covers_probe(std::int64_t stream, std::uint64_t acked_end) const;
    // The probe's data was acknowledged: it passed unless loss was seen
    // since it left (a congestion event that started after it, as ngtcp2
    // stamps it, `never` for none).
    void probe_answered(Timestamp recovery_start, Timestamp ts);
    // Loss detection started a congestion event at `recovery_start`.
    void on_congestion(Timestamp recovery_start, Timestamp ts);
    // Loss recovery timed out `pto_count` times in a row.
    void on_timeout(std::size_t pto_count, Timestamp ts);
    // The socket refused a datagram of `len` bytes as too big.
    void too_big(std::size_t len, Timestamp ts);
    // Ends a probe nobody answered in time.
    void expire(Timestamp ts);

  private:
    struct Probe {
        std::int64_t stream;
        std::uint64_t end;
        std::size_t len;
        Timestamp sent;
    };
    void failed(Timestamp ts, bool refused = false);

    std::size_t largest_ = top;
    PathIds path_{};
    bool has_path_ = false;
    std::size_t size_ = base;
    std::size_t next_ = 0;    // index into sizes of the next one to try
    std::size_t losses_ = 0;  // probes of sizes[next_] lost in a row
    Timestamp try_at_ = 0;
    std::optional<Probe> probe_;
};

// How long one burst may take at the pacing rate: a millisecond, like the
// kernel's own TCP pacing, so that a bottleneck queue never takes more than
// that from one connection at once and other traffic slips in between.
inline constexpr Timestamp burst_time = 1'000'000;
// The bytes one burst may carry at `rate` bytes a second (0: unknown) with
// packets of `packet` bytes: burst_time's worth, at least two packets, and
// no more than the controller's `quantum` (never below one packet).
std::size_t burst_limit(double rate, std::size_t quantum, std::size_t packet);
// How far the bytes in flight may go past what the path holds (the pacing
// rate times the smallest round trip seen): the controller's own window
// allows twice that, which on a link with a deep queue keeps a round trip's
// worth of our packets standing in it, delaying everyone's traffic.
inline constexpr double inflight_gain = 1.25;
// The most bytes in flight at a pacing rate of `rate` bytes a second over a
// path whose smallest round trip is `min_rtt`, with packets of `packet`
// bytes: inflight_gain times their product, and never below four packets.
// UINT64_MAX (no limit) while either is unknown (0).
std::uint64_t inflight_limit(double rate, Timestamp min_rtt, std::size_t packet);

struct WriteResult {
    std::ptrdiff_t nwrite = 0;     // packet bytes, 0 when nothing to send
    std::ptrdiff_t consumed = -1;  // stream bytes taken, -1 when none
    bool more = false;             // packet not complete: write more stream data into it
    bool stream_blocked = false;   // the stream (or connection) has no flow-control credit
    bool stream_gone = false;      // the stream cannot take data any more
    std::string error;             // fatal when not empty
};

struct IoVec {
    const std::uint8_t* data;
    std::size_t len;
};

class Conn {
  public:
    static pt_base::Result<std::unique_ptr<Conn>> client(const Config& cfg, Handler* h,
                                                         PathIds path, gnutls_session_t tls,
                                                         Cid* scid_out);
    // `retry_odcid`: set when the Initial carried a valid Retry token (the
    // connection id it named), which the handshake must confirm.
    static pt_base::Result<std::unique_ptr<Conn>> server(const Config& cfg, Handler* h,
                                                         PathIds path, gnutls_session_t tls,
                                                         const std::uint8_t* initial,
                                                         std::size_t len, Cid* scid_out,
                                                         const Cid* retry_odcid = nullptr);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    Outcome read(PathIds path, const std::uint8_t* data, std::size_t len, Timestamp ts);
    Outcome handle_expiry(Timestamp ts);
    Timestamp expiry() const;

    // One packet, with data of `stream` (or none when stream is -1) from
    // its offset `offset` on. `out` receives the path the packet goes on.
    // The packet is at most `cap` bytes and the path's packet size.
    WriteResult write(PathIds* out, std::uint8_t* buf, std::size_t cap, std::int64_t stream,
                      std::uint64_t offset, const IoVec* iov, std::size_t iovcnt, bool fin,
                      bool more_streams, Timestamp ts);
    // A packet closing the connection; 0 when none can be written.
    std::size_t write_close(PathIds* out, std::uint8_t* buf, std::size_t cap, bool application,
                            std::uint64_t code, const std::string& reason, Timestamp ts);
    // A packet closing the connection after a failed read.
    std::size_t write_error_close(PathIds* out, std::uint8_t* buf, std::size_t cap, int liberr,
                                  Timestamp ts);
    // The largest packet the next write may make: room to leave for it.
    std::size_t max_udp_payload(Timestamp ts) const;
    // The size the path is known to carry.
    std::size_t packet_size() const;
    // The largest the search may reach, and the packet size ngtcp2 was
    // configured with (its congestion controller counts in it).
    std::size_t largest_packet() const;
    std::size_t configured_packet() const;
    // The socket refused a datagram of `len` bytes as too big for the path.
    void datagram_too_big(std::size_t len, Timestamp ts);
    // The most one burst (a flush, its segmentation-offload batches
    // included) may carry before the pacer spaces the next: burst_limit of
    // the controller's rate and send quantum.
    std::size_t send_burst(std::size_t packet) const;
    // Called after each burst that carried stream data, once the handshake
    // is done: the pacer holds the next one back by the burst's length at
    // the pacing rate. A burst of acknowledgements alone is not paced, so
    // that a receiver never waits on a pacing deadline.
    void start_pacing(Timestamp ts);
    // True while the bytes in flight fill what the path holds, with
    // inflight_gain to spare: new stream data waits for acknowledgements.
    bool inflight_full() const;

    // Moves the connection to `path`; dialler only, once the handshake is
    // confirmed. With `check_first` the path is checked and taken once it
    // answered (on_path_validation tells); otherwise it is taken at once.
    // An error text when the move cannot start (not confirmed yet, no spare
    // connection id, already on that socket); nothing changed then.
    std::string migrate(PathIds path, bool check_first, Timestamp ts);
    // Loss-recovery probes that fired in a row without an answer.
    std::size_t pto_count() const;

    // Empty when the peer's stream limit is reached.
    std::optional<std::int64_t> open_stream(bool bidi);
    void shutdown_read(std::int64_t id, std::uint64_t code);
    void shutdown_write(std::int64_t id, std::uint64_t code);
    void extend_stream_window(std::int64_t id, std::uint64_t n);
    void extend_conn_window(std::uint64_t n);
    void extend_remote_streams(bool bidi, std::uint64_t n);
    bool is_local_stream(std::int64_t id) const;
    static bool is_bidi_stream(std::int64_t id) { return (id & 0x2) == 0; }

    CloseError close_error() const;
    bool handshake_completed() const;
    std::optional<std::chrono::microseconds> smoothed_rtt() const;
    PathIds path() const;
    std::string selected_alpn() const;

    struct Impl;

  private:
    explicit Conn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pt_net::quic
