/*
 * Translates between the relay protocol's messages and bytes, for both client and relay. A
 * connection starts as an HTTP/1.1 upgrade, for which the last part builds and checks the request
 * and the response. After that the stream carries frames of one type byte, a four-byte big-endian
 * length and a payload. Received bytes are fed to FrameReader, which cuts out whole frames and
 * passes their payload to decode, except that the view variant hands out datagrams without copying
 * them. The challenge helpers in between build and check the signature by which a client proves
 * its key.
 */
#include "relay_proto.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pt_net::relay {

namespace {

// Writes the type and the payload length, most significant byte first: 300 becomes 0, 0, 1, 44.
// The length excludes these five bytes and must fit in 32 bits.
void put_header(FrameType t, std::size_t len, std::vector<std::uint8_t>& out) {
    out.push_back(static_cast<std::uint8_t>(t));
    out.push_back(static_cast<std::uint8_t>(len >> 24));
    out.push_back(static_cast<std::uint8_t>(len >> 16));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
}

template <typename T>
void put(std::vector<std::uint8_t>& out, const T& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads 32 bytes without a check of its own, so callers must have tested the payload length first.
PeerKey key_at(std::span<const std::uint8_t> p) {
    std::array<std::uint8_t, 32> k{};
    std::memcpy(k.data(), p.data(), 32);
    return PeerKey(k);
}

}  // namespace

// Writes everything but the data, so the caller must append exactly len bytes or the stream loses
// its framing. The length includes the key: 1200 bytes of data are announced as 1232.
void encode_datagram_header(FrameType type, const PeerKey& key, std::size_t len,
                            std::vector<std::uint8_t>& out) {
    put_header(type, PeerKey::size + len, out);
    put(out, key.bytes());
}

// Appends to out and keeps what is there, so several frames can share one buffer.
void encode(const Frame& f, std::vector<std::uint8_t>& out) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Challenge>) {
                // 32 bytes of nonce, 32 of key and 2 of port.
                put_header(FrameType::challenge, 66, out);
                put(out, v.nonce);
                put(out, v.relay_key.bytes());
                out.push_back(static_cast<std::uint8_t>(v.quic_port >> 8));
                out.push_back(static_cast<std::uint8_t>(v.quic_port));
            } else if constexpr (std::is_same_v<T, Auth>) {
                // 32 bytes of key and 64 of signature.
                put_header(FrameType::auth, 96, out);
                put(out, v.key.bytes());
                put(out, v.signature);
            } else if constexpr (std::is_same_v<T, Accepted>) {
                // An empty payload means full admission. A restriction has at least its two length
                // bytes, even with no reason and no peers, so the two cannot be confused.
                if (!v.restriction) {
                    put_header(FrameType::accepted, 0, out);
                    return;
                }
                std::string_view r = v.restriction->reason;
                // Cut to the limits that decode enforces; a longer reason or peer list would make
                // the receiver reject the frame.
                if (r.size() > max_reason)
                    r = r.substr(0, max_reason);
                std::size_t n = std::min(v.restriction->peers.size(), max_restriction_peers);
                // A 20-byte reason with two peers gives 2 + 20 + 64 = 86 bytes. The number of
                // peers is not sent, as it follows from what remains after the reason.
                put_header(FrameType::accepted, 2 + r.size() + n * PeerKey::size, out);
                out.push_back(static_cast<std::uint8_t>(r.size() >> 8));
                out.push_back(static_cast<std::uint8_t>(r.size()));
                put(out, r);
                for (std::size_t i = 0; i < n; ++i)
                    put(out, v.restriction->peers[i].bytes());
            } else if constexpr (std::is_same_v<T, Refused>) {
                std::string_view r = v.reason;
                if (r.size() > max_reason)
                    r = r.substr(0, max_reason);
                put_header(FrameType::refused, r.size(), out);
                put(out, r);
            } else if constexpr (std::is_same_v<T, Send>) {
                encode_datagram_header(FrameType::send, v.to, v.data.size(), out);
                put(out, v.data);
            } else if constexpr (std::is_same_v<T, Recv>) {
                encode_datagram_header(FrameType::recv, v.from, v.data.size(), out);
                put(out, v.data);
            } else if constexpr (std::is_same_v<T, PeerGone>) {
                put_header(FrameType::peer_gone, 32, out);
                put(out, v.key.bytes());
            } else if constexpr (std::is_same_v<T, Ping>) {
                put_header(FrameType::ping, 8, out);
                put(out, v.data);
            } else if constexpr (std::is_same_v<T, Pong>) {
                put_header(FrameType::pong, 8, out);
                put(out, v.data);
            } else if constexpr (std::is_same_v<T, Observed>) {
                // The address travels as text; decode accepts at most 64 bytes of it.
                auto s = v.addr.to_string();
                put_header(FrameType::observed, s.size(), out);
                put(out, s);
            }
        },
        f);
}

std::vector<std::uint8_t> encode(const Frame& f) {
    std::vector<std::uint8_t> out;
    encode(f, out);
    return out;
}

// Parses one payload, without its header, into a frame that owns its data. Lengths are checked
// before the bytes are read, and a mismatch yields an error and no partial frame.
pt_base::Result<Frame> decode(std::uint8_t type, std::span<const std::uint8_t> p) {
    auto exact = [&](std::size_t n, const char* what) -> pt_base::Status {
        if (p.size() != n)
            return pt_base::fail(std::string("malformed relay frame: ") + what);
        return {};
    };
    switch (static_cast<FrameType>(type)) {
        case FrameType::challenge: {
            if (auto s = exact(66, "challenge"); !s)
                return std::unexpected(s.error());
            Challenge c;
            std::memcpy(c.nonce.data(), p.data(), 32);
            c.relay_key = key_at(p.subspan(32));
            // Big-endian: the bytes 1 and 187 give 1 * 256 + 187 = 443.
            c.quic_port = static_cast<std::uint16_t>(p[64] << 8 | p[65]);
            return c;
        }
        case FrameType::auth: {
            if (auto s = exact(96, "auth"); !s)
                return std::unexpected(s.error());
            Auth a;
            a.key = key_at(p);
            std::memcpy(a.signature.data(), p.data() + 32, 64);
            return a;
        }
        case FrameType::accepted: {
            if (p.empty())
                return Accepted{};
            if (p.size() < 2)
                return pt_base::fail("malformed relay frame: accepted");
            std::size_t rlen = std::size_t(p[0]) << 8 | p[1];
            // Must come before the subspan below, which has undefined behaviour when the offset
            // lies past the end.
            if (rlen > max_reason || p.size() < 2 + rlen)
                return pt_base::fail("malformed relay frame: accepted");
            auto keys = p.subspan(2 + rlen);
            // What follows the reason must be whole keys. In a payload of 86 bytes with a 20-byte
            // reason, 64 bytes remain, which is two keys; 65 would be refused.
            if (keys.size() % PeerKey::size != 0 ||
                keys.size() / PeerKey::size > max_restriction_peers)
                return pt_base::fail("malformed relay frame: accepted");
            Restriction r;
            r.reason.assign(p.begin() + 2, p.begin() + 2 + static_cast<std::ptrdiff_t>(rlen));
            for (std::size_t off = 0; off < keys.size(); off += PeerKey::size)
                r.peers.push_back(key_at(keys.subspan(off)));
            return Accepted{std::move(r)};
        }
        case FrameType::refused:
            if (p.size() > max_reason)
                return pt_base::fail("malformed relay frame: refusal text too long");
            return Refused{std::string(p.begin(), p.end())};
        case FrameType::send:
        case FrameType::recv: {
            // Exactly 32 bytes is valid and means an empty datagram.
            if (p.size() < 32)
                return pt_base::fail("malformed relay frame: datagram without key");
            std::vector<std::uint8_t> d(p.begin() + 32, p.end());
            if (static_cast<FrameType>(type) == FrameType::send)
                return Send{key_at(p), std::move(d)};
            return Recv{key_at(p), std::move(d)};
        }
        case FrameType::peer_gone:
            if (auto s = exact(32, "peer gone"); !s)
                return std::unexpected(s.error());
            return PeerGone{key_at(p)};
        case FrameType::ping:
        case FrameType::pong: {
            if (auto s = exact(8, "ping"); !s)
                return std::unexpected(s.error());
            std::array<std::uint8_t, 8> d{};
            std::memcpy(d.data(), p.data(), 8);
            if (static_cast<FrameType>(type) == FrameType::ping)
                return Ping{d};
            return Pong{d};
        }
        case FrameType::observed: {
            // Bounds the text before it goes to the address parser.
            if (p.size() > 64)
                return pt_base::fail("malformed relay frame: address too long");
            auto a = SocketAddr::parse(
                std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
            if (!a)
                return pt_base::fail("malformed relay frame: bad address");
            return Observed{*a};
        }
    }
    return pt_base::fail("unknown relay frame type " + std::to_string(type));
}

// Adds received bytes, first dropping consumed ones when that is cheap. Spans handed out earlier
// point into this buffer, so they must not be used after a call.
void FrameReader::feed(std::span<const std::uint8_t> data) {
    // With everything consumed, nothing has to be moved.
    if (off_ > 0 && off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    } else if (off_ > 65536 && off_ * 2 > buf_.size()) {
        // Moves the rest to the front only when more than 64 KiB and over half of the buffer is
        // consumed, so fewer bytes are moved than dropped. With 70000 of 100000 consumed, 30000
        // move; with 70000 of 200000, nothing does.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
        off_ = 0;
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
}

// Cuts the next frame out of the buffer without copying. An empty optional means more bytes are
// needed; an error means the header itself is unacceptable.
pt_base::Result<std::optional<std::pair<std::uint8_t, std::span<const std::uint8_t>>>>
FrameReader::take() {
    using Taken = std::optional<std::pair<std::uint8_t, std::span<const std::uint8_t>>>;
    std::size_t avail = buf_.size() - off_;
    if (avail < header_len)
        return Taken{};
    const std::uint8_t* h = buf_.data() + off_;
    std::uint8_t type = h[0];
    // Refuse before buffering: neither an unknown type nor an oversize
    // length may make us wait for (and hold) more bytes.
    if (type < 1 || type > static_cast<std::uint8_t>(FrameType::observed))
        return pt_base::fail("unknown relay frame type " + std::to_string(type));
    // Each byte is widened before the shift, as a value of 128 or more shifted by 24 would not fit
    // in an int.
    std::size_t len =
        std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 | std::size_t(h[3]) << 8 | h[4];
    if (len > max_payload)
        return pt_base::fail("relay frame too large (" + std::to_string(len) + " bytes)");
    // The offset is left alone, so the next call reads the same header again once more bytes have
    // come.
    if (avail < header_len + len)
        return Taken{};
    // Only the offset moves; the bytes stay in place, which keeps the returned span valid until
    // the next feed().
    off_ += header_len + len;
    return Taken(std::in_place, type, std::span<const std::uint8_t>(h + header_len, len));
}

// Gives an error, an empty optional when the frame is incomplete, or a frame that owns its data
// and outlives later reads.
pt_base::Result<std::optional<Frame>> FrameReader::next() {
    auto t = take();
    if (!t)
        return std::unexpected(t.error());
    if (!*t)
        return std::optional<Frame>{};
    auto f = decode((*t)->first, (*t)->second);
    if (!f)
        return std::unexpected(f.error());
    return std::optional<Frame>(std::move(*f));
}

// Like next(), but a datagram comes back as a span into the buffer, which saves a copy per packet.
// The span is valid until the next feed(); other frames are decoded and own their data.
pt_base::Result<std::optional<FrameView>> FrameReader::next_view() {
    auto t = take();
    if (!t)
        return std::unexpected(t.error());
    if (!*t)
        return std::optional<FrameView>{};
    auto [type, p] = **t;
    if (type == static_cast<std::uint8_t>(FrameType::send) ||
        type == static_cast<std::uint8_t>(FrameType::recv)) {
        // The same rule as decode's.
        if (p.size() < 32)
            return pt_base::fail("malformed relay frame: datagram without key");
        return std::optional<FrameView>(
            DatagramView{static_cast<FrameType>(type), key_at(p), p.subspan(32)});
    }
    auto f = decode(type, p);
    if (!f)
        return std::unexpected(f.error());
    return std::optional<FrameView>(std::move(*f));
}

// Signer and checker both build the message here, so the bytes match. The fixed context in front
// ties the signature to this use, and the nonce ties it to one challenge.
std::vector<std::uint8_t> auth_message(const std::array<std::uint8_t, 32>& nonce) {
    std::vector<std::uint8_t> m(auth_context.begin(), auth_context.end());
    m.insert(m.end(), nonce.begin(), nonce.end());
    return m;
}

Auth sign_challenge(const SecretKey& key, const Challenge& c) {
    Auth a;
    a.key = key.public_key();
    a.signature = key.sign(auth_message(c.nonce));
    return a;
}

// The nonce must be the one sent in this connection's challenge, or an old signature could be
// replayed. The key is tested as a curve point before it is used to verify.
pt_base::Status check_auth(const Auth& a, const std::array<std::uint8_t, 32>& nonce) {
    if (!a.key.is_valid_point())
        return pt_base::fail("the client key is not a valid public key");
    if (!verify(a.key, auth_message(nonce), a.signature))
        return pt_base::fail("bad signature");
    return {};
}

// ---- HTTP ----

std::string upgrade_request(std::string_view host_header) {
    // The host goes in as given, so brackets and port must already be in place.
    std::string r = "GET ";
    r += path;
    r += " HTTP/1.1\r\nHost: ";
    r += host_header;
    r += "\r\nConnection: Upgrade\r\nUpgrade: ";
    r += upgrade_token;
    r += "\r\n\r\n";
    return r;
}

std::string upgrade_response() {
    std::string r = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: ";
    r += upgrade_token;
    r += "\r\n\r\n";
    return r;
}

std::string http_error(int status, std::string_view reason) {
    // The newline counts towards the content length: "Not Found" gives a body of 10 bytes.
    std::string body = std::string(reason) + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Length of the header block including its blank line, or 0 while that has not arrived; a real
// block has at least 4 bytes, so 0 is unambiguous. Callers pass everything received so far, which
// also finds a blank line split between two reads.
pt_base::Result<std::size_t> header_block_len(std::span<const std::uint8_t> data,
                                              std::size_t limit) {
    std::string_view s(reinterpret_cast<const char*>(data.data()), std::min(data.size(), limit));
    auto pos = s.find("\r\n\r\n");
    if (pos != std::string_view::npos)
        return pos + 4;
    // The blank line must end within the limit; this stops a peer that never sends one from
    // growing the caller's buffer.
    if (data.size() >= limit)
        return pt_base::fail("HTTP header block too large");
    return std::size_t{0};
}

namespace {

std::string lower(std::string_view s) {
    std::string o(s);
    // The cast matters: tolower is undefined for negative values other than EOF, which a plain
    // char above 127 may be.
    for (auto& c : o)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Header lines after the first, as (lower-case name, value).
std::vector<std::pair<std::string, std::string>> headers(std::string_view head) {
    std::vector<std::pair<std::string, std::string>> out;
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos)
        return out;
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
        auto e = head.find("\r\n");
        std::string_view line = head.substr(0, e);
        head.remove_prefix(e == std::string_view::npos ? head.size() : e + 2);
        // Splits at the first colon, so a value may hold more of them: "Host: [::1]:8080" gives
        // "host" and "[::1]:8080". The closing blank line has no colon and is skipped.
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        out.emplace_back(lower(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
    }
    return out;
}

// Compares whole items of a comma-separated list, ignoring case: "keep-alive, Upgrade" contains
// "upgrade", but "upgrades" does not.
bool has_token(std::string_view list, std::string_view token) {
    std::string l = lower(list), t = lower(token);
    std::size_t pos = 0;
    while (pos <= l.size()) {
        auto c = l.find(',', pos);
        auto item = trim(
            std::string_view(l).substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (item == t)
            return true;
        if (c == std::string::npos)
            break;
        pos = c + 1;
    }
    return false;
}

// Both headers are required. Repeated header lines are each looked at, so a token may stand in any
// of them.
bool upgrade_headers_ok(std::string_view head) {
    bool conn = false, up = false;
    for (auto& [n, v] : headers(head)) {
        if (n == "connection" && has_token(v, "upgrade"))
            conn = true;
        if (n == "upgrade" && has_token(v, upgrade_token))
            up = true;
    }
    return conn && up;
}

}  // namespace

// Checks version, path, method and headers in that order, and sets the status only on failure. A
// POST to another path therefore gets 404, and one to the right path 405.
pt_base::Status check_upgrade_request(std::string_view head, int* status) {
    auto eol = head.find("\r\n");
    std::string_view first = head.substr(0, eol);
    auto sp1 = first.find(' ');
    // Searching from the end leaves inner spaces in the target, which then fails the path
    // comparison. Equal positions mean a single space, so a part is missing.
    auto sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        *status = 400;
        return pt_base::fail("Bad Request");
    }
    auto method = first.substr(0, sp1), target = first.substr(sp1 + 1, sp2 - sp1 - 1),
         version = first.substr(sp2 + 1);
    if (version != "HTTP/1.1") {
        *status = 400;
        return pt_base::fail("Bad Request");
    }
    if (target != path) {
        *status = 404;
        return pt_base::fail("Not Found");
    }
    if (method != "GET") {
        *status = 405;
        return pt_base::fail("Method Not Allowed");
    }
    if (!upgrade_headers_ok(head)) {
        *status = 426;
        return pt_base::fail("Upgrade Required");
    }
    return {};
}

pt_base::Status check_upgrade_response(std::string_view head) {
    auto eol = head.find("\r\n");
    std::string_view first = head.substr(0, eol);
    // 12 characters are the 9 of the prefix and a three-digit status, so the status can be cut out
    // below.
    if (first.size() < 12 || first.substr(0, 9) != "HTTP/1.1 ")
        return pt_base::fail("the relay did not answer in HTTP/1.1");
    if (first.substr(9, 3) != "101") {
        // Passes on the status and its text: "HTTP/1.1 404 Not Found" is reported as "404 Not
        // Found".
        return pt_base::fail("the relay refused the upgrade: " + std::string(first.substr(9)));
    }
    // A 101 alone is not enough; the relay must also name this protocol in its answer.
    if (!upgrade_headers_ok(head))
        return pt_base::fail("the relay answered with another protocol");
    return {};
}

}  // namespace pt_net::relay
