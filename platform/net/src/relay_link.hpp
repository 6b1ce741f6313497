// The client side of one relay: keeps a connection to the relay up (with
// back-off between attempts), proves the node's key, and carries datagrams
// to and from peers by key. Internal to pt_net.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "addr.hpp"
#include "peer_key.hpp"
#include "relay_tls.hpp"
#include "relay_url.hpp"

namespace pt_net::relay {

// Called on the link's executor, never under the link's own lock.
struct LinkEvents {
    std::function<void(const PeerKey& from, std::span<const std::uint8_t> data)> datagram;
    // Every datagram read so far was handed over; called before the link
    // waits for more bytes, so a receiver can answer a run of datagrams
    // once. Optional.
    std::function<void()> batch_end;
    std::function<void(const PeerKey& key)> peer_gone;
    // The link came up (true) or went down (false, with the reason: a
    // refusal text of the relay, a TLS or connection error). A link the
    // relay admitted with a restriction comes up with its refusal text.
    std::function<void(bool up, const std::string& why)> state;
    std::function<void(const SocketAddr& observed)> observed;
    // The relay's challenge named its key and QUIC discovery port (0: none);
    // `tcp` is the relay's address this link is connected to.
    std::function<void(const PeerKey& relay_key, std::uint16_t quic_port, const SocketAddr& tcp)>
        hello;
};

struct Backoff {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds max{10'000};
};

class Link : public std::enable_shared_from_this<Link> {
  public:
    static std::shared_ptr<Link> start(boost::asio::any_io_executor ex, RelayUrl url, SecretKey key,
                                       RelayClientTls tls, LinkEvents events, Backoff backoff = {});
    ~Link();
    // Queues a datagram for `to`. Thread-safe; false when it was dropped
    // (link down or queue full): QUIC sees a lost packet.
    bool send(const PeerKey& to, std::span<const std::uint8_t> data);
    // Queues `data` cut into datagrams of `seg` bytes (the last may be
    // shorter), all for `to`, in one go. False when they were dropped.
    bool send_segments(const PeerKey& to, std::span<const std::uint8_t> data, std::size_t seg);
    // Ends the link for good. Thread-safe; does not wait.
    void stop();
    bool up() const;
    // The refusal of the relay while it is up but restricted, else the
    // reason it last went down.
    std::string last_error() const;
    // While up: the keys this node may reach through the relay when it was
    // admitted with a restriction; nullopt when it was admitted in full.
    std::optional<std::vector<PeerKey>> restricted_to() const;
    const RelayUrl& url() const { return url_; }

    struct Impl;

  private:
    Link(RelayUrl url) : url_(std::move(url)) {}
    RelayUrl url_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace pt_net::relay
