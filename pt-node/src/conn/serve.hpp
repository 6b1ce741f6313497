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
#include "msg.hpp"

namespace pt_node::conn {

inline constexpr auto kHandshakeLimit = std::chrono::seconds(15);
inline constexpr auto kStreamReadLimit = std::chrono::seconds(15);
inline constexpr std::size_t kUniStreamsPerConn = 64;
inline constexpr std::size_t kBiStreamsPerConn = 32;

// The bytes of an unsigned LEB128 number, as the compact encoding writes it.
constexpr std::size_t varint_bytes(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7)
        ++n;
    return n;
}
inline constexpr std::size_t kWidestVarint = varint_bytes(UINT64_MAX);

// The longest chat frame body: a signed record (kind, signer, body, 64-byte
// signature) around a chat line (room, clock, sent, kind, text) whose text is
// at the longest allowed and whose numbers are at their widest.
inline constexpr std::size_t kMaxChatRecordBytes =
    16 + 2 * kWidestVarint + varint_bytes(pt_proto::msg::kMaxChatKind) +
    varint_bytes(pt_proto::msg::kMaxChatTextBytes) + pt_proto::msg::kMaxChatTextBytes;
inline constexpr std::size_t kMaxChatFrameBytes = varint_bytes(UINT16_MAX) + 32 +
                                                  varint_bytes(kMaxChatRecordBytes) +
                                                  kMaxChatRecordBytes + varint_bytes(64) + 64;
// The longest private-message request body (version, recipient, number,
// sent, kind, text).
inline constexpr std::size_t kMaxDmFrameBytes =
    1 + 32 + 2 * kWidestVarint + varint_bytes(pt_proto::msg::kMaxChatKind) +
    varint_bytes(pt_proto::msg::kMaxDmTextBytes) + pt_proto::msg::kMaxDmTextBytes;

// The caps of the chat (and offer) one-way stream and of the private-message
// request, as their route rows carry them (conn::Routes).
inline constexpr std::uint64_t kChatStreamCap = 16'384;
inline constexpr std::uint64_t kDmStreamCap = 8192;
static_assert(kChatStreamCap >= kMaxChatFrameBytes,
              "a chat line at its longest must fit its stream");
static_assert(kDmStreamCap >= kMaxDmFrameBytes,
              "a private message at its longest must fit its stream");

// The inbound acceptor: takes every incoming attempt while the endpoint
// accepts, refuses it at once when 512 are in handshake or served, and
// otherwise completes its handshake (15 s) and serves it, each in a task of
// its own. Ends when the endpoint stops accepting.
boost::asio::awaitable<void> run_acceptor(std::shared_ptr<core::Core> core);

// Serves one established connection until it ends. `dialled`: this node
// dialled it (and registered it already). A stranger's connection takes one
// of 64 permits or is closed with 1 "busy".
boost::asio::awaitable<void> serve_conn(std::shared_ptr<core::Core> core, pt_net::Connection conn,
                                        core::PeerKey peer, bool dialled);
// serve_conn as a task of its own.
void spawn_serve(const boost::asio::any_io_executor& ex, std::shared_ptr<core::Core> core,
                 pt_net::Connection conn, core::PeerKey peer, bool dialled);

}  // namespace pt_node::conn
