/*
 * Encodes and checks the two messages of hole punching, offers and probes, filters the addresses a
 * peer offers, and decides when to probe and when to change paths. In a Puncher, candidates start
 * a round, `due` hands out addresses, `sent` records each nonce, and `answered` matches replies
 * against them; `move_to` then offers the first address that answered. `on_path` switches between
 * probing on the relay and watching a direct path. The caller supplies the current time and does
 * the sending, so state changes only inside these calls.
 */
#include "punch.hpp"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace pt_net::punch {

namespace {

constexpr std::uint8_t offer_version = 1;
// Kind, version, tag length and tag, empty source id, nonce, echo, one
// reserved byte, then the proof over everything before it.
constexpr std::size_t tag_at = 6, nonce_at = 15, echo_at = 23;
// The echo ends at byte 30 and byte 31 is the reserved one, so the proof fills bytes 32 to 47, 16
// in all.
constexpr std::size_t mac_at = 32;
constexpr std::size_t mac_len = probe_len - mac_at;

// The IP bytes: 4 for IPv4, 16 for IPv6.
std::vector<std::uint8_t> ip_of(const SocketAddr& a) {
    sockaddr_storage ss;
    a.to_sockaddr(ss);
    if (a.is_v6()) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&ss);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin6_addr);
        return {b, b + 16};
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {b, b + 4};
}

// Looks for ten zero bytes and then ff ff, the ::ffff:a.b.c.d form. A 4-byte address is never
// mapped.
bool is_v4_mapped(const std::vector<std::uint8_t>& ip) {
    if (ip.size() != 16)
        return false;
    for (int i = 0; i < 10; ++i)
        if (ip[static_cast<std::size_t>(i)])
            return false;
    return ip[10] == 0xff && ip[11] == 0xff;
}

// Matches fe80::/10: the mask keeps the top two bits of the second byte, so febf:: passes and
// fec0:: does not. Such an address needs an interface scope to be reached, and an offer entry has
// no field for one.
bool is_link_local_v6(const std::vector<std::uint8_t>& ip) {
    return ip.size() == 16 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

void mac(std::span<const std::uint8_t> body, const MacKey& key, std::uint8_t* out) {
    crypto_generichash(out, mac_len, body.data(), body.size(), key.data(), key.size());
}

}  // namespace

// ---- offers ----

std::vector<std::uint8_t> encode_offer(const Offer& o) {
    std::vector<std::uint8_t> out(offer_magic.begin(), offer_magic.end());
    out.push_back(offer_version);
    out.insert(out.end(), o.tag.begin(), o.tag.end());
    out.insert(out.end(), o.key.begin(), o.key.end());
    // The count goes out in one byte and the decoder refuses more than 16, so a longer list is cut
    // here. At the limit an offer takes 50 bytes of head and 16 * 19 for IPv6 entries, 354 in all.
    std::size_t n = std::min(o.candidates.size(), max_candidates);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = o.candidates[i];
        auto ip = ip_of(a);
        out.push_back(a.is_v6() ? 6 : 4);
        out.insert(out.end(), ip.begin(), ip.end());
        out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
        out.push_back(static_cast<std::uint8_t>(a.port()));
    }
    return out;
}

pt_base::Result<Offer> decode_offer(std::span<const std::uint8_t> b) {
    // Magic 8, version 1, tag 8, key 32 and count 1 make 50 bytes. Checking them together lets the
    // reads up to the count go without further length checks.
    const std::size_t head = offer_magic.size() + 1 + 8 + 32 + 1;
    if (b.size() < head)
        return pt_base::fail("candidate offer too short");
    if (!std::equal(offer_magic.begin(), offer_magic.end(), b.begin()))
        return pt_base::fail("not a candidate offer");
    std::size_t at = offer_magic.size();
    if (b[at++] != offer_version)
        return pt_base::fail("unknown candidate offer version");
    Offer o;
    std::memcpy(o.tag.data(), b.data() + at, o.tag.size());
    at += o.tag.size();
    std::memcpy(o.key.data(), b.data() + at, o.key.size());
    at += o.key.size();
    std::size_t n = b[at++];
    if (n > max_candidates)
        return pt_base::fail("candidate offer with more than 16 addresses");
    for (std::size_t i = 0; i < n; ++i) {
        if (at >= b.size())
            return pt_base::fail("candidate offer truncated");
        std::uint8_t fam = b[at++];
        std::size_t iplen = fam == 4 ? 4 : fam == 6 ? 16 : 0;
        if (iplen == 0)
            return pt_base::fail("candidate offer with an unknown address family");
        // `at` is at most b.size() here, so the subtraction cannot wrap. The 2 is the port: an
        // IPv4 entry needs 6 more bytes after its family, an IPv6 entry 18.
        if (b.size() - at < iplen + 2)
            return pt_base::fail("candidate offer truncated");
        // Big-endian: bytes 1f 90 give port 8080.
        std::uint16_t port = static_cast<std::uint16_t>(b[at + iplen] << 8 | b[at + iplen + 1]);
        if (fam == 4) {
            std::array<std::uint8_t, 4> ip{};
            std::memcpy(ip.data(), b.data() + at, 4);
            o.candidates.push_back(SocketAddr::v4(ip, port));
        } else {
            std::array<std::uint8_t, 16> ip{};
            std::memcpy(ip.data(), b.data() + at, 16);
            o.candidates.push_back(SocketAddr::v6(ip, port));
        }
        at += iplen + 2;
    }
    if (at != b.size())
        return pt_base::fail("candidate offer with trailing bytes");
    return o;
}

// Compares only as many bytes as have arrived. An empty head matches trivially, so it is undecided
// while the stream is open and `other` once it has ended, as is a stream that stops in the middle
// of the magic.
StreamKind classify(std::span<const std::uint8_t> head, bool fin) {
    std::size_t n = std::min(head.size(), offer_magic.size());
    if (!std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n),
                    offer_magic.begin()))
        return StreamKind::other;
    if (n == offer_magic.size())
        return StreamKind::offer;
    return fin ? StreamKind::other : StreamKind::undecided;
}

// ---- probes ----

std::array<std::uint8_t, probe_len> seal_probe(const Probe& p, const MacKey& key) {
    std::array<std::uint8_t, probe_len> d{};
    d[0] = static_cast<std::uint8_t>(p.kind);
    std::copy(probe_version.begin(), probe_version.end(), d.begin() + 1);
    d[5] = static_cast<std::uint8_t>(p.tag.size());
    std::copy(p.tag.begin(), p.tag.end(), d.begin() + tag_at);
    d[14] = 0;
    std::copy(p.nonce.begin(), p.nonce.end(), d.begin() + nonce_at);
    std::copy(p.echo.begin(), p.echo.end(), d.begin() + echo_at);
    // Must come last: the proof covers bytes 0 to 31, including the reserved byte left at zero,
    // and a field written afterwards would make it fail.
    mac(std::span<const std::uint8_t>(d.data(), mac_at), key, d.data() + mac_at);
    return d;
}

std::optional<Probe> peek_probe(std::span<const std::uint8_t> d) {
    // Byte 5 is the tag length and byte 14 the length of the empty source id, both fixed by
    // seal_probe. The reserved byte is not looked at here, but the proof covers it.
    if (!is_probe_datagram(d) || d[5] != 8 || d[14] != 0)
        return std::nullopt;
    Probe p;
    p.kind = static_cast<ProbeKind>(d[0]);
    std::copy(d.begin() + tag_at, d.begin() + tag_at + 8, p.tag.begin());
    std::copy(d.begin() + nonce_at, d.begin() + nonce_at + 8, p.nonce.begin());
    std::copy(d.begin() + echo_at, d.begin() + echo_at + 8, p.echo.begin());
    return p;
}

bool check_probe(std::span<const std::uint8_t> d, const MacKey& key) {
    if (d.size() != probe_len)
        return false;
    std::array<std::uint8_t, mac_len> want{};
    mac(d.first(mac_at), key, want.data());
    // Compares in constant time, so the time taken does not tell how many leading bytes of a wrong
    // proof matched.
    return sodium_memcmp(want.data(), d.data() + mac_at, mac_len) == 0;
}

// ---- addresses ----

bool is_multicast_or_broadcast(const SocketAddr& a) {
    auto ip = ip_of(a);
    if (ip.size() == 4)
        return (ip[0] & 0xf0) == 0xe0 ||
               (ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255);
    return ip[0] == 0xff;
}

// The first fitting socket wins, so the order of `socks` is the order of preference.
// usable_candidates also calls this to drop addresses that no socket can send to.
std::optional<std::size_t> socket_for(const SocketAddr& to, std::span<const SocketAddr> socks) {
    for (std::size_t i = 0; i < socks.size(); ++i) {
        const auto& s = socks[i];
        if (s.is_v6() != to.is_v6())
            continue;
        // A loopback-bound socket reaches only loopback, and a node on the
        // network never probes its own machine for a peer.
        if (s.is_loopback() != to.is_loopback())
            continue;
        return i;
    }
    return std::nullopt;
}

std::vector<SocketAddr> usable_candidates(std::span<const SocketAddr> offered,
                                          std::span<const SocketAddr> own_sockets,
                                          std::span<const SocketAddr> own_addrs) {
    std::vector<SocketAddr> out;
    for (const auto& a : offered) {
        // Counts the addresses accepted so far, so unusable entries at the front of an offer take
        // no places from good ones behind them.
        if (out.size() == max_candidates)
            break;
        if (a.port() == 0 || a.is_unspecified() || is_multicast_or_broadcast(a))
            continue;
        auto ip = ip_of(a);
        if (is_v4_mapped(ip) || is_link_local_v6(ip))
            continue;
        if (std::find(own_addrs.begin(), own_addrs.end(), a) != own_addrs.end())
            continue;
        if (std::find(own_sockets.begin(), own_sockets.end(), a) != own_sockets.end())
            continue;
        if (std::find(out.begin(), out.end(), a) != out.end())
            continue;
        if (!socket_for(a, own_sockets))
            continue;
        out.push_back(a);
    }
    return out;
}

bool AddressLimiter::allow(const SocketAddr& to, Time now) {
    // Dropping the port makes all ports of one IP address share one allowance.
    auto key = to.with_port(0);
    auto it = full_at_.find(key);
    if (it == full_at_.end()) {
        if (full_at_.size() >= max_tracked) {
            // Forget the addresses whose allowance is full again; when
            // every one is still in use, refuse rather than grow.
            std::erase_if(full_at_, [&](const auto& kv) { return kv.second <= now; });
            if (full_at_.size() >= max_tracked)
                return false;
        }
        it = full_at_.emplace(key, now).first;
    }
    Time t = std::max(it->second, now);
    // An idle address may get 20 datagrams at one instant: the 20th brings its time to now + 1000
    // ms, which is still allowed, and the 21st would reach 1050 ms. After that one more fits every
    // 50 ms. A refusal leaves the stored time alone, so refused calls do not lengthen the wait.
    if (t + interval > now + burst * interval)
        return false;
    it->second = t + interval;
    return true;
}

// ---- Puncher ----

void Puncher::start_round(Time now) {
    if (direct_ || cands_.empty())
        return;
    round_end_ = now + round_length;
    last_round_ = now;
    retry_at_.reset();
    // An answer from before this round no longer counts; a move needs a reply that arrives from
    // now on.
    answered_.reset();
    for (auto& c : cands_)
        c.next = now;
}

void Puncher::peer_candidates(std::vector<SocketAddr> c, Time now) {
    if (c == addrs_)
        return;
    addrs_ = std::move(c);
    // Outstanding probes to addresses still offered stay valid.
    std::vector<Cand> next;
    for (const auto& a : addrs_) {
        auto it =
            std::find_if(cands_.begin(), cands_.end(), [&](const Cand& k) { return k.addr == a; });
        // A known address keeps its nonces and its next probe time, while a new one is due at
        // once. Moving the entry out relies on a list without duplicates, as usable_candidates
        // returns it.
        next.push_back(it != cands_.end() ? std::move(*it) : Cand{a, now, {}});
    }
    cands_ = std::move(next);
    answered_.reset();
    if (cands_.empty()) {
        round_end_.reset();
        return;
    }
    // A running round takes the new list in. Otherwise a new one starts,
    // but a peer changing its list again and again gets one round per
    // `rejoin_after`, not one per change.
    if (round_end_ || direct_)
        return;
    if (last_round_ && now - *last_round_ < rejoin_after) {
        auto at = *last_round_ + rejoin_after;
        // Only ever brings the retry forward. With a round started at 0 s and over at 5 s, the
        // retry stands at 65 s; a new list at 7 s moves it to 10 s.
        if (!retry_at_ || *retry_at_ > at)
            retry_at_ = at;
        return;
    }
    start_round(now);
}

// Not held back by `rejoin_after`, since the peer cannot trigger it. A round already running
// starts over with its full length.
void Puncher::own_changed(Time now) {
    start_round(now);
}

void Puncher::peer_probing(Time now) {
    if (direct_ || round_end_)
        return;
    // Nothing is scheduled for a probe that comes too early; a later one asks again.
    if (last_round_ && now - *last_round_ < rejoin_after)
        return;
    start_round(now);
}

void Puncher::on_path(bool direct, Time now) {
    // Repeating the current state must change nothing, or each call would push back the retry or
    // the next check.
    if (direct == direct_)
        return;
    direct_ = direct;
    moving_ = false;
    answered_.reset();
    round_end_.reset();
    if (direct) {
        retry_at_.reset();
        last_check_ = now;
    } else {
        // Back on the relay: the direct path stopped answering. Try again
        // later, or sooner when candidates change.
        retry_at_ = now + retry_after;
    }
}

std::vector<SocketAddr> Puncher::due(Time now) {
    std::vector<SocketAddr> out;
    if (direct_)
        return out;
    if (!round_end_) {
        if (retry_at_ && now >= *retry_at_)
            start_round(now);
        if (!round_end_)
            return out;
    }
    // Tested before the candidates, so nothing is sent at the end itself. Called on time, a round
    // probes each address at 0, 200, ... 4800 ms, 25 times.
    if (now >= *round_end_) {
        round_end_.reset();
        retry_at_ = now + retry_after;
        return out;
    }
    for (auto& c : cands_) {
        if (c.next > now)
            continue;
        // Counted from now and not from the old time, so a late call sends one probe and does not
        // catch up on missed ones.
        c.next = now + probe_every;
        out.push_back(c.addr);
    }
    return out;
}

void Puncher::sent(const SocketAddr& to, const Nonce& n) {
    for (auto& c : cands_) {
        if (c.addr != to)
            continue;
        // The oldest nonce makes room. At one probe per 200 ms, eight nonces leave a reply about
        // 1.6 s to arrive before it is no longer recognised.
        if (c.out.size() == nonces_kept)
            c.out.erase(c.out.begin());
        c.out.push_back(n);
        return;
    }
}

bool Puncher::answered(const SocketAddr& from, const Nonce& echo) {
    for (auto& c : cands_) {
        if (c.addr != from)
            continue;
        auto it = std::find(c.out.begin(), c.out.end(), echo);
        if (it == c.out.end())
            return false;
        c.out.erase(it);  // each probe proves the path once
        // The first address to answer is kept and later ones do not replace it. On a direct path a
        // matching reply still returns true but picks no new target.
        if (!answered_ && !direct_)
            answered_ = from;
        return true;
    }
    return false;
}

std::optional<SocketAddr> Puncher::move_to() {
    if (!dialler_ || direct_ || moving_ || !answered_)
        return std::nullopt;
    // Holds back further offers until move_result or a change of path clears it, so one answer
    // does not start several moves.
    moving_ = true;
    return answered_;
}

void Puncher::move_result(bool ok) {
    moving_ = false;
    if (!ok)
        answered_.reset();  // the next answer (maybe another address) tries again
}

Puncher::Health Puncher::direct_health(Time now, Time last_rx, std::size_t pto_count) const {
    if (!direct_)
        return Health::fine;
    // Tested before the check, so a dead path is not probed again. With the peer last heard at 0 s
    // and each check reported through `checked`, checks fall at 5, 6 and 7 s and the path is dead
    // at 8 s.
    if (pto_count >= dead_ptos || now - last_rx >= dead_after)
        return Health::dead;
    if (now - last_rx >= quiet_after && now - last_check_ >= check_every)
        return Health::check;
    return Health::fine;
}

std::optional<Time> Puncher::deadline(Time last_rx) const {
    if (direct_) {
        if (!dialler_)
            return std::nullopt;
        Time t = std::max(last_rx + quiet_after, last_check_ + check_every);
        // The next check must not hide the end of the path: last heard at 0 s and checked at 7.5
        // s, the check would be due at 8.5 s, but the caller has to wake at 8 s.
        return std::min(t, last_rx + dead_after);
    }
    if (round_end_) {
        Time t = *round_end_;
        for (const auto& c : cands_)
            t = std::min(t, c.next);
        return t;
    }
    return retry_at_;
}

}  // namespace pt_net::punch
