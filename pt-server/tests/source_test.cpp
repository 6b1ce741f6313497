/*
 * Checks how the server limits connections per source and how it picks address hints. The tracker
 * tests build a Source by hand, ask try_acquire for a guard and read an empty result as a refusal.
 * A guard keeps its place until it is destroyed, so tests that need places to stay taken hold the
 * guards in a vector or a local, and drop them to see places come back. The hint tests are tables
 * of inputs with the exact group or ordered list they must give.
 */
#include "source.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "hints.hpp"

namespace pt_server::server {
namespace {

Source direct(const std::string& text) {
    Source s;
    s.kind = Source::direct;
    s.addr = *pt_net::SocketAddr::parse(text);
    return s;
}

// Only byte 0 follows k, so relayed(1) and relayed(2) are different peers and two calls with the
// same k are the same peer.
Source relayed(std::uint8_t k) {
    Source s;
    s.kind = Source::relayed;
    std::array<std::uint8_t, 32> b{};
    b[0] = k;
    b[31] = 1;
    s.peer = pt_net::PeerKey(b);
    return s;
}

TEST(SourceTracker, CountsBySource) {
    auto t = SourceTracker::create(32, 1000);
    std::vector<SourceGuard> held;
    // The ports run from 1000 to 1031 on one address, so all 32 guards count against one source:
    // the port plays no part.
    for (int i = 0; i < 32; ++i) {
        auto g = t->try_acquire(direct("203.0.113.7:" + std::to_string(1000 + i)));
        ASSERT_TRUE(g && g->counted()) << i;
        held.push_back(std::move(*g));
    }
    EXPECT_FALSE(t->try_acquire(direct("203.0.113.7:9")));
    EXPECT_TRUE(t->try_acquire(direct("203.0.113.8:9")));
    held.pop_back();
    auto again = t->try_acquire(direct("203.0.113.7:9"));
    EXPECT_TRUE(again);
    again.reset();
    held.clear();
    EXPECT_EQ(t->entries(), 0u) << "entries go with their last connection";
}

TEST(SourceTracker, SharedAndExemptSources) {
    struct Case {
        const char* name;
        std::string a, b;  // counted as one source or not
        bool shared;
    };
    const Case cases[] = {
        {"same /64", "[2001:db8:1:2::a]:1", "[2001:db8:1:2::b]:2", true},
        {"another /64", "[2001:db8:1:2::a]:1", "[2001:db8:1:3::a]:1", false},
        {"IPv4-mapped", "[::ffff:198.51.100.1]:1", "198.51.100.1:2", true},
        {"another address", "198.51.100.1:1", "198.51.100.2:1", false},
    };
    for (const auto& c : cases) {
        // With one place per source, the second attempt is refused exactly when b counts as the
        // same source as a. The guard g has to stay alive until then.
        auto t = SourceTracker::create(1, 1000);
        auto g = t->try_acquire(direct(c.a));
        ASSERT_TRUE(g) << c.name;
        EXPECT_EQ(!t->try_acquire(direct(c.b)).has_value(), c.shared) << c.name;
    }
    // Loopback is never counted, however often; it still needs permits.
    auto t = SourceTracker::create(1, 1000);
    std::vector<SourceGuard> held;
    for (const char* a : {"127.0.0.1:1", "127.1.2.3:1", "[::1]:1", "[::ffff:127.0.0.1]:1"}) {
        for (int i = 0; i < 3; ++i) {
            auto g = t->try_acquire(direct(a));
            ASSERT_TRUE(g) << a;
            EXPECT_FALSE(g->counted()) << a;
            held.push_back(std::move(*g));
        }
    }
    EXPECT_TRUE(t->try_acquire(Source{}).has_value()) << "unknown kinds are exempt";
    EXPECT_EQ(t->entries(), 0u);
    // Per-source counting off: nothing counted but relayed totals.
    auto off = SourceTracker::create(0, 1000);
    auto g1 = off->try_acquire(direct("203.0.113.7:1"));
    auto g2 = off->try_acquire(direct("203.0.113.7:1"));
    EXPECT_TRUE(g1 && g2 && !g1->counted());
}

TEST(SourceTracker, RelayedCap) {
    // The relayed cap is three quarters of the total: 1000 gives 750 and 8 gives 6. A total of 3
    // gives 3, where 2.25 rounded down would be 2.
    EXPECT_EQ(SourceTracker::create(32, 1000)->relayed_cap(), 750u);
    EXPECT_EQ(SourceTracker::create(32, 3)->relayed_cap(), 3u);
    auto t = SourceTracker::create(32, 8);  // relayed cap 6
    std::vector<SourceGuard> held;
    // Six different keys stay far below the 32 per source, so the refusal of the seventh can only
    // come from the relayed total.
    for (std::uint8_t k = 1; k <= 6; ++k)
        held.push_back(std::move(*t->try_acquire(relayed(k))));
    EXPECT_FALSE(t->try_acquire(relayed(7))) << "the relayed total is full";
    EXPECT_TRUE(t->try_acquire(direct("203.0.113.7:1"))) << "direct attempts still come in";
    held.pop_back();
    EXPECT_EQ(t->relayed(), 5u);
    // One relayed key has its own cap, whichever relay it came through.
    auto u = SourceTracker::create(2, 1000);
    // Both guards are held, so a third attempt for key 1 passes its limit of 2, while the relayed
    // total of 750 is nowhere near full.
    auto a = u->try_acquire(relayed(1)), b = u->try_acquire(relayed(1));
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(u->try_acquire(relayed(1)));
    EXPECT_TRUE(u->try_acquire(relayed(2)));
}

TEST(Hints, AddressGroups) {
    struct Case {
        const char* addr;
        int group;
    };
    const Case cases[] = {
        {"172.15.0.1:1", 0},
        {"172.32.0.1:1", 0},
        {"172.16.0.1:1", 1},
        {"172.31.255.254:1", 1},
        {"169.254.1.1:1", 2},
        {"100.64.0.1:1", 0},
        {"10.1.2.3:1", 1},
        {"192.168.1.9:1", 1},
        {"127.0.0.1:1", 2},
        {"0.0.0.0:1", 0},
        {"[fd12::1]:1", 1},
        {"[fe80::1]:1", 2},
        {"[::ffff:192.168.0.5]:1", 1},
        {"[::ffff:127.0.0.1]:1", 2},
        {"[::]:1", 0},
        {"[::1]:1", 2},
        {"[2001:db8::5]:1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(address_group(*pt_net::SocketAddr::parse(c.addr)), c.group) << c.addr;
}

std::vector<pt_net::SocketAddr> addrs(std::initializer_list<const char*> texts) {
    std::vector<pt_net::SocketAddr> out;
    for (auto* t : texts)
        out.push_back(*pt_net::SocketAddr::parse(t));
    return out;
}

TEST(Hints, OrderAndFallback) {
    using V = std::vector<std::string>;
    const std::optional<std::string> none;
    const std::string ep_relay = "http://127.0.0.1:3340/", own = "http://127.0.0.1:3340";
    struct Case {
        const char* name;
        std::vector<pt_net::SocketAddr> direct;
        std::optional<std::string> endpoint_relay, own_relay;
        std::vector<pt_net::SocketAddr> bound;
        V want;
    };
    const Case cases[] = {
        {"public first, 3 at most",
         addrs({"203.0.113.7:4000", "10.1.2.3:4000", "127.0.0.1:4000", "192.168.1.9:4000",
                "[2001:db8::5]:4000"}),
         none,
         none,
         {},
         {"203.0.113.7:4000", "[2001:db8::5]:4000", "10.1.2.3:4000"}},
        {"one address", addrs({"127.0.0.1:9"}), none, none, {}, {"127.0.0.1:9"}},
        {"the endpoint's relay",
         addrs({"10.0.0.1:9"}),
         ep_relay,
         own,
         {},
         {"10.0.0.1:9", ep_relay}},
        {"the own relay's URL when the endpoint has none", {}, none, own, {}, {own}},
        {"fallback: 0.0.0.0 becomes 127.0.0.1",
         {},
         none,
         none,
         addrs({"0.0.0.0:7000", "[::]:7000"}),
         {"127.0.0.1:7000"}},
        {"fallback: the first IPv4 socket",
         {},
         none,
         none,
         addrs({"[::]:1", "10.0.0.2:5"}),
         {"10.0.0.2:5"}},
        {"nothing at all", {}, none, none, addrs({"[::]:1"}), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_hints(c.direct, c.endpoint_relay, c.own_relay, c.bound), c.want) << c.name;

    auto k = hint_kinds({"203.0.113.7:4000", "https://relay.example.com"});
    EXPECT_EQ(k.addresses, 1u);
    EXPECT_TRUE(k.relay);
    k = hint_kinds({});
    EXPECT_EQ(k.addresses, 0u);
    EXPECT_FALSE(k.relay);
}

}  // namespace
}  // namespace pt_server::server
