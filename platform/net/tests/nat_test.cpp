// Hole punching through NATs made of network namespaces:
//   pub   203.0.113.0/24 (a bridge): the relay at .10, the routers' outside
//         legs at .1 (natA) and .2 (natB)
//   natA  masquerades home A, 10.1.0.0/24 on a bridge: host A at .10 and a
//         stranger ("evil") at .66
//   natB  masquerades home B, 10.2.0.0/24: host B at .10
// A port-keeping masquerade can be punched; one with random ports on both
// sides cannot. Runs as root with ip and nft; skips otherwise.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "co_test.hpp"
#include "endpoint.hpp"
#include "netns.hpp"
#include "punch.hpp"
#include "relay_server.hpp"
#include "relay_tls.hpp"
#include "test_cert.hpp"

using namespace pt_net;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using pt_net::test::wait_until;

namespace {

const std::string proto = "plumtrove/1";

std::function<void()> on_timeout;

template <typename F>
void run(F body, std::chrono::seconds limit = 40s) {
    test::run_body(std::move(body), limit, on_timeout);
}

enum class Nat { keeps_ports, random_ports };

struct Lab {
    test::NetLab ns{{"pub", "na", "nb", "a", "b", "e"}, true};
    RelayServer relay;
    std::string url;
    Endpoint a, b;
    bool ready = false;

    explicit Lab(Nat nat) {
        if (!ns.ok())
            return;
        on_timeout = [this] { ns.remove(); };
        const auto t = ns.tag();
        const auto pub = ns.ns("pub"), na = ns.ns("na"), nb = ns.ns("nb"), ha = ns.ns("a"),
                   hb = ns.ns("b"), he = ns.ns("e");
        std::vector<std::string> cmds = {
            // veth pairs: pub-natA, pub-natB, natA-A, natA-evil, natB-B
            "ip link add v" + t + "pa type veth peer name v" + t + "ap",
            "ip link add v" + t + "pb type veth peer name v" + t + "bp",
            "ip link add v" + t + "na type veth peer name v" + t + "an",
            "ip link add v" + t + "ne type veth peer name v" + t + "en",
            "ip link add v" + t + "nb type veth peer name v" + t + "bn",
            "ip link set v" + t + "pa netns " + pub,
            "ip link set v" + t + "pb netns " + pub,
            "ip link set v" + t + "ap netns " + na,
            "ip link set v" + t + "bp netns " + nb,
            "ip link set v" + t + "na netns " + na,
            "ip link set v" + t + "an netns " + ha,
            "ip link set v" + t + "ne netns " + na,
            "ip link set v" + t + "en netns " + he,
            "ip link set v" + t + "nb netns " + nb,
            "ip link set v" + t + "bn netns " + hb,
            // the public side
            "ip -n " + pub + " link add br0 type bridge",
            "ip -n " + pub + " link set v" + t + "pa master br0",
            "ip -n " + pub + " link set v" + t + "pb master br0",
            "ip -n " + pub + " addr add 203.0.113.10/24 dev br0",
            "ip -n " + pub + " link set br0 up",
            "ip -n " + pub + " link set v" + t + "pa up",
            "ip -n " + pub + " link set v" + t + "pb up",
            "ip -n " + na + " addr add 203.0.113.1/24 dev v" + t + "ap",
            "ip -n " + na + " link set v" + t + "ap up",
            "ip -n " + nb + " addr add 203.0.113.2/24 dev v" + t + "bp",
            "ip -n " + nb + " link set v" + t + "bp up",
            // home A: a bridge with A and the stranger
            "ip -n " + na + " link add lan type bridge",
            "ip -n " + na + " link set v" + t + "na master lan",
            "ip -n " + na + " link set v" + t + "ne master lan",
            "ip -n " + na + " addr add 10.1.0.1/24 dev lan",
            "ip -n " + na + " link set lan up",
            "ip -n " + na + " link set v" + t + "na up",
            "ip -n " + na + " link set v" + t + "ne up",
            "ip -n " + ha + " addr add 10.1.0.10/24 dev v" + t + "an",
            "ip -n " + ha + " link set v" + t + "an up",
            "ip -n " + ha + " route add default via 10.1.0.1",
            "ip -n " + he + " addr add 10.1.0.66/24 dev v" + t + "en",
            "ip -n " + he + " link set v" + t + "en up",
            "ip -n " + he + " route add default via 10.1.0.1",
            // home B
            "ip -n " + nb + " addr add 10.2.0.1/24 dev v" + t + "nb",
            "ip -n " + nb + " link set v" + t + "nb up",
            "ip -n " + hb + " addr add 10.2.0.10/24 dev v" + t + "bn",
            "ip -n " + hb + " link set v" + t + "bn up",
            "ip -n " + hb + " route add default via 10.2.0.1",
        };
        const std::string flags = nat == Nat::keeps_ports ? "persistent" : "random,fully-random";
        for (auto [r, out] : {std::pair{na, "v" + t + "ap"}, std::pair{nb, "v" + t + "bp"}}) {
            cmds.push_back("ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1");
            // Unsolicited packets to the router itself are dropped before
            // their connection entry is confirmed, so they never take the
            // port an inside host's mapping needs (as a home router does).
            std::string rules =
                "table ip nat {\n chain post { type nat hook postrouting priority 100;"
                " oifname \"" +
                out + "\" masquerade " + flags +
                "; }\n}\n"
                "table ip filter {\n"
                " chain forward_filter { type filter hook forward priority 0; policy drop;"
                " ct state established,related accept; iifname != \"" +
                out +
                "\" accept; }\n"
                " chain input_filter { type filter hook input priority 0;"
                " iifname \"" +
                out + "\" ct state new drop; }\n}\n";
            cmds.push_back("printf '%s' '" + rules + "' | ip netns exec " + r + " nft -f -");
        }
        if (!ns.run(cmds))
            return;
        // The relay: plain HTTP for the links, QUIC address discovery beside
        // it (whose listener needs a certificate on file, never used there).
        ns.in("pub", [&] {
            auto fd = listen_tcp(SocketAddr::v4({203, 0, 113, 10}, 0));
            ASSERT_TRUE(fd) << fd.error().full();
            auto [cert, key] = test::make_cert();
            RelayServerConfig c;
            c.http_fd = *fd;
            c.tls = TlsServerConfig::fixed(*CertifiedKey::from_pem(cert, key));
            c.quic_bind = SocketAddr::v4({203, 0, 113, 10}, 0);
            auto s = RelayServer::start(std::move(c));
            ASSERT_TRUE(s) << s.error().full();
            relay = *s;
        });
        if (!relay.http_addr())
            return;
        url = "http://" + relay.http_addr()->to_string();
        auto make = [&] {
            EndpointConfig c;
            c.alpns = {proto};
            c.transport = node_transport_config();
            c.relays = {url};
            auto ep = Endpoint::bind(std::move(c));
            EXPECT_TRUE(ep) << ep.error().full();
            return *ep;
        };
        ns.in("a", [&] { a = make(); });
        ns.in("b", [&] { b = make(); });
        ready = true;
    }
    ~Lab() {
        relay.shutdown();
        on_timeout = nullptr;
    }
    bool ok() const { return ns.ok() && ready; }
};

bool has_prefix(const OwnAddr& own, const std::string& prefix) {
    for (auto& d : own.direct)
        if (d.to_string().rfind(prefix, 0) == 0)
            return true;
    return false;
}

Task<bool> path_becomes(Connection c, bool direct, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto known = c.paths();
    while (known.empty() || known[0].is_direct() != direct) {
        asio::steady_timer t(ex, deadline);
        auto r = co_await (c.path_change(known) || t.async_wait(asio::use_awaitable));
        if (r.index() != 0 || !std::get<0>(r))
            co_return false;
        known = *std::get<0>(r);
    }
    co_return true;
}

// Online, with the address the relay sees; then a dial from A to B's whole
// address, which the relay wins (B's direct addresses are behind its NAT).
// The acceptor reports whether the attempt it took came through the relay.
Task<std::optional<std::pair<Connection, Connection>>> meet(Lab& lab) {
    if (!co_await lab.a.wait_online(5000ms) || !co_await lab.b.wait_online(5000ms))
        co_return std::nullopt;
    bool seen = co_await wait_until(
        [&] {
            return has_prefix(lab.a.own_addr(), "203.0.113.1:") &&
                   has_prefix(lab.b.own_addr(), "203.0.113.2:");
        },
        10000ms);
    EXPECT_TRUE(seen) << "the relay's address discovery did not report the NATs' addresses";
    bool via_relay = false;
    auto accept = [&]() -> Task<pt_base::Result<Connection>> {
        auto in = co_await lab.b.accept();
        if (!in)
            co_return std::unexpected(in.error());
        via_relay = in->relay_url().has_value();
        co_return co_await in->accept();
    };
    auto [dial, acc] = co_await (lab.a.connect(lab.b.node_addr(), proto) && accept());
    if (!dial || !acc) {
        ADD_FAILURE() << (dial ? acc.error().full() : dial.error().full());
        co_return std::nullopt;
    }
    EXPECT_TRUE(via_relay);
    co_return std::pair{*dial, *acc};
}

Task<bool> copy(Connection from, Connection to, std::size_t n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
    auto send = [&]() -> Task<bool> {
        auto s = co_await from.open_uni();
        co_return s&& co_await s->write_all(data) && s->finish();
    };
    auto recv = [&]() -> Task<bool> {
        auto s = co_await to.accept_uni();
        if (!s)
            co_return false;
        auto got = co_await s->read_to_end(n + 1);
        co_return got&&* got == data;
    };
    auto [a, b] = co_await (send() && recv());
    co_return a&& b;
}

}  // namespace

TEST(DirectPathsNat, PortKeepingNatMovesToDirectAndTheRelayFallsSilent) {
    Lab lab(Nat::keeps_ports);
    if (!lab.ns.ok())
        GTEST_SKIP() << lab.ns.why();
    ASSERT_TRUE(lab.ok());
    run([&]() -> Task<void> {
        auto conns = co_await meet(lab);
        CO_ASSERT(conns);
        auto [dial, acc] = *conns;
        auto [d, c] =
            co_await (path_becomes(dial, true, 10000ms) && path_becomes(acc, true, 10000ms));
        CO_ASSERT(d && c);
        // Each side reaches the other at its NAT's outside address.
        EXPECT_EQ(dial.paths()[0].remote.to_string().rfind("203.0.113.2:", 0), 0u)
            << dial.paths()[0].remote.to_string();
        EXPECT_EQ(acc.paths()[0].remote.to_string().rfind("203.0.113.1:", 0), 0u)
            << acc.paths()[0].remote.to_string();
        // The relay carries none of the data after the move. The dialler,
        // which moved, sends nothing there. The acceptor's QUIC checks the
        // old path when the peer moves (against off-path attackers) with
        // padded 1,200-byte packets, and repeats them while its check of the
        // new path is unanswered, which under load can last into the copies:
        // a few kilobytes, where data would be megabytes.
        EXPECT_TRUE(co_await copy(dial, acc, 1 << 20));
        EXPECT_TRUE(co_await copy(acc, dial, 1 << 20));
        const auto a0 = lab.a.test_path_counters(), b0 = lab.b.test_path_counters();
        EXPECT_TRUE(co_await copy(dial, acc, 4 << 20));
        EXPECT_TRUE(co_await copy(acc, dial, 4 << 20));
        const auto a1 = lab.a.test_path_counters(), b1 = lab.b.test_path_counters();
        EXPECT_EQ(a1.relay_bytes_sent, a0.relay_bytes_sent) << "the dialler used the relay";
        EXPECT_LT(b1.relay_bytes_sent - b0.relay_bytes_sent, 64u << 10)
            << "the acceptor sent data through the relay";
        EXPECT_EQ(a1.fallbacks + b1.fallbacks, 0u) << "a side fell back to the relay";
        co_await lab.a.close();
        co_await lab.b.close();
    });
}

TEST(DirectPathsNat, RandomPortNatStaysOnTheRelayAndForgedProbesMoveNothing) {
    Lab lab(Nat::random_ports);
    if (!lab.ns.ok())
        GTEST_SKIP() << lab.ns.why();
    ASSERT_TRUE(lab.ok());
    auto a_port = lab.a.bound_sockets()[0].port();
    run([&]() -> Task<void> {
        auto conns = co_await meet(lab);
        CO_ASSERT(conns);
        auto [dial, acc] = *conns;
        // Most of a punching round goes by on both sides without an answer.
        CO_ASSERT(co_await wait_until(
            [&] {
                return lab.a.test_path_counters().probes_sent >= 40 &&
                       lab.b.test_path_counters().probes_sent >= 40;
            },
            10000ms));

        // A stranger on A's own network, which can reach A's socket, sends
        // datagrams shaped like probes and replies without the key.
        std::uint64_t refused = lab.a.test_path_counters().probes_refused;
        lab.ns.in("e", [&] {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_storage ss;
            auto len = SocketAddr::v4({10, 1, 0, 10}, a_port).to_sockaddr(ss);
            for (int i = 0; i < 20; ++i) {
                punch::Probe p;
                p.kind = i % 2 ? punch::ProbeKind::reply : punch::ProbeKind::probe;
                p.tag[0] = static_cast<std::uint8_t>(i);
                p.nonce[0] = static_cast<std::uint8_t>(i);
                auto d = punch::seal_probe(p, punch::MacKey{});
                ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
            }
            ::close(fd);
        });
        CO_ASSERT(co_await wait_until(
            [&] { return lab.a.test_path_counters().probes_refused >= refused + 20; }, 5000ms));

        EXPECT_FALSE(dial.paths()[0].is_direct());
        EXPECT_FALSE(acc.paths()[0].is_direct());
        EXPECT_EQ(lab.a.test_path_counters().moves, 0u);
        EXPECT_EQ(lab.b.test_path_counters().moves, 0u);
        // And the relayed connection works.
        EXPECT_TRUE(co_await copy(dial, acc, 1 << 20));
        EXPECT_TRUE(co_await copy(acc, dial, 1 << 20));
        co_await lab.a.close();
        co_await lab.b.close();
    });
}
