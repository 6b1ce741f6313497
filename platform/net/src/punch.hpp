// Hole punching, the rules without the sockets: what two endpoints tell each
// other about their direct addresses over a relayed connection, the probes
// they then send to each other's addresses from their QUIC sockets, and when
// to probe, move to a direct path and fall back to the relay. Bytes and time
// in, values out: no socket, clock or randomness here. Internal to pt_net.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "addr.hpp"
#include "error.hpp"

namespace pt_net::punch {

using namespace std::chrono_literals;

using Time = std::chrono::steady_clock::time_point;
using Tag = std::array<std::uint8_t, 8>;
using MacKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 8>;

// A peer's list is cut to this many usable addresses; an offer claiming more
// is refused whole.
inline constexpr std::size_t max_candidates = 16;

// What one side tells the other: where it may be reached directly, and the
// tag and key that the other side's probes to it must carry. It travels over
// the encrypted connection, so only the peer learns the key.
struct Offer {
    Tag tag{};
    MacKey key{};
    std::vector<SocketAddr> candidates;  // at most max_candidates
    bool operator==(const Offer&) const = default;
};

// The first bytes of the endpoint's own one-way stream carrying an offer. A
// node frame starts with a length below 2^24, so its first byte is 0 and it
// can never be taken for an offer.
inline constexpr std::array<std::uint8_t, 8> offer_magic = {0xff, 'p', 't', '-',
                                                            'p',  'a', 't', 'h'};
// Magic, version, tag, key, count and 16 IPv6 entries fit well below this.
inline constexpr std::size_t max_offer_len = 512;

// The whole stream: magic, version 1, tag, key, count, then per address its
// family (4 or 6), IP bytes and big-endian port.
std::vector<std::uint8_t> encode_offer(const Offer& o);
// Errors for a wrong magic or version, more than max_candidates addresses,
// an unknown family, and missing or trailing bytes.
pt_base::Result<Offer> decode_offer(std::span<const std::uint8_t> bytes);

// What a peer's one-way stream is, from its first bytes: undecided while
// they are a proper prefix of the magic and more may come.
enum class StreamKind { undecided, offer, other };
StreamKind classify(std::span<const std::uint8_t> head, bool fin);

// ---- probes ----

// A probe or its reply: one UDP datagram on the QUIC socket, shaped like a
// QUIC long-header packet of a version of our own (so no QUIC v1 packet is
// ever taken for one, and middleboxes see QUIC), with the receiver's tag as
// its destination connection id. The fixed bit cannot tell them apart:
// ngtcp2 lets peers grease it. Probe and reply are the same size:
// answering amplifies nothing.
enum class ProbeKind : std::uint8_t { probe = 0xc1, reply = 0xc2 };
inline constexpr std::size_t probe_len = 48;
inline constexpr std::array<std::uint8_t, 4> probe_version = {'p', 't', 'p', '1'};

struct Probe {
    ProbeKind kind = ProbeKind::probe;
    Tag tag{};      // the receiver's tag: finds its connection
    Nonce nonce{};  // fresh for every datagram
    Nonce echo{};   // a reply: the nonce of the probe it answers
    bool operator==(const Probe&) const = default;
};

// True for a datagram with a probe's size, kind and version; it goes to
// the probe handling and never to QUIC.
inline bool is_probe_datagram(std::span<const std::uint8_t> d) {
    return d.size() == probe_len && (d[0] == 0xc1 || d[0] == 0xc2) && d[1] == probe_version[0] &&
           d[2] == probe_version[1] && d[3] == probe_version[2] && d[4] == probe_version[3];
}
// Sealed with the receiver's key (a keyed BLAKE2b over the fields).
std::array<std::uint8_t, probe_len> seal_probe(const Probe& p, const MacKey& key);
// The fields of a datagram that is_probe_datagram, unchecked (the tag
// tells whose key checks it); nullopt for anything else.
std::optional<Probe> peek_probe(std::span<const std::uint8_t> d);
// Whether the proof of `d` (shaped like a probe) holds under `key`.
bool check_probe(std::span<const std::uint8_t> d, const MacKey& key);

// ---- addresses ----

// The addresses of a peer's offer this endpoint may probe, in order: no
// unspecified, multicast, broadcast, IPv4-mapped or link-local address, no
// port 0, none of our own addresses, no duplicates, only families one of
// our sockets has, and loopback only for a socket bound to loopback (a
// peer on another machine is never reached there; a node bound to all
// interfaces never sends to its own machine for a peer). At most
// max_candidates.
std::vector<SocketAddr> usable_candidates(std::span<const SocketAddr> offered,
                                          std::span<const SocketAddr> own_sockets,
                                          std::span<const SocketAddr> own_addrs);
// Which of our sockets (by index) sends to `to`; nullopt when none fits.
std::optional<std::size_t> socket_for(const SocketAddr& to,
                                      std::span<const SocketAddr> own_sockets);
bool is_multicast_or_broadcast(const SocketAddr& a);

// Probes and replies to any one IP address, over all connections: a hostile
// peer offering someone else's address gets a few datagrams a second sent
// there, for a few seconds.
class AddressLimiter {
  public:
    static constexpr auto interval = 50ms;  // 20 a second per IP address
    static constexpr int burst = 20;
    static constexpr std::size_t max_tracked = 1024;

    // Takes one datagram's allowance for `to`; false when there is none.
    bool allow(const SocketAddr& to, Time now);

  private:
    // Per address (port 0): when its allowance is full again. Each datagram
    // pushes it one interval on; past `burst` intervals ahead, none is left.
    std::map<SocketAddr, Time> full_at_;
};

// One connection's hole punching. Both sides run it; only the dialler moves
// the connection (the acceptor's QUIC follows by path validation).
//
// A round probes every candidate every `probe_every` for `round_length`.
// Rounds start when our own candidates change, when the peer's arrive or
// change and when a probe from the peer arrives (these two not sooner than
// `rejoin_after` after the last round started: a peer cannot keep a node
// probing), and otherwise `retry_after` after a round that failed or a fall
// back to the relay. Nothing is probed while the connection runs on a
// direct path.
class Puncher {
  public:
    static constexpr auto probe_every = 200ms;
    static constexpr auto round_length = 5s;
    static constexpr auto retry_after = 60s;
    static constexpr auto rejoin_after = 10s;
    // A direct path (dialler, with a relay behind it) quiet this long is
    // probed, every `check_every`, and given up when it stays quiet for
    // `dead_after` or loss recovery fired `dead_ptos` times in a row.
    static constexpr auto quiet_after = 5s;
    static constexpr auto check_every = 1s;
    static constexpr auto dead_after = 8s;
    static constexpr std::size_t dead_ptos = 3;
    static constexpr std::size_t nonces_kept = 8;  // outstanding probes per candidate

    explicit Puncher(bool dialler) : dialler_(dialler) {}

    // The peer's usable candidates; a changed list joins the running round
    // or starts one.
    void peer_candidates(std::vector<SocketAddr> c, Time now);
    // Our own candidates changed (the peer gets them anew): a new round.
    void own_changed(Time now);
    // A probe with a valid proof came from the peer.
    void peer_probing(Time now);
    // Where the connection runs now.
    void on_path(bool direct, Time now);

    // The candidates to probe now, each at most once per `probe_every`. The
    // caller sends each (or drops it at the rate limit) and reports it with
    // `sent`.
    std::vector<SocketAddr> due(Time now);
    void sent(const SocketAddr& to, const Nonce& n);
    // A reply from `from`: true when it answers a probe sent to that very
    // address (the candidate answered, both ways).
    bool answered(const SocketAddr& from, const Nonce& echo);
    // For the dialler on a relay: the candidate to move to, once one
    // answered and no move is under way. `move_result` ends the move.
    std::optional<SocketAddr> move_to();
    void move_result(bool ok);

    enum class Health { fine, check, dead };
    // For the dialler on a direct path with a relay to fall back on, given
    // when the peer was last heard and the loss-recovery count: `check`
    // asks for one probe to the current address (report it with `checked`).
    Health direct_health(Time now, Time last_rx, std::size_t pto_count) const;
    void checked(Time now) { last_check_ = now; }

    bool direct() const { return direct_; }
    bool in_round() const { return round_end_.has_value(); }
    const std::vector<SocketAddr>& candidates() const { return addrs_; }
    // When `due` or `direct_health` next has something to say; nullopt
    // when nothing is planned. `last_rx` as for direct_health.
    std::optional<Time> deadline(Time last_rx) const;

  private:
    struct Cand {
        SocketAddr addr;
        Time next{};
        std::vector<Nonce> out;  // outstanding probes, oldest first
    };
    void start_round(Time now);

    bool dialler_;
    bool direct_ = false;
    std::vector<SocketAddr> addrs_;
    std::vector<Cand> cands_;
    std::optional<Time> round_end_;
    std::optional<Time> last_round_;  // when the last round started
    std::optional<Time> retry_at_;
    std::optional<SocketAddr> answered_;
    bool moving_ = false;
    Time last_check_{};
};

}  // namespace pt_net::punch
