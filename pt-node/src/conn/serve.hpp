// Serving connections: the inbound acceptor, one task per connection
// (admission, registration, greeting, the leash, the serving loop) and one
// task per incoming stream, which reads its one frame under a per-kind cap
// and a 15 s limit and routes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"

namespace pt_node::conn {
using namespace core;

inline constexpr auto kHandshakeLimit = std::chrono::seconds(15);
inline constexpr auto kStreamReadLimit = std::chrono::seconds(15);
inline constexpr std::size_t kUniStreamsPerConn = 64;
inline constexpr std::size_t kBiStreamsPerConn = 32;

// The largest body read from a one-way stream of this kind; `member` is
// whether the sender was a room-mate (or an owner being joined through)
// when the stream started.
std::uint64_t uni_cap(std::uint16_t kind, bool member);
// The same for the request on a two-way stream; `known` is is_known_peer.
std::uint64_t bi_cap(std::uint16_t kind, bool known);

// The inbound acceptor: takes every incoming attempt while the endpoint
// accepts, refuses it at once when 512 are in handshake or served, and
// otherwise completes its handshake (15 s) and serves it, each in a task of
// its own. Ends when the endpoint stops accepting.
boost::asio::awaitable<void> run_acceptor(std::shared_ptr<Core> core);

// Serves one established connection until it ends. `dialled`: this node
// dialled it (and registered it already). A stranger's connection takes one
// of 64 permits or is closed with 1 "busy".
boost::asio::awaitable<void> serve_conn(std::shared_ptr<Core> core, pt_net::Connection conn,
                                        PeerKey peer, bool dialled);
// serve_conn as a task of its own.
void spawn_serve(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core,
                 pt_net::Connection conn, PeerKey peer, bool dialled);

}  // namespace pt_node::conn
