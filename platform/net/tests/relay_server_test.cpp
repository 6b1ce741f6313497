// The relay server core driven by raw clients (blocking sockets speaking the
// frames by hand) and by the endpoint's relay link, on loopback.
#include "relay_server.hpp"
#include "rate_bucket.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "relay_discovery.hpp"
#include "relay_link.hpp"
#include "relay_proto.hpp"
#include "test_cert.hpp"
#include "unique_fd.hpp"

using namespace pt_net;
using namespace std::chrono_literals;
using pt_net::test::make_cert;

namespace {

// Reads go through two stages that share `reader`: read_head() must come first, since it hands
// over what arrived behind the HTTP head, and frame() then works on from there. Failures in the
// constructor and in upgrade() are only recorded with EXPECT, so the client stays usable as an
// object and the later checks fail too.
struct RawClient {
    pt_base::UniqueFd fd;
    relay::FrameReader reader;
    std::string head;

    explicit RawClient(SocketAddr to) {
        sockaddr_storage ss;
        socklen_t sl = to.to_sockaddr(ss);
        // The socket is IPv4 only, so `to` has to be an IPv4 address. The tests here pass loopback
        // ones.
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), sl), 0);
    }
    // Blocking, and the whole span has to go out in one call. MSG_NOSIGNAL turns a write to a
    // closed connection into a failed check; without it SIGPIPE would end the test process.
    // ASSERT_EQ leaves only this function, so the caller runs on after a failure.
    void send(std::span<const std::uint8_t> b) {
        ASSERT_EQ(::send(fd.get(), b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }
    void send(const relay::Frame& f) { send(relay::encode(f)); }
    void send_text(const std::string& s) {
        send({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    // Bytes, or 0 at the end, or -1 after 5 s of silence.
    ssize_t recv_some(std::uint8_t* buf, std::size_t n) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return -1;
        auto r = ::recv(fd.get(), buf, n, 0);
        // An error such as a connection reset counts as the end of the stream, so a server that
        // resets instead of closing in order still satisfies closed_by_server().
        return r < 0 ? 0 : r;
    }
    // The HTTP answer's header block; the rest goes to the frame reader.
    std::string read_head() {
        std::string got;
        std::uint8_t buf[4096];
        for (;;) {
            auto pos = got.find("\r\n\r\n");
            // One read can return the head together with the first bytes of the frame that follows
            // it. `pos + 4` steps over the blank line, and everything behind it is fed to the
            // reader, or that frame would be lost. With a 100-byte head and 140 bytes read, `pos`
            // is 96 and 40 bytes go to the reader.
            if (pos != std::string::npos) {
                reader.feed({reinterpret_cast<const std::uint8_t*>(got.data()) + pos + 4,
                             got.size() - pos - 4});
                return got.substr(0, pos + 4);
            }
            auto n = recv_some(buf, sizeof buf);
            // At the end of the stream or on silence the incomplete head is returned, so callers
            // see what did arrive in their failure message.
            if (n <= 0)
                return got;
            got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        }
    }
    std::optional<relay::Frame> frame() {
        std::uint8_t buf[65536];
        for (;;) {
            // The reader answers on two levels: an empty outer result means the stream can't be
            // parsed, an empty inner one means more bytes are needed. Frames already buffered are
            // returned without touching the socket. The caller gets nullopt alike for a broken
            // stream, a closed connection and 5 s of silence.
            auto f = reader.next();
            if (!f)
                return std::nullopt;
            if (*f)
                return std::move(**f);
            auto n = recv_some(buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            reader.feed({buf, static_cast<std::size_t>(n)});
        }
    }
    // True when the server closed the connection.
    bool closed_by_server() {
        // Throws away whatever still arrives, so frames under way don't disturb the answer.
        // Because the bytes bypass `reader`, frame() can't be relied on afterwards; this is the
        // last read on a connection.
        std::uint8_t buf[4096];
        for (;;) {
            auto n = recv_some(buf, sizeof buf);
            if (n == 0)
                return true;
            if (n < 0)
                return false;
        }
    }
    relay::Challenge upgrade() {
        send_text(relay::upgrade_request("127.0.0.1"));
        auto h = read_head();
        EXPECT_TRUE(relay::check_upgrade_response(h)) << h;
        auto f = frame();
        EXPECT_TRUE(f && std::holds_alternative<relay::Challenge>(*f));
        // Without a frame a default challenge is returned and the test goes on. A frame of another
        // type makes std::get throw, which ends the test.
        return f ? std::get<relay::Challenge>(*f) : relay::Challenge{};
    }
    // Upgrade and key proof; the answer frame.
    std::optional<relay::Frame> join(const SecretKey& key) {
        // When the server accepts the key, an Observed frame follows the one returned here.
        // Callers read it with another frame() before they wait for anything else.
        auto ch = upgrade();
        send(relay::sign_challenge(key, ch));
        return frame();
    }
};

// Admission callbacks that keep their own books, to compare with the server's. The callbacks
// capture `this`, so a Counting has to outlive the servers that use it: the tests declare it
// first, and it is then destroyed last. The mutex is there because the server may call back while
// the test thread reads.
struct Counting {
    std::mutex m;
    std::map<PeerKey, int> active;
    std::vector<PeerKey> disconnects;
    // Limits connections over all keys together, not per key.
    std::size_t cap = 100;
    // Filled before the server starts, since the tests insert without taking the lock. A banned
    // key is turned away before the cap is looked at.
    std::set<PeerKey> banned;
    RelayAdmission admission() {
        return {
            [this](const PeerKey& k) -> std::optional<std::string> {
                std::lock_guard lk(m);
                if (banned.count(k))
                    return "this relay is private to its group: ask its operator to add your key";
                // Summing and the increment below happen under one lock, so two clients joining at
                // once can't both take the last place. With a cap of 2 and one connection each for
                // two keys, the total is 2 and a third is refused. A key connected twice counts
                // twice.
                std::size_t total = 0;
                for (auto& [_, n] : active)
                    total += static_cast<std::size_t>(n);
                if (total >= cap)
                    return "this relay is full right now; try again in a minute";
                ++active[k];
                return std::nullopt;
            },
            [this](const PeerKey& k, bool) {
                std::lock_guard lk(m);
                // Must pair with an earlier admission: the entry goes when the key's last
                // connection ends. An unpaired call would leave a count of -1, which the cast in
                // the connect callback turns into a huge total.
                if (--active[k] == 0)
                    active.erase(k);
                disconnects.push_back(k);
            }};
    }
    std::size_t disconnect_count() {
        std::lock_guard lk(m);
        return disconnects.size();
    }
};

RelayServer start(RelayServerConfig cfg) {
    // Port 0 lets the kernel pick a free port, so tests can run side by side; they learn it from
    // http_addr(). A config that brings a listener of its own is left as it is.
    if (!cfg.http_fd && !cfg.https_fd) {
        auto fd = listen_tcp(SocketAddr::v4({127, 0, 0, 1}, 0));
        EXPECT_TRUE(fd);
        cfg.http_fd = *fd;
    }
    auto s = RelayServer::start(std::move(cfg));
    EXPECT_TRUE(s) << s.error().full();
    return *s;
}

RelayServerConfig with_admission(RelayAdmission a) {
    RelayServerConfig c;
    c.admission = std::move(a);
    return c;
}

// Both values are in bytes: `rate` per second, `burst` as the most a client can spend at once.
// Admission stays at its default, under which the tests' generated keys get in.
RelayServerConfig with_rate(std::uint32_t rate, std::uint32_t burst) {
    RelayServerConfig c;
    c.rate = rate;
    c.burst = burst;
    return c;
}

// Polls for a state that another thread reaches in its own time. `f` runs many times on the
// calling thread, so it must bear being repeated; it isn't called again once it has returned true.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last try, for a condition that became true during the final sleep or on a machine so
    // slow that the deadline passed between two tries.
    return f();
}

TEST(RelayServer, RelaysDatagramsByKey) {
    Counting adm;
    auto srv = start(with_admission(adm.admission()));
    auto a = SecretKey::generate(), b = SecretKey::generate();
    RawClient ca(*srv.http_addr()), cb(*srv.http_addr());
    auto fa = ca.join(a);
    ASSERT_TRUE(fa && std::holds_alternative<relay::Accepted>(*fa));
    auto obs = ca.frame();
    ASSERT_TRUE(obs && std::holds_alternative<relay::Observed>(*obs));
    EXPECT_TRUE(std::get<relay::Observed>(*obs).addr.is_loopback());
    auto fb = cb.join(b);
    ASSERT_TRUE(fb && std::holds_alternative<relay::Accepted>(*fb));
    cb.frame();  // observed

    ca.send(relay::Send{b.public_key(), {1, 2, 3, 4}});
    auto got = cb.frame();
    ASSERT_TRUE(got && std::holds_alternative<relay::Recv>(*got));
    EXPECT_EQ(std::get<relay::Recv>(*got).from, a.public_key())
        << "the relay names the proven sender";
    EXPECT_EQ(std::get<relay::Recv>(*got).data, (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // A key that never connected: the relay tells the sender so and names the key, as the sender
    // may be writing to several peers.
    auto absent = SecretKey::generate().public_key();
    ca.send(relay::Send{absent, {9}});
    auto gone = ca.frame();
    ASSERT_TRUE(gone && std::holds_alternative<relay::PeerGone>(*gone));
    EXPECT_EQ(std::get<relay::PeerGone>(*gone).key, absent);

    ca.send(relay::Ping{{1, 2, 3, 4, 5, 6, 7, 8}});
    auto pong = ca.frame();
    ASSERT_TRUE(pong && std::holds_alternative<relay::Pong>(*pong));

    auto st = srv.stats();
    EXPECT_EQ(st.active, 2u);
    EXPECT_EQ(st.admitted, 2u);
    EXPECT_EQ(st.refused, 0u);
    // The counters are read before this, while both clients are still connected. The disconnect
    // count is checked right after it without polling, so shutdown() has to report each connection
    // before it returns.
    srv.shutdown();
    EXPECT_EQ(adm.disconnect_count(), 2u);
    EXPECT_TRUE(ca.closed_by_server());
}

TEST(RelayServer, RefusesBadProofsAndFrames) {
    Counting adm;
    auto banned = SecretKey::generate();
    adm.banned.insert(banned.public_key());
    auto srv = start(with_admission(adm.admission()));
    // One row per way to fail. Each gets a fresh connection to the same server, so the counters
    // checked at the end are sums over the whole table.
    struct Case {
        const char* name;
        // Runs after the upgrade; returns nothing, the check follows.
        std::function<void(RawClient&, const relay::Challenge&)> act;
        const char* refusal;  // nullptr: the server just closes
    };
    auto key = SecretKey::generate();
    const Case cases[] = {
        {"bad signature",
         [&](RawClient& c, const relay::Challenge& ch) {
             auto a = relay::sign_challenge(key, ch);
             // One flipped bit leaves a well-formed proof from the right key, so only the
             // signature check can reject it.
             a.signature[0] ^= 1;
             c.send(a);
         },
         "bad signature"},
        {"small-order key",
         [&](RawClient& c, const relay::Challenge&) {
             relay::Auth a;
             std::array<std::uint8_t, 32> id{};
             // The challenge isn't signed at all here. The expected reason names the key, not the
             // signature, so the key has to be examined before the signature's verdict is
             // reported.
             id[0] = 1;
             a.key = PeerKey(id);
             a.signature[0] = 1;
             c.send(a);
         },
         "the client key is not a valid public key"},
        {"admission refusal",
         [&](RawClient& c, const relay::Challenge& ch) {
             // The proof itself is valid, so the refusal comes from the admission callback, and
             // its text has to reach the client word for word.
             c.send(relay::sign_challenge(banned, ch));
         },
         "this relay is private to its group: ask its operator to add your key"},
        {"datagram before the proof",
         [&](RawClient& c, const relay::Challenge&) {
             // A frame other than the proof gets no explanation, just a close, and counts neither
             // as refused nor as admitted in the sums below.
             c.send(relay::Send{key.public_key(), {1}});
         },
         nullptr},
        {"unknown frame after joining",
         [&](RawClient& c, const relay::Challenge& ch) {
             c.send(relay::sign_challenge(key, ch));
             // Reads the Accepted and Observed frames, so the client is known to have joined
             // before the bad frame goes out.
             c.frame();
             c.frame();
             c.send(std::vector<std::uint8_t>{99, 0, 0, 0, 0});
         },
         nullptr},
        {"oversize frame after joining",
         [&](RawClient& c, const relay::Challenge& ch) {
             c.send(relay::sign_challenge(key, ch));
             c.frame();
             c.frame();
             // Only a header is sent, with no body behind it. The server has to close on the
             // announced length alone; if it waited for the body, closed_by_server() would give up
             // after 5 s and fail.
             c.send(std::vector<std::uint8_t>{5, 0, 1, 0, 33});
         },
         nullptr},
        {"server frame from a client",
         [&](RawClient& c, const relay::Challenge& ch) {
             c.send(relay::sign_challenge(key, ch));
             c.frame();
             c.frame();
             // Well formed, but of a kind that only the relay sends, so it is the direction that
             // has to be rejected and not the framing.
             c.send(relay::Recv{key.public_key(), {1}});
         },
         nullptr},
    };
    for (const auto& c : cases) {
        RawClient rc(*srv.http_addr());
        auto ch = rc.upgrade();
        c.act(rc, ch);
        if (c.refusal) {
            auto f = rc.frame();
            ASSERT_TRUE(f && std::holds_alternative<relay::Refused>(*f)) << c.name;
            EXPECT_EQ(std::get<relay::Refused>(*f).reason, c.refusal) << c.name;
        }
        EXPECT_TRUE(rc.closed_by_server()) << c.name;
    }
    // The server may still be tidying up after the client sees the close, so wait for the last
    // connection to be gone before reading the totals.
    EXPECT_TRUE(eventually([&] { return srv.stats().active == 0; }));
    auto st = srv.stats();
    // Refused are the bad signature, the small-order key and the banned key. Admitted are the
    // three that joined and then sent a bad frame. The datagram before the proof is in neither.
    EXPECT_EQ(st.refused, 3u);
    EXPECT_EQ(st.admitted, 3u);
    EXPECT_EQ(adm.disconnect_count(), 3u) << "one disconnect per admitted connection";
}

TEST(RelayServer, HttpRefusals) {
    auto srv = start(RelayServerConfig{});
    struct Case {
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
        {"GET /relay HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426"},
        {"GET /relay HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
    };
    for (auto& c : cases) {
        RawClient rc(*srv.http_addr());
        rc.send_text(c.request);
        auto h = rc.read_head();
        // Twelve characters cover "HTTP/1.1 " and the three digits, so the reason phrase is free
        // to change. An empty answer fails the comparison as well.
        EXPECT_EQ(h.substr(0, 12), c.status) << h;
    }
}

TEST(RelayServer, AdmissionCapsAndDisconnects) {
    Counting adm;
    adm.cap = 2;
    auto srv = start(with_admission(adm.admission()));
    auto k1 = SecretKey::generate(), k2 = SecretKey::generate(), k3 = SecretKey::generate();
    // Held by pointer so that the connection can be closed in the middle of the test, which frees
    // one of the two places.
    auto c1 = std::make_unique<RawClient>(*srv.http_addr());
    RawClient c2(*srv.http_addr()), c3(*srv.http_addr());
    ASSERT_TRUE(std::holds_alternative<relay::Accepted>(*c1->join(k1)));
    ASSERT_TRUE(std::holds_alternative<relay::Accepted>(*c2.join(k2)));
    auto f = c3.join(k3);
    ASSERT_TRUE(f && std::holds_alternative<relay::Refused>(*f));
    EXPECT_EQ(std::get<relay::Refused>(*f).reason,
              "this relay is full right now; try again in a minute");
    c1.reset();
    // The server notices the closed socket in its own time. A client joining sooner could still
    // find two active connections and be refused.
    ASSERT_TRUE(eventually([&] { return adm.disconnect_count() == 1; }));
    RawClient c4(*srv.http_addr());
    f = c4.join(k3);
    ASSERT_TRUE(f && std::holds_alternative<relay::Accepted>(*f));
    auto st = srv.stats();
    EXPECT_EQ(st.active, 2u);
    // `admitted` and `refused` only add up, while `active` follows the present state: k1, k2 and
    // k3 were admitted, and k2 and k3 are still connected.
    EXPECT_EQ(st.admitted, 3u);
    EXPECT_EQ(st.refused, 1u);
}

// A restricted client exchanges datagrams with its listed keys only; to and
// from every other key the relay answers "peer gone".
TEST(RelayServer, RestrictedClientsReachOnlyTheirKeys) {
    auto dir = SecretKey::generate(), member = SecretKey::generate(),
         stranger = SecretKey::generate();
    std::mutex m;
    // Together with the mutex and the keys, this is captured by reference in the callbacks, so all
    // of them are declared ahead of the server and outlive it.
    std::vector<std::pair<PeerKey, bool>> ended;
    RelayServerConfig cfg;
    // There are two kinds of admission here: an empty verdict lets the key reach everyone, while
    // restrict_to() also admits it but ties it to the listed keys and passes the reason on to the
    // client.
    cfg.admission.connect = [&](const PeerKey& k) -> RelayVerdict {
        if (k == stranger.public_key())
            return RelayVerdict::restrict_to("not listed", {dir.public_key()});
        return {};
    };
    cfg.admission.disconnect = [&](const PeerKey& k, bool restricted) {
        std::lock_guard lk(m);
        ended.emplace_back(k, restricted);
    };
    auto srv = start(std::move(cfg));
    RawClient cd(*srv.http_addr()), cm(*srv.http_addr()), cs(*srv.http_addr());
    for (auto* c : {&cd, &cm}) {
        auto f = c->join(c == &cd ? dir : member);
        ASSERT_TRUE(f && std::holds_alternative<relay::Accepted>(*f));
        EXPECT_FALSE(std::get<relay::Accepted>(*f).restriction);
        c->frame();  // observed
    }
    auto f = cs.join(stranger);
    ASSERT_TRUE(f && std::holds_alternative<relay::Accepted>(*f));
    EXPECT_EQ(std::get<relay::Accepted>(*f).restriction,
              (relay::Restriction{"not listed", {dir.public_key()}}));
    cs.frame();  // observed

    // An ASSERT inside these helpers leaves only the helper; the test body carries on with the
    // next step.
    auto expect_recv = [](RawClient& c, const PeerKey& from) {
        auto g = c.frame();
        ASSERT_TRUE(g && std::holds_alternative<relay::Recv>(*g));
        EXPECT_EQ(std::get<relay::Recv>(*g).from, from);
    };
    auto expect_gone = [](RawClient& c, const PeerKey& key) {
        auto g = c.frame();
        ASSERT_TRUE(g && std::holds_alternative<relay::PeerGone>(*g));
        EXPECT_EQ(std::get<relay::PeerGone>(*g).key, key);
    };
    cs.send(relay::Send{dir.public_key(), {1}});
    expect_recv(cd, stranger.public_key());
    cd.send(relay::Send{stranger.public_key(), {2}});
    expect_recv(cs, dir.public_key());
    // The member is connected, yet the answer is the same as for an absent peer.
    cs.send(relay::Send{member.public_key(), {3}});
    expect_gone(cs, member.public_key());
    // The limit works in the other direction too, although the member itself is unrestricted. The
    // member has read nothing since joining, so a datagram 3 that had leaked through would turn up
    // here in place of the "gone" answer.
    cm.send(relay::Send{stranger.public_key(), {4}});
    expect_gone(cm, stranger.public_key());
    // Nothing reached the member from the stranger: the next frame is the
    // directory's.
    cd.send(relay::Send{member.public_key(), {5}});
    expect_recv(cm, dir.public_key());

    srv.shutdown();
    // Taken only after shutdown(), because the disconnect callback needs the same mutex; holding
    // it across the call would deadlock.
    std::lock_guard lk(m);
    EXPECT_EQ(ended.size(), 3u);
    EXPECT_EQ(std::count(ended.begin(), ended.end(), std::make_pair(stranger.public_key(), true)),
              1);
}

TEST(RelayServer, RateLimitDropsBeyondTheBurst) {
    // 1000 B/s with a 4200-byte burst: of 20 datagrams of 1000 bytes (1037
    // with header and key) sent at once, only about the burst gets through.
    auto srv = start(with_rate(1000, 4200));
    auto a = SecretKey::generate(), b = SecretKey::generate();
    RawClient ca(*srv.http_addr()), cb(*srv.http_addr());
    ca.join(a);
    ca.frame();
    cb.join(b);
    cb.frame();
    for (int i = 0; i < 20; ++i)
        ca.send(relay::Send{b.public_key(), std::vector<std::uint8_t>(1000, 1)});
    // The server handles a client's frames in order, so the pong proves that the twenty datagrams
    // were all passed on or dropped. Drops go unanswered, which makes the pong the next frame, and
    // it arrives although the bucket is nearly empty.
    ca.send(relay::Ping{});
    ASSERT_TRUE(std::holds_alternative<relay::Pong>(*ca.frame()));  // all sends were handled
    // Then a marker after the bucket has refilled enough.
    std::this_thread::sleep_for(1100ms);
    ca.send(relay::Send{b.public_key(), {7}});
    // Counts the large datagrams until the one-byte marker. The marker needs 38 bytes of
    // allowance, which the sleep has more than refilled, and it comes last, so nothing is missed
    // after it.
    int big = 0;
    for (;;) {
        auto f = cb.frame();
        ASSERT_TRUE(f);
        auto& r = std::get<relay::Recv>(*f);
        if (r.data.size() == 1)
            break;
        ++big;
    }
    // Four datagrams take 4,148 of the 4,200 bytes. A fifth needs 985 more, about a second's
    // refill, so it is tolerated in case the sending was slow.
    EXPECT_GE(big, 4);
    EXPECT_LE(big, 5);
}

// However long a client was idle, its bucket holds no more than the burst:
// 3 s idle at 1,000 B/s with a 4,200-byte burst, then twenty datagrams of
// 1 KB (1,037 bytes with header and key) at once: four pass, the fifth would
// need 948 bytes of the three seconds' 3,000 beyond the burst.
TEST(RelayRate, IdleTimeRefillsNoFurtherThanTheBurst) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    // The bucket is handed its times instead of reading a clock, so the test needs no sleep and
    // can demand an exact count, unlike the one over sockets.
    auto bucket = RateBucket::full(1000, 4200, t0);
    const std::size_t frame = relay::header_len + PeerKey::size + 1000;
    int forwarded = 0;
    // All twenty ask at the same instant, so nothing is refilled in between.
    for (int i = 0; i < 20; ++i)
        forwarded += bucket.take(frame, t0 + 3s) ? 1 : 0;
    EXPECT_LE(forwarded, 5);
    EXPECT_EQ(forwarded, 4);
    // Refills at the rate: a datagram's worth after about a second.
    EXPECT_FALSE(bucket.take(frame, t0 + 3s + 900ms));
    // After the four datagrams 52 bytes are left. At 900 ms that makes 952, too few for 1,037; at
    // 1,100 ms it makes 1,152, which is enough. This also needs the refused attempt to have cost
    // nothing.
    EXPECT_TRUE(bucket.take(frame, t0 + 3s + 1100ms));
}

// Each datagram frame pays its header and key: 37 bytes for an empty one.
// Charging only the payload once let a client send millions of empty frames
// a second. Empty frames are then refused: no QUIC packet is that short.
TEST(RelayServer, EmptyFramesPayTheirHeaders) {
    constexpr std::uint32_t frame = relay::header_len + PeerKey::size;
    // 100 empty frames a second, and a burst of 100.
    auto srv = start(with_rate(100 * frame, 100 * frame));
    auto a = SecretKey::generate();
    RawClient ca(*srv.http_addr());
    ca.join(a);
    ca.frame();  // observed
    auto absent = SecretKey::generate().public_key();
    // All frames are encoded into one buffer, 20,000 times 37 or 740,000 bytes, so that they
    // arrive as fast as a client can send them and not at the pace of single calls.
    std::vector<std::uint8_t> flood;
    constexpr int sent = 20'000;
    for (int i = 0; i < sent; ++i)
        relay::encode(relay::Send{absent, {}}, flood);
    auto t0 = std::chrono::steady_clock::now();
    ca.send(flood);
    ca.send(relay::Ping{});
    // The frames name a key that isn't connected, so one that got through to forwarding would be
    // answered with "peer gone" ahead of the pong.
    auto pong = ca.frame();
    ASSERT_TRUE(pong && std::holds_alternative<relay::Pong>(*pong)) << "no answer but the pong";
    // Timed from before the flood until the pong, which covers the whole span in which the bucket
    // could refill.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto st = srv.stats();
    // Each frame lands in exactly one of the two counters: it either finds no allowance left, or
    // pays its 37 bytes and is then dropped for being empty.
    EXPECT_EQ(st.dropped_rate_limit + st.dropped_empty, std::uint64_t(sent));
    EXPECT_GE(st.dropped_empty, 100u);
    // The burst pays for 100 frames and the refill for 100 more a second; the 1 makes up for the
    // fraction that the cast cuts off. After half a second the limit is 100 + 50 + 1 = 151.
    EXPECT_LE(st.dropped_empty, 100u + static_cast<std::uint64_t>(100 * elapsed) + 1);
    EXPECT_EQ(st.dropped_unknown_peer, 0u) << "an empty frame is refused before it is forwarded";
}

// What the relay drops shows in its statistics.
TEST(RelayServer, CountsWhatItDrops) {
    // About a gigabyte a second, so that the rate limit can't step in before the queue is full.
    RelayServerConfig cfg = with_rate(1 << 30, 1 << 30);
    // 65,536 bytes, less than two of the 60,000-byte datagrams sent below, so the queue overflows
    // soon after b's socket stops taking data.
    cfg.queue_bytes = 64 << 10;
    auto srv = start(std::move(cfg));
    auto a = SecretKey::generate(), b = SecretKey::generate();
    RawClient ca(*srv.http_addr()), cb(*srv.http_addr());
    ca.join(a);
    ca.frame();
    cb.join(b);
    cb.frame();
    ca.send(relay::Send{SecretKey::generate().public_key(), {1}});
    // b reads nothing: once its socket buffers are full, its queue is.
    const std::vector<std::uint8_t> big(60'000, 7);
    std::vector<std::uint8_t> burst;
    // A burst comes to about 3.8 MB.
    for (int i = 0; i < 64; ++i)
        relay::encode(relay::Send{b.public_key(), big}, burst);
    // How much the kernel's socket buffers swallow differs between machines, so bursts are
    // repeated until a drop shows, eight at most. The ping makes sure that a burst has been
    // handled before the counter is read again.
    for (int round = 0; round < 8 && srv.stats().dropped_queue_full == 0; ++round) {
        ca.send(burst);
        ca.send(relay::Ping{});
        auto f = ca.frame();
        // In the first round the "peer gone" for the unknown key comes before the pong and is
        // skipped here.
        while (f && !std::holds_alternative<relay::Pong>(*f))
            f = ca.frame();
        ASSERT_TRUE(f);
    }
    auto st = srv.stats();
    EXPECT_EQ(st.dropped_unknown_peer, 1u);
    EXPECT_GT(st.dropped_queue_full, 0u);
    EXPECT_EQ(st.dropped_rate_limit, 0u);
    EXPECT_EQ(st.dropped_empty, 0u);
}

TEST(RelayServer, StartChecks) {
    // Calls RelayServer::start directly, since the helper above would add the missing listener and
    // hide the error.
    EXPECT_FALSE(RelayServer::start(RelayServerConfig{}));
    auto fd = listen_tcp(SocketAddr::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(fd);
    RelayServerConfig c1;
    // An HTTPS listener without a TLS configuration has to be refused at the start, not at the
    // first handshake.
    c1.https_fd = *fd;
    auto r = RelayServer::start(std::move(c1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("TLS"), std::string::npos);
    auto fd2 = listen_tcp(SocketAddr::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(fd2);
    RelayServerConfig c2;
    c2.http_fd = *fd2;
    // One below the smallest rate allowed.
    c2.rate = 9;
    r = RelayServer::start(std::move(c2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the per-client rate must be at least 10 B/s");
}

std::string pem_of_key(gnutls_pk_algorithm_t alg, unsigned bits) {
    gnutls_x509_privkey_t key;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, alg, bits, 0);
    gnutls_datum_t k{};
    gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &k);
    // The export allocates the buffer, so it is copied by its length and then released with
    // gnutls_free.
    std::string out(reinterpret_cast<char*>(k.data), k.size);
    gnutls_free(k.data);
    gnutls_x509_privkey_deinit(key);
    return out;
}

TEST(CertifiedKey, FromPemNamesTheFailedCheck) {
    auto [cert, key] = make_cert();
    auto [other_cert, other_key] = make_cert();
    std::string broken =
        "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string chain, key;
        std::optional<PemError::Check> want;
    };
    // An empty `want` means that the pair must load. Where several things are wrong, the row fixes
    // which is named: the DSA key doesn't belong to the certificate either, but its type has to be
    // reported and not the mismatch.
    const Case cases[] = {
        {"good pair", cert, key, std::nullopt},
        {"chain of two", cert + other_cert, key, std::nullopt},
        {"broken certificate block", broken, key, PemError::chain_pem},
        {"a key where the chain belongs", key, key, PemError::no_certificate},
        {"empty chain", "", key, PemError::no_certificate},
        {"no key", cert, "", PemError::key_pem},
        {"a certificate where the key belongs", cert, cert, PemError::key_pem},
        {"DSA key", cert, pem_of_key(GNUTLS_PK_DSA, 1024), PemError::key_type},
        {"another certificate's key", cert, other_key, PemError::mismatch},
    };
    for (const auto& c : cases) {
        auto ck = CertifiedKey::from_pem(c.chain, c.key);
        if (!c.want) {
            EXPECT_TRUE(ck) << c.name << ": " << ck.error().text();
            continue;
        }
        ASSERT_FALSE(ck) << c.name;
        EXPECT_EQ(ck.error().check, *c.want) << c.name << ": " << ck.error().text();
    }
    // rfind with position 0 tests for a prefix; the detail behind the colon is left open.
    EXPECT_EQ(CertifiedKey::from_pem(cert, other_key)
                  .error()
                  .text()
                  .rfind("the certificate and private key do not match: ", 0),
              0u);
}

// Relay links on their own io_context thread, with what they report.
struct Links {
    boost::asio::io_context io;
    // Keeps run() from returning while no link has work pending, such as before the first link is
    // made.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
        io.get_executor()};
    // The thread starts before the members below are constructed. That works because the handlers
    // using them are only set up by link(), which is called on a finished object.
    std::thread t{[this] { io.run(); }};
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> log;  // "up", "down: why", "from <short>: <n>", "gone <short>"

    ~Links() {
        // The guard goes first, and stop() then ends run() even if links still have timers or
        // reads pending. The join has to happen in this body, before the log and the mutex that
        // the handlers use are destroyed.
        guard.reset();
        io.stop();
        t.join();
    }
    std::shared_ptr<relay::Link> link(const std::string& url, const SecretKey& key,
                                      RelayClientTls tls = {}) {
        // Each event becomes one line in the log, so tests wait for text. The handlers capture
        // `this`, and an empty `tls` means that no extra certificate is trusted.
        relay::LinkEvents ev;
        ev.datagram = [this](const PeerKey& from, std::span<const std::uint8_t> d) {
            note("from " + from.short_str() + ": " + std::to_string(d.size()));
        };
        ev.peer_gone = [this](const PeerKey& k) { note("gone " + k.short_str()); };
        ev.state = [this](bool up, const std::string& why) { note(up ? "up" : "down: " + why); };
        return relay::Link::start(
            io.get_executor(), *RelayUrl::parse(url), key, std::move(tls), std::move(ev),
            relay::Backoff{std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    }
    void note(std::string s) {
        std::lock_guard lk(m);
        log.push_back(std::move(s));
        cv.notify_all();
    }
    // Waits until `want` has been noted `times` times in all.
    bool wait_for(const std::string& want, int times = 1) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 10s,
                           [&] { return std::count(log.begin(), log.end(), want) >= times; });
    }
    std::string dump() {
        std::lock_guard lk(m);
        std::string s;
        for (auto& l : log)
            s += l + "\n";
        return s;
    }
};

TEST(RelayLink, HttpsLinksCarryDatagrams) {
    auto [cert, key] = make_cert();
    auto ck = CertifiedKey::from_pem(cert, key);
    ASSERT_TRUE(ck) << ck.error().text();
    auto fd = listen_tcp(SocketAddr::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(fd);
    RelayServerConfig cfg;
    cfg.https_fd = *fd;
    cfg.tls = TlsServerConfig::fixed(*ck);
    auto srv = start(std::move(cfg));
    auto url = relay_url_for(srv.https_addr()->to_string(), true);

    Links L;
    auto a = SecretKey::generate(), b = SecretKey::generate();
    // The server's own certificate is passed as the one to trust.
    auto la = L.link(url, a, {cert});
    auto lb = L.link(url, b, {cert});
    ASSERT_TRUE(L.wait_for("up", 2)) << L.dump();
    std::vector<std::uint8_t> d(1200, 5);
    EXPECT_TRUE(la->send(b.public_key(), d));
    ASSERT_TRUE(L.wait_for("from " + a.public_key().short_str() + ": 1200")) << L.dump();
    auto absent = SecretKey::generate().public_key();
    // A true result means only that the link took the datagram; that the peer is absent comes
    // later, as an event.
    EXPECT_TRUE(lb->send(absent, d));
    ASSERT_TRUE(L.wait_for("gone " + absent.short_str())) << L.dump();

    // Without trusting the certificate the TLS handshake fails.
    auto lc = L.link(url, SecretKey::generate());
    ASSERT_TRUE(eventually([&] {
        return lc->last_error().find("TLS handshake") != std::string::npos;
    })) << lc->last_error();
    EXPECT_FALSE(lc->up());
    la->stop();
    lb->stop();
    lc->stop();
}

TEST(RelayLink, ReportsRefusalAndSurvivesRestart) {
    Counting adm;
    auto banned = SecretKey::generate();
    adm.banned.insert(banned.public_key());
    auto fd = listen_tcp(SocketAddr::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(fd);
    auto addr = SocketAddr::v4({127, 0, 0, 1}, 0);
    RelayServerConfig cfg = with_admission(adm.admission());
    cfg.http_fd = *fd;
    auto srv = start(std::move(cfg));
    addr = *srv.http_addr();
    auto url = relay_url_for(addr.to_string(), false);

    Links L;
    auto lr = L.link(url, banned);
    // Waits for any error and then compares the exact text, so the first one recorded has to be
    // the refusal.
    ASSERT_TRUE(eventually([&] { return !lr->last_error().empty(); }));
    EXPECT_EQ(lr->last_error(),
              "the relay refused this node: this relay is private to its group: ask its operator "
              "to add your key");
    lr->stop();

    auto a = SecretKey::generate(), b = SecretKey::generate();
    auto la = L.link(url, a), lb = L.link(url, b);
    ASSERT_TRUE(L.wait_for("up", 2)) << L.dump();
    srv.shutdown();
    // Both links must have noticed the loss before the relay returns, so that the "up" lines
    // counted below come from new connections.
    ASSERT_TRUE(eventually([&] { return !la->up() && !lb->up(); })) << L.dump();
    // The relay comes back on the same address; the links find it again.
    auto fd2 = listen_tcp(addr);
    ASSERT_TRUE(fd2) << fd2.error().full();
    RelayServerConfig cfg2 = with_admission(adm.admission());
    cfg2.http_fd = *fd2;
    auto srv2 = start(std::move(cfg2));
    // The log keeps the two "up" lines from before the restart, so four in all means that both
    // links are connected again.
    ASSERT_TRUE(L.wait_for("up", 4)) << L.dump();
    std::vector<std::uint8_t> d(100, 1);
    ASSERT_TRUE(eventually([&] { return la->send(b.public_key(), d); }));
    ASSERT_TRUE(L.wait_for("from " + a.public_key().short_str() + ": 100")) << L.dump();
    la->stop();
    lb->stop();
}

TEST(RelayDiscovery, RelayTellsTheQuicAddressItSees) {
    auto [cert, key] = make_cert();
    auto fd = listen_tcp(SocketAddr::v4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(fd);
    RelayServerConfig cfg;
    cfg.https_fd = *fd;
    cfg.tls = TlsServerConfig::fixed(*CertifiedKey::from_pem(cert, key));
    cfg.quic_bind = SocketAddr::v4({127, 0, 0, 1}, 0);
    auto srv = start(std::move(cfg));
    ASSERT_TRUE(srv.quic_addr());

    EndpointConfig ec;
    ec.alpns = {"plumtrove/1"};
    ec.bind = {SocketAddr::v4({127, 0, 0, 1}, 0)};
    auto ep = Endpoint::bind(std::move(ec));
    ASSERT_TRUE(ep);
    boost::asio::io_context io;
    // co_spawn only queues the coroutine; it runs on this thread inside io.run(), so the future is
    // ready by the time get() is called.
    auto fut = boost::asio::co_spawn(io, discover_address(*ep, srv.key(), *srv.quic_addr()),
                                     boost::asio::use_future);
    io.run();
    auto got = fut.get();
    ASSERT_TRUE(got) << got.error().full();
    // Nothing translates addresses on loopback, so what the relay sees has to be the endpoint's
    // own bound socket.
    EXPECT_EQ(*got, ep->bound_sockets().front());

    // A wrong relay key fails the handshake instead of trusting the answer.
    auto fut2 = boost::asio::co_spawn(
        io, discover_address(*ep, SecretKey::generate().public_key(), *srv.quic_addr()),
        boost::asio::use_future);
    // The context stopped when it ran out of work, and run() would return at once without this.
    // The same goes for closing the endpoint below.
    io.restart();
    io.run();
    EXPECT_FALSE(fut2.get());
    boost::asio::co_spawn(io, ep->close(), boost::asio::detached);
    io.restart();
    io.run();
}

}  // namespace
