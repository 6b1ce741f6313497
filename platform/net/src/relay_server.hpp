// The relay server core: accepts relay clients on the listeners it is given
// (plain HTTP and HTTPS), proves each client's key, asks the admission
// callback, then forwards datagrams between admitted clients by key.
//
// It runs on its own I/O thread. Queues towards a client are bounded and
// drop when full, and each client's incoming datagrams are rate-limited:
// QUIC inside the tunnel must see loss, never a growing buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addr.hpp"
#include "error.hpp"
#include "peer_key.hpp"
#include "relay_tls.hpp"

namespace pt_net {

// What admission answers for one client.
struct RelayVerdict {
    enum Kind {
        admit,
        refuse,      // the client is told `reason` and closed
        restricted,  // admitted for `peers` only; its link reports `reason`
    } kind = admit;
    std::string reason;
    // For restricted: the only keys it may exchange datagrams with; to or
    // from any other, datagrams are dropped and answered "peer gone".
    std::vector<PeerKey> peers;

    RelayVerdict() = default;
    // The plain form: nullopt admits, a text refuses.
    RelayVerdict(std::optional<std::string> refusal)
        : kind(refusal ? refuse : admit), reason(refusal.value_or(std::string())) {}
    static RelayVerdict restrict_to(std::string reason, std::vector<PeerKey> peers) {
        RelayVerdict v;
        v.kind = restricted;
        v.reason = std::move(reason);
        v.peers = std::move(peers);
        return v;
    }
};

struct RelayAdmission {
    // Called once for each client that proved its key, before anything is
    // relayed for it. Runs on the relay's thread; must not block for long.
    std::function<RelayVerdict(const PeerKey&)> connect;
    // Called exactly once for each admitted (or restricted) connection when
    // it ends, saying which of the two it was.
    std::function<void(const PeerKey&, bool restricted)> disconnect;
};

struct RelayStats {
    std::uint64_t active = 0;    // admitted connections now
    std::uint64_t admitted = 0;  // since start
    std::uint64_t refused = 0;   // since start (admission refusals and failed proofs)
    // Frames dropped since start, so that an operator can see abuse: towards
    // a client whose queue was full, over a sender's rate limit, datagrams
    // for a key not connected here, and empty datagrams (never forwarded).
    std::uint64_t dropped_queue_full = 0;
    std::uint64_t dropped_rate_limit = 0;
    std::uint64_t dropped_unknown_peer = 0;
    std::uint64_t dropped_empty = 0;
};

struct RelayServerConfig {
    // Listening TCP sockets (see `listen_tcp`); the server takes ownership.
    std::optional<int> http_fd;
    std::optional<int> https_fd;
    // Required with `https_fd`.
    std::shared_ptr<TlsServerConfig> tls;
    // QUIC address discovery: bound here when set; needs `tls` (the
    // listener proves the relay by its key, which clients learn from the
    // challenge frame over HTTPS).
    std::optional<SocketAddr> quic_bind;
    // The relay's own key (QUIC discovery identity and the challenge frame).
    SecretKey key = SecretKey::generate();
    // Per-client receive limit: bytes per second and burst. Each datagram
    // frame costs its header and key too, so empty ones are no free ride.
    std::uint32_t rate = 2 << 20;
    std::uint32_t burst = 8 << 20;
    // Bytes queued towards one client before datagrams are dropped.
    std::size_t queue_bytes = 1 << 20;
    // Empty callbacks admit everyone.
    RelayAdmission admission;
};

class RelayServer {
  public:
    // Starts the server's thread and its listeners. Fails on bad settings
    // (no listener, HTTPS without TLS, a QUIC address that cannot be bound).
    static pt_base::Result<RelayServer> start(RelayServerConfig config);
    RelayServer() = default;

    std::optional<SocketAddr> http_addr() const;
    std::optional<SocketAddr> https_addr() const;
    std::optional<SocketAddr> quic_addr() const;
    PeerKey key() const;
    RelayStats stats() const;
    // Closes every restricted client for which `lift` answers true, so that
    // it reconnects and admission is asked again: the relay protocol has no
    // frame that widens a live client's restriction. Thread-safe; returns at
    // once. `lift` runs later on the relay's thread; must not block for long.
    void close_restricted(std::function<bool(const PeerKey&)> lift) const;
    // Stops listening, closes every client (each admitted one gets its
    // disconnect call) and joins the thread. Idempotent; waits.
    pt_base::Status shutdown();

    struct State;

  private:
    std::shared_ptr<State> s_;
};

// A listening TCP socket for `RelayServerConfig`; the caller owns the
// descriptor until it hands it over.
pt_base::Result<int> listen_tcp(const SocketAddr& addr);

}  // namespace pt_net
