// The peer-to-peer QUIC endpoint: nodes dial each other by Ed25519 key over
// direct UDP paths. Asio appears here only as the awaitable type; sockets,
// ngtcp2 and GnuTLS stay inside endpoint.cpp and its helpers.
//
// Every handle (Endpoint, Connection) is cheap to copy and usable from many
// tasks and threads at once; stream halves belong to one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "addr.hpp"
#include "error.hpp"
#include "peer_key.hpp"
#include "relay_tls.hpp"

namespace pt_net {

template <typename T>
using Task = boost::asio::awaitable<T>;

namespace detail {
struct EngineState;
struct ConnState;
struct StreamState;
struct IncomingState;
struct ConnAccess;
struct EndpointAccess;
}  // namespace detail

// QUIC transport settings. Limits are what the peer may use towards us.
struct TransportConfig {
    std::uint64_t max_streams_bidi = 100;
    std::uint64_t max_streams_uni = 100;
    std::uint64_t stream_window = 1 << 20;
    std::uint64_t conn_window = 4 << 20;
    // A connection with no packets for this long is gone.
    std::chrono::milliseconds idle_timeout{30'000};
    // Sends a PING after this much quiet, so that idle but healthy
    // connections (and NAT bindings) stay up; 0 for none.
    std::chrono::milliseconds keep_alive{10'000};
    std::chrono::milliseconds handshake_timeout{15'000};
    // Bytes written on a connection's streams and not yet acknowledged by
    // the peer; writers wait while it is reached. 0: no cap beyond each
    // stream's 1 MiB send buffer.
    std::uint64_t send_window = 0;
};

// The node's settings: 32 two-way and 64 one-way streams from the peer,
// 8 MiB stream and 32 MiB connection windows, no datagrams, 30 s idle
// time-out with keep-alive every 10 s.
TransportConfig node_transport_config();

// How a test peer misbehaves in the handshake; never set outside tests.
enum class TestMisbehave { none, no_certificate, small_order_forgery };

// A new incoming attempt as its first packet shows it, before it is queued.
struct AttemptInfo {
    SocketAddr remote;                  // as Incoming::remote_addr
    bool relayed = false;               // it came through a relay
    std::optional<PeerKey> relay_peer;  // as Incoming::relay_peer
    bool validated = false;             // as Incoming::remote_address_validated
};
// What the endpoint does with such an attempt: queue it for accept();
// answer it at once with a Retry (a validated attempt, which cannot be
// asked again, is refused instead) or a refusal; or leave it unanswered, as
// if its packet were lost (the dialler sends it again after its time-out).
enum class AttemptVerdict { queue, retry, refuse, ignore };

struct EndpointConfig {
    SecretKey secret = SecretKey::generate();
    // Protocol names (ALPN) accepted on incoming connections.
    std::vector<std::string> alpns;
    TransportConfig transport;
    // Addresses to bind; empty means 0.0.0.0 and [::] with ports of the
    // system's choice (IPv6 is skipped where the system has none).
    std::vector<SocketAddr> bind;
    // Relay URLs (see RelayUrl; entries that fail its checks are skipped),
    // at most 4 are used. The endpoint keeps a link to each; the first one
    // up in this order is the home relay that others reach this node by.
    std::vector<std::string> relays;
    // No packet to any direct address and no direct address reported:
    // every connection goes through a relay, so peers never learn this
    // node's IP address.
    bool relay_only = false;
    // Ask the home relay which address our QUIC socket has from outside.
    bool address_discovery = true;
    RelayClientTls relay_tls;
    // Decides on each new attempt before it is queued. An attempt turned
    // away here is answered on the endpoint's own thread and never stands
    // in the queue: under a flood, the few attempts a server serves do not
    // wait behind the many it refuses. Called under the endpoint's lock:
    // it must be quick and must not call the endpoint. None: every attempt
    // is queued.
    std::function<AttemptVerdict(const AttemptInfo&)> screen;
    TestMisbehave misbehave = TestMisbehave::none;
};

// Why a connection ended.
enum class CloseKind {
    application_by_peer,  // the peer closed with an application code
    local,                // we closed it with an application code
    idle_timeout,
    reset,            // stateless reset from the peer
    transport_error,  // handshake failure, protocol violation, refused...
    endpoint_closed,  // our endpoint was closed
};
struct CloseReason {
    CloseKind kind = CloseKind::transport_error;
    std::uint64_t code = 0;
    std::string reason;
    // A sentence for people, e.g. "closed by the peer (code 1: not a member)".
    std::string text() const;
    bool operator==(const CloseReason&) const = default;
};

// Why a stream operation failed.
struct StreamError {
    enum Kind {
        finished_early,   // read_exact: the stream ended before n bytes
        reset,            // the peer reset its sending side with `code`
        stopped,          // the peer stopped our sending side with `code`
        connection_lost,  // the connection closed; see `conn`
        closed,           // this half was already finished or stopped by us
    } kind = connection_lost;
    std::uint64_t code = 0;
    std::optional<CloseReason> conn;
    std::string text() const;
};
template <typename T>
using StreamResult = std::expected<T, StreamError>;

class SendStream {
  public:
    SendStream() = default;
    SendStream(SendStream&&) noexcept;
    SendStream& operator=(SendStream&&) noexcept;
    // Dropping an unfinished half finishes it.
    ~SendStream();

    std::int64_t id() const;
    // Writes some of `data` (at least one byte for non-empty data), waiting
    // while the send buffer is full. Returns the count taken.
    Task<StreamResult<std::size_t>> write(std::span<const std::uint8_t> data);
    Task<StreamResult<void>> write_all(std::span<const std::uint8_t> data);
    // Like write_all, but the stream keeps `data` itself instead of a copy
    // when it fits the send buffer at once; larger data is copied in pieces.
    Task<StreamResult<void>> write_all(std::vector<std::uint8_t>&& data);
    // Ends the stream after the written data. Idempotent; does not wait.
    StreamResult<void> finish();
    // Abandons the stream with an error code.
    void reset(std::uint64_t code);
    // Waits until the peer acknowledged all data and the end (nullopt), or
    // stopped the stream with a code (that code). An error when the
    // connection was lost first. On a two-way stream the end only needs to
    // have been sent, and a stop code may come late or not at all.
    Task<StreamResult<std::optional<std::uint64_t>>> stopped();

  private:
    friend class Connection;
    explicit SendStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::StreamState> s_;
};

class RecvStream {
  public:
    RecvStream() = default;
    RecvStream(RecvStream&&) noexcept;
    RecvStream& operator=(RecvStream&&) noexcept;
    // Dropping a half that was not read to its end stops it with code 0.
    ~RecvStream();

    std::int64_t id() const;
    // Reads up to buf.size() bytes; 0 means the stream finished.
    Task<StreamResult<std::size_t>> read(std::span<std::uint8_t> buf);
    // What read() would give at once, without waiting: bytes already
    // received, the end or an error; nullopt when read() would have to wait.
    // A reader that finds data each time never waits, so the network
    // thread never has to wake it.
    std::optional<StreamResult<std::size_t>> try_read(std::span<std::uint8_t> buf);
    // Exactly buf.size() bytes, or finished_early / reset / connection_lost.
    Task<StreamResult<void>> read_exact(std::span<std::uint8_t> buf);
    // Everything up to the end, at most `limit` bytes (more is an error).
    Task<StreamResult<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
    // Asks the peer to stop sending; unread data is discarded, and a read
    // of this half that waits ends at once (`closed`).
    void stop(std::uint64_t code);

  private:
    friend class Connection;
    explicit RecvStream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::StreamState> s_;
};

// A connection's path. The selected one comes first; a connection that
// started on a relay and moved to a direct path lists that relay after it,
// unselected: traffic goes back there when the direct path stops answering.
struct PathInfo {
    SocketAddr remote;                 // the real remote address of a direct path
    std::optional<std::string> relay;  // set for a relayed path
    bool selected = false;
    std::optional<std::chrono::microseconds> rtt;  // of the selected path
    bool is_direct() const { return !relay.has_value(); }
    bool operator==(const PathInfo&) const = default;
};

class Connection {
  public:
    Connection() = default;

    // On a dial: the dialled key (checked in the handshake). On an accept:
    // the key the dialer proved.
    PeerKey remote_key() const;
    std::string alpn() const;
    // Stable for the connection's life; equal handles share it.
    std::uint64_t id() const;
    bool operator==(const Connection& o) const { return s_ == o.s_; }
    explicit operator bool() const { return s_ != nullptr; }

    // None while open.
    std::optional<CloseReason> close_reason() const;
    // Waits until the connection is closed.
    Task<CloseReason> closed() const;
    // Closes with an application code and reason. Idempotent, never waits.
    void close(std::uint64_t code, std::string_view reason) const;

    // Waits while the peer's stream limit is reached.
    Task<pt_base::Result<std::pair<SendStream, RecvStream>>> open_bi() const;
    Task<pt_base::Result<SendStream>> open_uni() const;
    // The next stream the peer opened (and sent on); an error once closed.
    Task<pt_base::Result<std::pair<SendStream, RecvStream>>> accept_bi() const;
    Task<pt_base::Result<RecvStream>> accept_uni() const;

    std::vector<PathInfo> paths() const;
    // Waits until the paths differ from `known`; returns the new list, or an
    // error once the connection is closed.
    Task<pt_base::Result<std::vector<PathInfo>>> path_change(std::vector<PathInfo> known) const;

  private:
    friend class Endpoint;
    friend class Incoming;
    friend struct detail::ConnAccess;
    explicit Connection(std::shared_ptr<detail::ConnState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::ConnState> s_;
};

// An incoming connection attempt, before its handshake.
class Incoming {
  public:
    Incoming() = default;
    Incoming(Incoming&&) noexcept;
    Incoming& operator=(Incoming&&) noexcept;
    // Dropping an attempt that was neither accepted nor refused refuses it.
    ~Incoming();

    // The sender's address; for an attempt that came through a relay, a
    // synthetic address standing for the relayed peer.
    SocketAddr remote_addr() const;
    // For an attempt that came through a relay: that relay's URL and the
    // key the relay saw prove itself (the handshake proves it again).
    std::optional<std::string> relay_url() const;
    std::optional<PeerKey> relay_peer() const;
    // True when the attempt answered our Retry: its source address is
    // proven to receive what we send it.
    bool remote_address_validated() const;
    // Answers with a stateless Retry (address validation) instead of a
    // handshake; the client comes back as a new, validated attempt. Fails,
    // changing nothing, when the attempt was handled or validated already;
    // fails and drops the attempt when the Retry cannot be written.
    pt_base::Status retry();
    // Runs the handshake. The caller applies its own time limit.
    Task<pt_base::Result<Connection>> accept();
    void refuse();

  private:
    friend class Endpoint;
    explicit Incoming(std::shared_ptr<detail::IncomingState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::IncomingState> s_;
};

// Counts since the endpoint was bound.
struct PathCounters {
    std::uint64_t offers_sent = 0;       // own candidate lists sent to peers
    std::uint64_t offers_received = 0;   // peers' candidate lists taken in
    std::uint64_t probes_sent = 0;       // probes and replies sent
    std::uint64_t probes_refused = 0;    // datagrams shaped like probes without a valid proof
    std::uint64_t moves = 0;             // connections moved from a relay to a direct path
    std::uint64_t fallbacks = 0;         // moved back to the relay
    std::uint64_t relay_bytes_sent = 0;  // QUIC bytes handed to relay links
};

// One relay link of the endpoint as it stands.
struct RelayStatus {
    std::string url;
    bool configured = false;  // from the endpoint's list (else from a hint)
    bool up = false;
    // Up, but the relay admits this node for a few keys only (it is not
    // listed there): usable to reach those, never the home relay.
    bool restricted = false;
    std::string error;  // why it is down, or the refusal a restricted link stands for
    bool operator==(const RelayStatus&) const = default;
};

class Endpoint {
  public:
    // Binds the sockets and starts the endpoint's I/O thread.
    static pt_base::Result<Endpoint> bind(EndpointConfig config);
    Endpoint() = default;
    // False for a default-made handle, which has no sockets to ask about.
    explicit operator bool() const { return s_ != nullptr; }

    PeerKey key() const;
    // Local addresses of the sockets, IPv4 first, in bind order.
    std::vector<SocketAddr> bound_sockets() const;
    // This node's address for others: key, direct addresses, home relay.
    NodeAddr node_addr() const;
    OwnAddr own_addr() const;
    // Waits until the own address differs from `known`.
    Task<OwnAddr> own_addr_change(OwnAddr known) const;
    // The relay links in the order they were made.
    std::vector<RelayStatus> relay_status() const;
    // Waits until reachable (homed on a relay) for at most `limit`. An
    // endpoint with no relay to wait for is online as soon as it is bound.
    Task<bool> wait_online(std::chrono::milliseconds limit) const;

    // Dials `addr.key` and runs the handshake on every usable direct address
    // of `addr` (IPv6 and IPv4 interleaved, 250 ms apart; never in
    // relay-only mode) and, after a head start of the direct ones, through
    // the relays `addr` names (checked like configured ones) and the
    // configured relays, where a relay forwards by key to the peer if it is
    // connected there. The first handshake to complete wins; every other
    // attempt is closed before the peer could take it for a connection.
    // A connection that runs on a relay then looks for a direct path (hole
    // punching) and moves there by itself; see `Connection::paths`.
    // Cancelling the task (or destroying it) removes every trace of it.
    // Fails with "could not connect to {short key}: {why}", where {why} is
    // the last attempt's end, or the refusal of a relay that admitted this
    // node for other keys only (through it the peer looks absent, whether
    // it is there or not).
    Task<pt_base::Result<Connection>> connect(NodeAddr addr, std::string alpn) const;
    // The next incoming attempt; an error once the endpoint is closed.
    Task<pt_base::Result<Incoming>> accept() const;
    // Closes every connection with code 0 and stops the sockets.
    Task<void> close() const;
    // Closes every open connection with an application code and reason, as
    // Connection::close does for one. The sockets stay up, so the close
    // packets still go out (directly or through a relay) and later
    // attempts are still taken.
    void close_connections(std::uint64_t code, std::string_view reason) const;
    bool is_closed() const;
    // Packets this endpoint sent on its UDP sockets; for tests.
    std::uint64_t test_direct_packets_sent() const;
    // What the endpoint did to find direct paths; for tests and benchmarks.
    PathCounters test_path_counters() const;
    // While set, nothing is sent or read on the UDP sockets, as if the
    // network were down; clearing it counts as a change of the local
    // addresses, so relayed connections look for a direct path at once.
    // For tests.
    void test_block_direct(bool blocked) const;
    // Retry packets this endpoint sent; for tests.
    std::uint64_t test_retries_sent() const;
    // connect() calls that have not ended; for tests that move a virtual
    // clock only while no handshake is in flight (0 on an unbound endpoint).
    std::size_t test_dials_in_flight() const;

  private:
    friend struct detail::EndpointAccess;
    std::shared_ptr<detail::EngineState> s_;
};

}  // namespace pt_net
