// The hole-punching rules on their own: offers, probes, which addresses
// may be probed, the per-address limit and the punching state in virtual
// time.
#include "punch.hpp"

#include <gtest/gtest.h>

using namespace pt_net;
using namespace pt_net::punch;
using namespace std::chrono_literals;

namespace {

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return SocketAddr::v4({a, b, c, d}, port);
}
// The parse result is dereferenced unchecked, so pass only valid literals.
SocketAddr addr(std::string_view text) {
    return *SocketAddr::parse(text);
}

// Tag bytes run from 1 and key bytes from 0x80, so swapped or shifted fields would not compare
// equal. The candidates mix both address families, with an IPv4 one first.
Offer sample_offer() {
    Offer o;
    for (std::size_t i = 0; i < o.tag.size(); ++i)
        o.tag[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < o.key.size(); ++i)
        o.key[i] = static_cast<std::uint8_t>(0x80 + i);
    o.candidates = {addr("203.0.113.1:4000"), addr("[2001:db8::7]:4001"), addr("10.0.0.2:1")};
    return o;
}

}  // namespace

TEST(Punch, OfferRoundTripsAndRefusesBrokenBytes) {
    auto o = sample_offer();
    auto bytes = encode_offer(o);
    EXPECT_TRUE(std::equal(offer_magic.begin(), offer_magic.end(), bytes.begin()));
    auto back = decode_offer(bytes);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, o);

    // The largest legal offer: the maximum number of addresses, all in the longer IPv6 form and
    // distinct in their last byte. It must still fit max_offer_len.
    Offer full = o;
    full.candidates.clear();
    for (std::uint8_t i = 0; i < max_candidates; ++i)
        full.candidates.push_back(
            SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, i}, 9));
    auto full_bytes = encode_offer(full);
    EXPECT_LE(full_bytes.size(), max_offer_len);
    EXPECT_EQ(*decode_offer(full_bytes), full);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    // Edits a copy of the valid encoding, so each case built with it differs from good bytes in
    // one place and the other cases stay unaffected.
    auto with = [&](auto f) {
        auto b = bytes;
        f(b);
        return b;
    };
    // Offset of the address count: magic, one version byte, 8 bytes of tag, 32 of key. The version
    // sits at index 8, so this is 8 + 1 + 8 + 32 = 49, and the byte after it is the first
    // address's family.
    const std::size_t count_at = offer_magic.size() + 1 + 8 + 32;
    // The bytes hold three addresses. A count of 17 would also run past the end, yet the limit
    // error is expected, so the limit must be checked before the addresses are read. A count of 4
    // is within the limit and fails only when the bytes run out.
    const Case cases[] = {
        {"empty", {}, "candidate offer too short"},
        {"node frame", with([](auto& b) { b[0] = 0; }), "not a candidate offer"},
        {"newer version", with([](auto& b) { b[8] = 2; }), "unknown candidate offer version"},
        {"17 addresses", with([&](auto& b) { b[count_at] = 17; }),
         "candidate offer with more than 16 addresses"},
        {"count beyond the bytes", with([&](auto& b) { b[count_at] = 4; }),
         "candidate offer truncated"},
        {"cut inside an address", with([](auto& b) { b.resize(b.size() - 1); }),
         "candidate offer truncated"},
        {"trailing byte", with([](auto& b) { b.push_back(0); }),
         "candidate offer with trailing bytes"},
        {"family 5", with([&](auto& b) { b[count_at + 1] = 5; }),
         "candidate offer with an unknown address family"},
    };
    for (const auto& c : cases) {
        auto r = decode_offer(c.bytes);
        ASSERT_FALSE(r) << c.name;
        // The exact message is compared, so an input refused for the wrong reason fails too.
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

TEST(Punch, StreamsAreTakenForOffersOnlyByTheWholeMagic) {
    std::vector<std::uint8_t> magic(offer_magic.begin(), offer_magic.end());
    std::vector<std::uint8_t> partial(magic.begin(), magic.begin() + 3);
    // Differs from the magic in its first byte, so it is settled at once without waiting for more
    // data.
    std::vector<std::uint8_t> frame = {0, 0, 0, 12, 0, 1, 0, 0};
    std::vector<std::uint8_t> diverging = partial;
    diverging.push_back('x');
    // The second argument says whether the stream has ended. A proper prefix of the magic stays
    // undecided only while more bytes can come; the empty prefix follows the same rule.
    EXPECT_EQ(classify(magic, false), StreamKind::offer);
    EXPECT_EQ(classify(partial, false), StreamKind::undecided);
    EXPECT_EQ(classify(partial, true), StreamKind::other);  // ended before the magic did
    EXPECT_EQ(classify(frame, false), StreamKind::other);
    EXPECT_EQ(classify(diverging, false), StreamKind::other);
    EXPECT_EQ(classify({}, false), StreamKind::undecided);
    EXPECT_EQ(classify({}, true), StreamKind::other);
}

TEST(Punch, ProbesCarryAProofOnlyTheKeyMakes) {
    MacKey key{}, other{};
    key[0] = 1;
    other[0] = 2;
    Probe p{ProbeKind::reply,
            {1, 2, 3, 4, 5, 6, 7, 8},
            {9, 9, 9, 9, 9, 9, 9, 9},
            {7, 7, 7, 7, 7, 7, 7, 7}};
    auto d = seal_probe(p, key);
    std::span<const std::uint8_t> s(d);
    EXPECT_TRUE(is_probe_datagram(s));
    // The fields can be read without the key; only check_probe below ties them to it.
    EXPECT_EQ(peek_probe(s), p);
    EXPECT_TRUE(check_probe(s, key));
    EXPECT_FALSE(check_probe(s, other));
    // Flips the lowest bit of each byte in turn. Depending on the byte, either the shape test or
    // the proof may catch it, so the two are only required not to pass together.
    for (std::size_t i = 0; i < d.size(); ++i) {
        auto bent = d;
        bent[i] ^= 0x01;
        EXPECT_FALSE(is_probe_datagram(bent) && check_probe(bent, key)) << "byte " << i;
    }
    // A QUIC v1 long header (first byte 0xc0 with version 1) and short
    // headers with or without the fixed bit are never probes.
    auto quic = d;
    // Bytes 1 to 4 are where a QUIC long header carries its version, here set to 1 while the first
    // byte stays as sealed.
    quic[1] = 0, quic[2] = 0, quic[3] = 0, quic[4] = 1;
    EXPECT_FALSE(is_probe_datagram(quic));
    auto shorthdr = d;
    // 0x01 has both the long-header bit (0x80) and the fixed bit (0x40) clear.
    shorthdr[0] = 0x01;
    EXPECT_FALSE(is_probe_datagram(shorthdr));
    // One extra byte is enough to be refused: the length must match exactly.
    std::vector<std::uint8_t> longer(d.begin(), d.end());
    longer.push_back(0);
    EXPECT_FALSE(is_probe_datagram(longer));
}

TEST(Punch, OnlySafeAddressesAreProbed) {
    // The socket lists decide what is reachable: wild covers IPv4 at index 0 and IPv6 at index 1,
    // loop only IPv4 loopback. The own list holds the endpoint's addresses, which must not be
    // probed.
    const std::vector<SocketAddr> wild = {v4(0, 0, 0, 0, 5000), addr("[::]:5001")};
    const std::vector<SocketAddr> loop = {v4(127, 0, 0, 1, 5000)};
    const std::vector<SocketAddr> own = {v4(192, 168, 1, 5, 5000), v4(127, 0, 0, 1, 5000)};
    struct Case {
        const char* name;
        SocketAddr cand;
        const std::vector<SocketAddr>* socks;
        bool usable;
    };
    // The same loopback candidate is refused with wildcard sockets but accepted with a loopback
    // one, and a network address is the reverse for loopback. The "our own address" case matches
    // the own list in both IP and port.
    const Case cases[] = {
        {"public IPv4", v4(203, 0, 113, 1, 4000), &wild, true},
        {"private IPv4", v4(10, 1, 0, 10, 4000), &wild, true},
        {"global IPv6", addr("[2001:db8::1]:4000"), &wild, true},
        {"port 0", v4(203, 0, 113, 1, 0), &wild, false},
        {"unspecified", v4(0, 0, 0, 0, 4000), &wild, false},
        {"unspecified IPv6", addr("[::]:4000"), &wild, false},
        {"multicast", v4(224, 0, 0, 251, 5353), &wild, false},
        {"multicast IPv6", addr("[ff02::1]:4000"), &wild, false},
        {"broadcast", v4(255, 255, 255, 255, 4000), &wild, false},
        {"IPv4-mapped", addr("[::ffff:10.0.0.1]:4000"), &wild, false},
        {"link-local IPv6", addr("[fe80::1]:4000"), &wild, false},
        {"our own address", v4(192, 168, 1, 5, 5000), &wild, false},
        {"loopback from a remote peer", v4(127, 0, 0, 1, 4000), &wild, false},
        {"loopback IPv6 from a remote peer", addr("[::1]:4000"), &wild, false},
        {"loopback on a loopback-bound endpoint", v4(127, 0, 0, 1, 4000), &loop, true},
        {"a network address on a loopback-bound endpoint", v4(10, 1, 0, 10, 4000), &loop, false},
        {"IPv6 with IPv4 sockets only", addr("[2001:db8::1]:4000"), &loop, false},
    };
    for (const auto& c : cases) {
        std::vector<SocketAddr> offered = {c.cand};
        auto got = usable_candidates(offered, *c.socks, own);
        EXPECT_EQ(got.size(), c.usable ? 1u : 0u) << c.name;
    }
    // Duplicates go; the list is cut at 16.
    std::vector<SocketAddr> many;
    // i / 2 lists each port twice: 40 entries, 20 distinct, ports 1000 to 1019. Cutting before
    // removing duplicates would leave only 8, so 16 results prove the order of the two steps, and
    // port 1001 in second place shows that the offered order is kept.
    for (std::uint16_t i = 0; i < 40; ++i)
        many.push_back(v4(198, 51, 100, 1, static_cast<std::uint16_t>(1000 + i / 2)));
    auto got = usable_candidates(many, wild, own);
    EXPECT_EQ(got.size(), max_candidates);
    EXPECT_EQ(got[1], v4(198, 51, 100, 1, 1001));
    // The result is an index into the socket list, picked by address family.
    EXPECT_EQ(socket_for(addr("[2001:db8::1]:1"), wild), 1u);
    EXPECT_EQ(socket_for(v4(10, 0, 0, 1, 1), wild), 0u);
}

TEST(Punch, AddressLimiterHoldsEachAddressToAFewPerSecond) {
    AddressLimiter lim;
    Time t0{};
    auto victim = v4(198, 51, 100, 7, 1);
    int allowed = 0;
    // A hundred tries at one instant, on ports 1 to 100, so no allowance can refill between them.
    for (int i = 0; i < 100; ++i)
        allowed += lim.allow(victim.with_port(static_cast<std::uint16_t>(1 + i)), t0);
    EXPECT_EQ(allowed, AddressLimiter::burst);           // ports share the IP's allowance
    EXPECT_TRUE(lim.allow(v4(198, 51, 100, 8, 1), t0));  // another IP has its own
    // At 20 per second, 10 ms earns only 0.2 of a probe, which is not enough for one.
    EXPECT_FALSE(lim.allow(victim, t0 + 10ms));
    EXPECT_TRUE(lim.allow(victim, t0 + 100ms));  // 20 per second: 2 after 100 ms
    EXPECT_TRUE(lim.allow(victim, t0 + 100ms));
    EXPECT_FALSE(lim.allow(victim, t0 + 100ms));

    // Past the table's bound only addresses whose allowance refilled are
    // forgotten; new ones are refused while every tracked one is busy.
    AddressLimiter busy;
    // Splitting i over the last two bytes gives each entry its own address. Each spends one probe
    // at t0, so none is back at its full allowance when the next address asks.
    for (std::size_t i = 0; i < AddressLimiter::max_tracked; ++i)
        ASSERT_TRUE(busy.allow(
            SocketAddr::v4({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                           1),
            t0));
    EXPECT_FALSE(busy.allow(v4(11, 0, 0, 1, 1), t0));
    // One spent probe takes 50 ms to earn back, so after a second the old entries can make room.
    EXPECT_TRUE(busy.allow(v4(11, 0, 0, 1, 1), t0 + 1s));
}

namespace {

// Virtual time: the Puncher is handed the time with its calls, so minutes pass here without
// sleeping.
struct Clock {
    Time now{};
    void advance(std::chrono::milliseconds d) { now += d; }
};

// Distinct for distinct n; the 50 probes of the longest test below stay well inside one byte.
Nonce nonce(std::uint8_t n) {
    return Nonce{n, 0, 0, 0, 0, 0, 0, 0};
}

}  // namespace

TEST(Puncher, RoundsProbeEachCandidateFiveTimesASecondForFiveSeconds) {
    Clock clk;
    Puncher p(true);
    auto a = v4(203, 0, 113, 2, 4000), b = v4(10, 2, 0, 10, 4000);
    // With no candidates known there is nothing to send and no time to wake up for.
    EXPECT_TRUE(p.due(clk.now).empty());
    EXPECT_FALSE(p.deadline(clk.now));
    p.peer_candidates({a, b}, clk.now);
    EXPECT_TRUE(p.in_round());
    std::size_t probes = 0;
    auto start = clk.now;
    // Drives the Puncher as an event loop would: take the due addresses, report each as sent with
    // its nonce, then sleep until the deadline. The round's end is tested after due(), because
    // that call is what ends it. Stepping at least 1 ms keeps the loop from standing still on a
    // deadline already reached.
    for (;;) {
        auto d = p.due(clk.now);
        for (auto& to : d)
            p.sent(to, nonce(static_cast<std::uint8_t>(probes)));
        probes += d.size();
        if (!p.in_round())
            break;
        auto next = p.deadline(clk.now);
        ASSERT_TRUE(next);
        clk.now = std::max(*next, clk.now + 1ms);
    }
    // Each address is probed at 0, 200, up to 4800 ms, which makes 25 times; at 5000 ms the round
    // ends without another probe.
    EXPECT_EQ(probes, 2 * 25u);  // 5 s at 200 ms
    EXPECT_EQ(clk.now, start + Puncher::round_length);
    // Nothing more until the retry a minute later.
    EXPECT_EQ(p.deadline(clk.now), clk.now + Puncher::retry_after);
    clk.advance(30s);
    EXPECT_TRUE(p.due(clk.now).empty());
    // The same list again is no change; a changed one starts a round now.
    p.peer_candidates({a, b}, clk.now);
    EXPECT_FALSE(p.in_round());
    // Dropping b counts as a change, and the last round began 35 s ago, so the new one need not
    // wait. Only a is due in it.
    p.peer_candidates({a}, clk.now);
    EXPECT_TRUE(p.in_round());
    EXPECT_EQ(p.due(clk.now).size(), 1u);
}

TEST(Puncher, OnlyTheDiallerMovesAndOnlyToAnAddressThatAnswered) {
    Clock clk;
    auto a = v4(203, 0, 113, 2, 4000), b = v4(10, 2, 0, 10, 4000);
    Puncher acceptor(false), dialler(true);
    // Both roles get the same candidates and nonces, so the differences below come from the role
    // alone.
    for (auto* p : {&acceptor, &dialler}) {
        p->peer_candidates({a, b}, clk.now);
        auto d = p->due(clk.now);
        ASSERT_EQ(d.size(), 2u);
        p->sent(a, nonce(1));
        p->sent(b, nonce(2));
    }
    // A reply from elsewhere, or with a nonce never sent there, proves nothing.
    EXPECT_FALSE(dialler.answered(v4(198, 51, 100, 9, 4000), nonce(1)));
    // Nonce 2 was sent to b, so an answer from a cannot use it: address and nonce must belong to
    // the same probe.
    EXPECT_FALSE(dialler.answered(a, nonce(2)));
    EXPECT_FALSE(dialler.move_to());
    EXPECT_TRUE(dialler.answered(a, nonce(1)));
    EXPECT_FALSE(dialler.answered(a, nonce(1)));  // each probe proves once
    EXPECT_EQ(dialler.move_to(), a);
    EXPECT_FALSE(dialler.move_to());  // one move at a time
    // Reporting the result frees the Puncher for another move, but the failed address needs a
    // fresh answer before it is offered again.
    dialler.move_result(false);
    EXPECT_FALSE(dialler.move_to());  // that answer is used up
    EXPECT_TRUE(dialler.answered(b, nonce(2)));
    EXPECT_EQ(dialler.move_to(), b);
    dialler.move_result(true);
    dialler.on_path(true, clk.now);
    EXPECT_TRUE(dialler.due(clk.now).empty());  // no probing on a direct path

    // The acceptor does record a valid answer, yet it still proposes no move of its own.
    EXPECT_TRUE(acceptor.answered(a, nonce(1)));
    EXPECT_FALSE(acceptor.move_to());
}

TEST(Puncher, PeerProbesStartARoundButNotTooOften) {
    Clock clk;
    Puncher p(false);
    auto a = v4(203, 0, 113, 2, 4000);
    p.peer_candidates({a}, clk.now);
    // The round lasts 5 s, but time passing does not end it by itself; the due() call at 6 s does.
    clk.advance(6s);
    (void)p.due(clk.now);  // the round ends
    EXPECT_FALSE(p.in_round());
    p.peer_probing(clk.now);
    EXPECT_FALSE(p.in_round());  // 6 s after the last round started
    // Now 11 s after the round started, which is past the 10 s spacing that held back the first
    // attempt.
    clk.advance(5s);
    p.peer_probing(clk.now);
    EXPECT_TRUE(p.in_round());
    // Our own addresses changing starts one at once too.
    clk.advance(6s);
    (void)p.due(clk.now);
    // Only 6 s have passed since the round that began at 11 s. A probing peer would still have to
    // wait, but a change of our own addresses does not.
    p.own_changed(clk.now);
    EXPECT_TRUE(p.in_round());
}

TEST(Puncher, PeerListChangesJoinTheRoundOrWaitTheirTurn) {
    Clock clk;
    Puncher p(true);
    auto a = v4(203, 0, 113, 2, 4000), b = v4(10, 2, 0, 10, 4000), c = v4(198, 51, 100, 3, 9);
    p.peer_candidates({a}, clk.now);
    ASSERT_EQ(p.due(clk.now), std::vector<SocketAddr>{a});
    p.sent(a, nonce(1));
    // A new address joins the running round at once; the old one keeps its
    // turn and its outstanding probe.
    clk.advance(50ms);
    p.peer_candidates({a, b}, clk.now);
    // Address a was probed at 0 and is next due at 200 ms, so at 50 ms only the newcomer b is
    // returned.
    EXPECT_EQ(p.due(clk.now), std::vector<SocketAddr>{b});
    EXPECT_TRUE(p.answered(a, nonce(1)));
    clk.advance(6s);
    (void)p.due(clk.now);
    EXPECT_FALSE(p.in_round());
    // A peer changing its list right after a round waits for its turn:
    // one round per 10 s however often it changes.
    p.peer_candidates({c}, clk.now);
    EXPECT_FALSE(p.in_round());
    // Replaces the waiting list instead of queueing behind it: when the round comes, a and c are
    // probed.
    p.peer_candidates({a, c}, clk.now + 1s);
    EXPECT_FALSE(p.in_round());
    // The wait is counted from the start of the last round, at time zero, so further list changes
    // do not push it back.
    EXPECT_EQ(p.deadline(clk.now), Time{} + Puncher::rejoin_after);
    clk.now = Time{} + Puncher::rejoin_after;
    // This one call both starts the postponed round and returns its first probes.
    EXPECT_EQ(p.due(clk.now).size(), 2u);
    EXPECT_TRUE(p.in_round());
}

TEST(Puncher, DirectPathIsCheckedWhenQuietAndGivenUp) {
    Clock clk;
    Puncher p(true);
    auto a = v4(203, 0, 113, 2, 4000);
    p.peer_candidates({a}, clk.now);
    p.on_path(true, clk.now);
    using H = Puncher::Health;
    // The time of the last packet received on the direct path; the caller keeps it and passes it
    // in.
    auto rx = clk.now;
    EXPECT_EQ(p.direct_health(clk.now, rx, 0), H::fine);
    // Reaching dead_ptos condemns the path at once, even though a packet arrived this very
    // instant.
    EXPECT_EQ(p.direct_health(clk.now, rx, Puncher::dead_ptos), H::dead);
    // On a direct path the next wake-up is the moment it would count as quiet, not a probing turn.
    EXPECT_EQ(p.deadline(rx), rx + Puncher::quiet_after);
    // One millisecond short of the limit is still fine; reaching it exactly asks for a check.
    clk.advance(Puncher::quiet_after - 1ms);
    EXPECT_EQ(p.direct_health(clk.now, rx, 0), H::fine);
    clk.advance(1ms);
    EXPECT_EQ(p.direct_health(clk.now, rx, 0), H::check);
    // Records that a check went out, so another is asked for only after a further second of
    // silence, not at 500 ms.
    p.checked(clk.now);
    EXPECT_EQ(p.direct_health(clk.now + 500ms, rx, 0), H::fine);
    EXPECT_EQ(p.direct_health(clk.now + 1s, rx, 0), H::check);
    // An answer (or any packet) makes it fine again.
    rx = clk.now + 1s;
    EXPECT_EQ(p.direct_health(clk.now + 1s, rx, 0), H::fine);
    // Silence alone is enough here: the count passed is 0, and dead takes precedence over another
    // check.
    EXPECT_EQ(p.direct_health(rx + Puncher::dead_after, rx, 0), H::dead);
    // Back on the relay: the next round comes a minute later.
    clk.now = rx + Puncher::dead_after;
    p.on_path(false, clk.now);
    EXPECT_TRUE(p.due(clk.now).empty());
    EXPECT_EQ(p.deadline(clk.now), clk.now + Puncher::retry_after);
    clk.advance(60s);
    // The candidate learned before the move is still remembered, so the retry needs no new list
    // from the peer.
    EXPECT_EQ(p.due(clk.now).size(), 1u);
}
