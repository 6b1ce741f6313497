// The relay protocol: what a relay client and a relay server say to each
// other after the HTTP upgrade. Pure code: bytes in, frames out.
//
// Every frame is a type byte, a 4-byte big-endian payload length and the
// payload. The server opens with a challenge; the client answers with its
// key and an Ed25519 signature over a fixed context text and the challenge;
// the server answers accepted or refused (with a reason text). Then both
// sides exchange datagram, ping/pong and address frames.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "addr.hpp"
#include "error.hpp"
#include "peer_key.hpp"

namespace pt_net::relay {

// The HTTP upgrade token and path.
inline constexpr std::string_view upgrade_token = "plumtrove-relay/1";
inline constexpr std::string_view path = "/relay";
// The protocol name of QUIC address discovery.
inline constexpr std::string_view discovery_alpn = "plumtrove-relay-addr/1";
// Signed with the challenge so that a relay signature can never be replayed
// as a signature of anything else.
inline constexpr std::string_view auth_context = "plumtrove relay client auth v1";

inline constexpr std::size_t header_len = 5;
// A datagram is at most 65535 bytes; with its key that is the largest frame.
inline constexpr std::size_t max_datagram = 65535;
inline constexpr std::size_t max_payload = PeerKey::size + max_datagram;
inline constexpr std::size_t max_reason = 1024;
// Keys a restricted client may still reach (a directory server's own).
inline constexpr std::size_t max_restriction_peers = 16;

enum class FrameType : std::uint8_t {
    challenge = 1,  // server: 32 random bytes, the relay's key, QUIC discovery port (0: none)
    auth = 2,       // client: its key and the signature
    accepted = 3,   // server: empty, or the restriction the client is admitted under
    refused = 4,    // server: the reason text
    send = 5,       // client: destination key, datagram
    recv = 6,       // server: source key, datagram
    peer_gone = 7,  // server: the key a datagram could not be delivered to
    ping = 8,       // either: 8 bytes
    pong = 9,       // either: the ping's 8 bytes
    observed = 10,  // server: the client's address as the relay sees it (text)
};

struct Challenge {
    std::array<std::uint8_t, 32> nonce{};
    PeerKey relay_key;
    std::uint16_t quic_port = 0;
};
struct Auth {
    PeerKey key;
    std::array<std::uint8_t, 64> signature{};
};
// A client the relay admits only for a few keys: datagrams to or from any
// other key are dropped and answered "peer gone". `reason` is the refusal
// the client would have had otherwise.
struct Restriction {
    std::string reason;
    std::vector<PeerKey> peers;
    bool operator==(const Restriction&) const = default;
};
// Payload: empty, or the reason's 2-byte length, the reason and the keys.
struct Accepted {
    std::optional<Restriction> restriction;
};
struct Refused {
    std::string reason;
};
struct Send {
    PeerKey to;
    std::vector<std::uint8_t> data;
};
struct Recv {
    PeerKey from;
    std::vector<std::uint8_t> data;
};
struct PeerGone {
    PeerKey key;
};
struct Ping {
    std::array<std::uint8_t, 8> data{};
};
struct Pong {
    std::array<std::uint8_t, 8> data{};
};
struct Observed {
    SocketAddr addr;
};

using Frame =
    std::variant<Challenge, Auth, Accepted, Refused, Send, Recv, PeerGone, Ping, Pong, Observed>;

// Appends the encoded frame to `out`.
void encode(const Frame& f, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode(const Frame& f);
// Header of a datagram frame; the caller appends the data itself (saves a copy).
void encode_datagram_header(FrameType type, const PeerKey& key, std::size_t len,
                            std::vector<std::uint8_t>& out);

// A send or recv frame read in place: `data` points into the reader's
// buffer and stays valid until its next feed.
struct DatagramView {
    FrameType type = FrameType::send;
    PeerKey key;
    std::span<const std::uint8_t> data;
};
using FrameView = std::variant<DatagramView, Frame>;

// Splits a byte stream into frames. Errors are final: the connection is
// broken (unknown type, oversize or malformed frame).
class FrameReader {
  public:
    void feed(std::span<const std::uint8_t> data);
    // The next complete frame, nullopt when more bytes are needed.
    pt_base::Result<std::optional<Frame>> next();
    // The same, with datagram frames as views instead of copies: the
    // relaying paths use it for every packet.
    pt_base::Result<std::optional<FrameView>> next_view();
    std::size_t buffered() const { return buf_.size() - off_; }

  private:
    // The type and payload of the next complete frame, checked as far as
    // the header goes; nullopt when more bytes are needed.
    pt_base::Result<std::optional<std::pair<std::uint8_t, std::span<const std::uint8_t>>>> take();
    std::vector<std::uint8_t> buf_;
    std::size_t off_ = 0;
};

// Decodes one payload of a known type.
pt_base::Result<Frame> decode(std::uint8_t type, std::span<const std::uint8_t> payload);

// The bytes a client signs for a challenge.
std::vector<std::uint8_t> auth_message(const std::array<std::uint8_t, 32>& nonce);
Auth sign_challenge(const SecretKey& key, const Challenge& c);
// The relay's check: a valid curve point (no small-order keys) and a strict
// signature over the challenge. An error names what failed.
pt_base::Status check_auth(const Auth& a, const std::array<std::uint8_t, 32>& nonce);

// ---- HTTP upgrade ----

std::string upgrade_request(std::string_view host_header);
std::string upgrade_response();
// A plain HTTP error answer with a short text body.
std::string http_error(int status, std::string_view reason);

// Length of the header block (through the blank line) when complete, 0 when
// more bytes are needed; an error when it exceeds `limit`.
pt_base::Result<std::size_t> header_block_len(std::span<const std::uint8_t> data,
                                              std::size_t limit = 8192);
// Checks a client's request: "GET /relay" with the upgrade to our protocol.
// The error text is the status line's reason, with the status in `status`.
pt_base::Status check_upgrade_request(std::string_view head, int* status);
// Checks the server's answer: "101" with our upgrade token.
pt_base::Status check_upgrade_response(std::string_view head);

}  // namespace pt_net::relay
