// The directory client against a scripted server on loopback QUIC: replies
// at the size and kind edges, silent servers and stuck streams on a manual
// clock, the server check's notices, refused look-ups, the refresh and its
// schedule, and the pins.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <random>

#include "conn/net_settings.hpp"
#include "core_fixture.hpp"
#include "dir_client/dir_state.hpp"
#include "dir_client/lookup.hpp"
#include "dir_client/publish.hpp"
#include "dir_client/transport.hpp"
#include "fake_dir_server.hpp"
#include "ids.hpp"
#include "room_state.hpp"
#include "virtual_time.hpp"

namespace pt_node::testing {
namespace {

using namespace std::chrono_literals;
namespace dc = dir_client;
using pt_proto::dir::DirError;
using pt_proto::dir::DirReply;
using pt_proto::dir::DirRequest;

// The threads the node's operations run on in a test. Declare it before
// the CoreFixture: the directory endpoint keeps this context's executor and
// must go before it.
class Runner {
  public:
    // Two threads serve the context, and guard_ keeps run() from returning while there is no work
    // yet. They start in the constructor body, when the members they use already exist.
    Runner() {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    // Dropping the guard lets run() return once the remaining work is done. A coroutine that never
    // finished would block the join for good, which is why run() ends the process on a timeout.
    ~Runner() {
        guard_.reset();
        for (auto& t : threads_)
            t.join();
    }
    // Runs `op` to its end. With a node, its clock moves to the next
    // deadline whenever the operation is idle (see time()), and `elapsed`
    // gets the virtual time it took.
    template <typename T>
    T run(boost::asio::awaitable<T> op, CoreFixture* node = nullptr,
          pt_rt::Duration* elapsed = nullptr) {
        // The start time matters just for `elapsed`, which needs a node because the time is read
        // from that node's clock.
        const auto start = node ? node->clock.now() : pt_rt::Instant{};
        auto fut = boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
        // A zero wait polls the future without blocking, so the same check serves both the virtual
        // and the real-time wait.
        const auto ready = [&] { return fut.wait_for(0s) == std::future_status::ready; };
        const bool ended =
            node ? time(*node).run_until(ready, "the directory operation", {.limit = 60s})
                 : pt_rt::testing::wait_for(ready, "the directory operation", 60s);
        if (!ended)
            std::_Exit(1);  // its coroutines still hold the test's state
        if (elapsed)
            *elapsed = node->clock.now() - start;
        // An exception thrown inside the operation comes out here, in the test's own thread.
        return fut.get();
    }
    // Moves the node's clock while this runner's work is idle, none of the
    // node's dials is in flight and no fake server owes an answer: those
    // run in real time, and a move made meanwhile could run out the limit
    // the node waits under.
    pt_rt::testing::VirtualTime time(CoreFixture& node) {
        // The returned VirtualTime outlives this call, so the lambda keeps its own copy of `core`.
        // The other lambda holds `this`, so the result must not be used after the Runner is gone.
        auto core = node.core;
        return pt_rt::testing::VirtualTime(
            node.clock,
            {.pending =
                 [core] {
                     // The directory endpoint can be null: a node with its own relay list does its
                     // directory calls without one. Its dials then count as 0.
                     const auto* dir = core->dir.endpoint.get();
                     return core->endpoint.test_dials_in_flight() +
                            (dir ? dir->test_dials_in_flight() : 0) + FakeDirServer::owed();
                 },
             .executors =
                 [this] { return pt_rt::testing::VirtualTime::Executors{io_.get_executor()}; }});
    }
    boost::asio::io_context& io() { return io_; }

  private:
    boost::asio::io_context io_;
    // The guard takes its executor from io_, so io_ must be declared first. Destruction runs in
    // reverse, and the guard goes before the context.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
};

void set_server(CoreFixture& f, const pt_proto::dir::ServerTicket& t) {
    // The ticket is stored in its encoded form, the way the commands under test read it from the
    // saved state.
    f.core->state.with([&](core::State& s) { s.persist.dir_server = t.encode().value(); });
}

// A room this node owns, optionally published on `server`.
api::RoomId own_room(CoreFixture& f, std::string name,
                     std::optional<store::PubRec> published = std::nullopt) {
    // A random id keeps several rooms made in one test apart in the map below.
    api::RoomId id;
    std::random_device rd;
    for (auto& b : id.bytes)
        b = static_cast<std::uint8_t>(rd());
    pt_proto::room::RoomState room(id, f.core->public_key);
    // The saved record and the live room state are filled together, because the refresh needs
    // both: what is published comes from the first, who owns the room from the second. Saved rooms
    // keep the order of the calls, which tests rely on when they index persist.rooms.
    f.core->state.with([&](core::State& s) {
        store::RoomRec rec;
        rec.id = id.bytes;
        rec.name = name;
        rec.owner = f.core->public_key.bytes;
        rec.published = std::move(published);
        s.persist.rooms.push_back(std::move(rec));
        s.rooms.insert_or_assign(id, room);
    });
    return id;
}

// The seed is the byte `n` repeated, so the same number gives the same key in each run and
// different numbers give different owners.
pt_proto::sign::SecretKey key_of(std::uint8_t n) {
    pt_proto::sign::Seed seed{};
    seed.fill(n);
    return pt_proto::sign::SecretKey::from_seed(seed);
}

pt_proto::sign::Signed record_of(const pt_proto::sign::SecretKey& key, std::string name,
                                 std::uint64_t seq, std::uint64_t issued, std::uint64_t expires) {
    // The owner field is the signer's own public key, so the record is consistent whichever key is
    // passed, and a refusal in a test comes from the other fields. With `expires` equal to
    // `issued` the record counts as a released name.
    pt_proto::dir::RoomRecord r{.name = std::move(name),
                                .room = {},
                                .owner = key.public_key(),
                                .seq = seq,
                                .issued = issued,
                                .expires = expires,
                                .listed = true,
                                .topic = "",
                                .knock = {},
                                .hints = {}};
    return pt_proto::sign::sign_value(key, pt_proto::sign::RecordKind::RoomRecord, r).value();
}

std::vector<api::Event::Notice> notices(const std::vector<api::Event>& events) {
    // Other kinds of event are dropped, and the notices keep the order in which they were raised.
    std::vector<api::Event::Notice> out;
    for (const auto& e : events)
        if (auto* n = e.as<api::Event::Notice>())
            out.push_back(*n);
    return out;
}

// A Relay reply whose encoded body is exactly `size` bytes.
conn::io::Frame relay_reply_of_size(std::size_t size) {
    std::string url;
    // Starts with an empty url and corrects its length by the difference each time round. If the
    // encoded length field itself grows with the url, the first padding overshoots by those bytes
    // and the next pass trims them.
    for (;;) {
        // The encoding limit of 1 << 20 lies far above 65537, so a body too large for the client
        // can still be built here.
        auto body = pt_proto::dir::encode(DirReply{DirReply::Relay{url}}, 1 << 20).value();
        // 257 is the kind 0x0101 that the error for an over-large reply prints.
        if (body.size() == size)
            return {257, std::move(body)};
        if (body.size() < size)
            url.append(size - body.size(), 'a');
        else
            url.resize(url.size() - (body.size() - size));
    }
}

// What a published record carries: the home relay first when there is one;
// without one the addresses an invite code carries; nothing at all says
// why and what to do, never "wait".
TEST(DirPublish, HintsWithAndWithoutARelay) {
    using pt_net::SocketAddr;
    const std::string relay = "http://relay.example:8080/";
    // One address more than a record carries: the fourth is expected to be left out, and the order
    // of the first three to be kept.
    const std::vector<SocketAddr> four = {
        SocketAddr::v4({192, 168, 1, 5}, 4000), SocketAddr::v4({10, 0, 0, 5}, 4000),
        SocketAddr::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 4001),
        SocketAddr::v4({172, 16, 0, 5}, 4000)};
    const std::vector<SocketAddr> any = {SocketAddr::v4({0, 0, 0, 0}, 4000),
                                         SocketAddr::v6({}, 4001)};
    // An IPv6 wildcard gives no fallback address, so the cases that use it have no address to
    // publish.
    const std::vector<SocketAddr> v6_only = {SocketAddr::v6({}, 4001)};
    const pt_net::RelayStatus refused{relay, true, true, true,
                                      "the relay refused this node: this relay is private to its "
                                      "group: ask its operator to add your key"};
    const pt_net::RelayStatus silent{relay, true, false, false, ""};
    // This relay does not count as one the user has set: where it stands alone, the advice is
    // still to set a relay, and its "down" is not shown.
    const pt_net::RelayStatus hinted{"http://other.example/", false, false, false, "down"};
    const std::string none =
        "I have neither a relay nor an address to publish, so nobody could reach you by this "
        "name.";
    // Each field has a default, so a case names just what matters to it. Empty hints together with
    // an empty error mean success with an empty list.
    struct Case {
        std::string name{};
        pt_net::OwnAddr own{};
        std::vector<SocketAddr> bound{};
        std::vector<pt_net::RelayStatus> relays{};
        bool offline = false;
        bool relay_only = false;
        std::vector<std::string> hints{};
        std::string error{};  // when not empty, the failure instead
    };
    // Relay-only mode also switches off the fallback to the bound socket, so an IPv4 socket does
    // not rescue those cases. LAN-only mode puts the addresses before the relay, while otherwise
    // the relay comes first.
    const Case cases[] = {
        {.name = "home relay first, then three addresses",
         .own = {relay, four},
         .bound = any,
         .hints = {relay, "192.168.1.5:4000", "10.0.0.5:4000", "[fd00::5]:4001"}},
        {.name = "no relay: three direct addresses",
         .own = {std::nullopt, four},
         .bound = any,
         .relays = {refused},
         .hints = {"192.168.1.5:4000", "10.0.0.5:4000", "[fd00::5]:4001"}},
        {.name = "no relay, no address: the bound socket",
         .own = {},
         .bound = any,
         .hints = {"127.0.0.1:4000"}},
        {.name = "nothing, no relay set",
         .own = {},
         .bound = v6_only,
         .relays = {hinted},
         .error = none + " Set your group's relay with /relay <url> and restart Plumtrove."},
        {.name = "relay-only, no relay set",
         .own = {std::nullopt, four},
         .bound = any,
         .relay_only = true,
         .error = none +
                  " Set your group's relay with /relay <url> and restart Plumtrove (relay-only "
                  "mode keeps your direct addresses to yourself)."},
        {.name = "relay-only, the relay refuses",
         .own = {},
         .bound = any,
         .relays = {hinted, refused},
         .relay_only = true,
         .error = none + " Your relay " + relay + ": " + refused.error + "."},
        {.name = "relay-only, the relay silent",
         .own = {},
         .bound = any,
         .relays = {silent},
         .relay_only = true,
         .error = none + " Your relay " + relay +
                  " has not answered yet; /netcheck shows how it stands."},
        {.name = "relay-only with a home relay",
         .own = {relay, {}},
         .bound = any,
         .relay_only = true,
         .hints = {relay}},
        {.name = "LAN-only never fails", .own = {}, .bound = v6_only, .offline = true},
        {.name = "LAN-only: addresses, then the relay",
         .own = {relay, {four[0]}},
         .bound = any,
         .offline = true,
         .hints = {"192.168.1.5:4000", relay}},
    };
    for (const auto& c : cases) {
        auto got = dc::publish_hints(c.own, c.bound, c.relays, c.offline, c.relay_only);
        // The ASSERT lines stop the test at once, because reading the value of a failed result, or
        // the error of a good one, is not allowed.
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, c.hints) << c.name;
        }
    }
}

TEST(DirTransport, ReplyKindAndSizeEdges) {
    struct Case {
        const char* name;
        conn::io::Frame frame;
        std::optional<std::string> error;  // none: the reply is taken
    };
    // The size limit is inclusive: a body of 65536 bytes is taken, and one of 65537 is refused
    // with its size in the message.
    const std::vector<Case> cases = {
        {.name = "reply of the request's kind",
         .frame = {256, pt_proto::dir::encode(DirReply{DirReply::Info{}}, 1024).value()},
         .error = "the directory server sent something unexpected"},
        {.name = "largest body", .frame = relay_reply_of_size(65536), .error = std::nullopt},
        {.name = "one byte more",
         .frame = relay_reply_of_size(65537),
         .error = "no answer from the directory server: a message of kind 0x0101 is larger than "
                  "allowed (65537 bytes)"},
        {.name = "not a reply",
         .frame = {257, {0xff, 0xff}},
         .error = "the directory server's answer was malformed: decode error"},
    };
    for (const auto& c : cases) {
        // The server is declared before the node, so it outlives the node and its connections. It
        // gives the same frame to each request, so a second attempt fails like the first.
        FakeDirServer server([&](const DirRequest&) { return c.frame; });
        Runner run;
        CoreFixture f({.offline = true});
        // Passing the node lets its clock jump over the pause between attempts instead of waiting
        // for it in real time.
        auto r = run.run(dc::dir_call(f.core, server.ticket, DirRequest{DirRequest::Info{}}), &f);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), *c.error) << c.name;
            // A bad reply is not final: the call is made once more, so the server counts two
            // requests before the error is reported.
            EXPECT_EQ(server.requests(), 2) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().full();
            // The request was for Info and the answer is a Relay, yet the call succeeds. At this
            // level a well-formed reply is enough, and matching it to the request is left to the
            // caller.
            EXPECT_TRUE(std::holds_alternative<DirReply::Relay>(r->value)) << c.name;
        }
    }
    // A frame of the wrong kind still ends the exchange with "done".
    FakeDirServer server([&](const DirRequest&) { return cases[0].frame; });
    Runner r;
    CoreFixture f({.offline = true});
    (void)r.run(dc::dir_call(f.core, server.ticket, DirRequest{DirRequest::Info{}}), &f);
    // A LAN-only node makes a separate endpoint for directory calls and keeps it after the call
    // has ended.
    ASSERT_TRUE(f.core->dir.endpoint.get());
    // The closes reach the server after the call has returned, so they are waited for. There are
    // two because each attempt opens its own connection.
    ASSERT_TRUE(pt_rt::testing::wait_for([&] { return server.closes().size() >= 2; },
                                         "both connections closed"));
    ASSERT_EQ(server.closes().size(), 2u);
    for (const auto& why : server.closes())
        EXPECT_EQ(why, (pt_net::CloseReason{pt_net::CloseKind::application_by_peer, 0, "done"}));
}

// Both attempts wait their whole limits on the node's clock, then the
// second attempt's error is reported.
TEST(DirTransport, SilentServerAndStuckStreamFailInTime) {
    struct Case {
        const char* name;
        std::uint64_t streams;
        std::string error;
    };
    // With 8 streams the request arrives and the answer never comes. With 0 the client cannot even
    // open a stream to send on, which gives a different error.
    const std::vector<Case> cases = {
        {"never answers", 8, "no answer from the directory server: timed out waiting for peer"},
        {"no stream credit", 0, "the directory server did not answer in time"},
    };
    for (const auto& c : cases) {
        FakeDirServer server([](const DirRequest&) { return std::nullopt; }, c.streams);
        Runner run;
        CoreFixture f({.offline = true});
        set_server(f, server.ticket);
        pt_rt::Duration took{};
        auto r =
            run.run(dc::dir_call(f.core, server.ticket, DirRequest{DirRequest::Info{}}), &f, &took);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        // The clock jumps from deadline to deadline, so the 30.8 s pass without real waiting and
        // can be compared exactly.
        EXPECT_EQ(took, 30800ms) << c.name;
    }
    // A publish stuck on such a server gives the directory lock back.
    FakeDirServer stuck([](const DirRequest&) { return std::nullopt; }, 0);
    Runner run;
    CoreFixture f({.offline = true});
    set_server(f, stuck.ticket);
    const auto room = own_room(f, "friends");
    auto r = run.run(dc::cmd_publish(f.core, room, "friends", true), &f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the directory server did not answer in time");
    // The lock must be released on the failure path too, or the next directory command would wait
    // for it.
    EXPECT_FALSE(f.core->dir.lock.is_locked());
    // The room is marked as published after the server has accepted the name, so a failed attempt
    // leaves no trace in the saved state.
    EXPECT_FALSE(f.core->state.with([&](core::State& s) { return s.persist.rooms[0].published; }));
}

// Without a relay list of its own (LAN-only here) the node shows the server
// a key of this run; with one, its own key.
TEST(DirTransport, KeyTheServerSees) {
    FakeDirServer server(
        [](const DirRequest&) { return FakeDirServer::reply(DirReply{DirReply::Info{}}); });
    Runner r;
    CoreFixture lan({.offline = true});
    // Two calls from one node show that the key of this run is kept between calls and not made
    // anew for each.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(r.run(dc::dir_call(lan.core, server.ticket, DirRequest{DirRequest::Info{}})));
    // A saved relay on loopback is enough to give the node a relay list of its own. The directory
    // call goes straight to the fake server and does not need that relay to answer.
    CoreFixture relayed({.saved_relays = {"http://127.0.0.1:9"}});
    ASSERT_TRUE(r.run(dc::dir_call(relayed.core, server.ticket, DirRequest{DirRequest::Info{}})));
    const auto seen = server.clients();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[0], conn::to_net_key(lan.core->public_key));
    EXPECT_EQ(seen[2], conn::to_net_key(relayed.core->public_key));
    // With its own key the node uses its main endpoint, so no separate directory endpoint was
    // made.
    EXPECT_EQ(relayed.core->dir.endpoint.get(), nullptr);
}

TEST(DirCheck, ReadyThenRelayThenClock) {
    struct Case {
        const char* name;
        std::int64_t skew;
        std::optional<std::string> url;
        std::vector<std::string> texts;
        std::vector<std::string> suggested;
    };
    // The skews sit on both sides of the limit: 301 s brings the clock warning, while a difference
    // of exactly 300 s does not, here with the server's time behind.
    const std::vector<Case> cases = {
        {"relay offered, clock 301 s ahead", 301, "https://relay.example.org/", {}, {}},
        {"no relay, clock 300 s behind", -300, std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        Runner r;
        CoreFixture f({.offline = true});
        // The node is not passed to run() below, so its clock is not moved and the server's time
        // differs by exactly `skew`.
        const auto now = f.core->now_unix();
        FakeDirServer server([&](const DirRequest& req) {
            // The check asks for Info first and then for the relay. The 7 records given here are
            // the "7 rooms" of the ready notice.
            if (std::holds_alternative<DirRequest::Info>(req.value))
                return FakeDirServer::reply(DirReply{DirReply::Info{
                    .version = 1,
                    .now_unix = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + c.skew),
                    .records = 7}});
            return FakeDirServer::reply(DirReply{DirReply::Relay{c.url}});
        });
        r.run(dc::check_server(f.core, server.ticket));
        const auto events = f.drain();
        const std::string tag = pt_proto::ids::peer_tag(server.ticket.server);
        std::vector<std::string> texts;
        // The level is put in front of the text, so one comparison covers both, along with the
        // order and the absence of further notices.
        for (const auto& n : notices(events))
            texts.push_back(std::to_string(n.level) + " " + n.text);
        std::vector<std::string> want = {"0 Directory server " + tag + " is ready (7 rooms)."};
        if (c.skew > 300)
            want.push_back(
                "1 Your clock differs from the server's by about 5 minutes. Fix your "
                "clock, or names may be refused.");
        EXPECT_EQ(texts, want) << c.name;
        // A relay offer arrives as an event of its own and not as a notice, so it is collected
        // separately. A reply without a url must raise none.
        std::vector<api::Event::RelaySuggestion> offered;
        for (const auto& e : events)
            if (auto* s = e.as<api::Event::RelaySuggestion>())
                offered.push_back(*s);
        if (c.url)
            EXPECT_EQ(offered, (std::vector<api::Event::RelaySuggestion>{{*c.url, tag}})) << c.name;
        else
            EXPECT_TRUE(offered.empty()) << c.name;
    }
}

TEST(DirLookup, RecordsThatAreRefused) {
    const auto owner = key_of(1);
    const auto other = key_of(2);
    struct Case {
        const char* name;
        std::function<pt_proto::sign::Signed(std::uint64_t now)> record;
        std::optional<store::PinRec> pin;  // server and key filled in below
        std::string error;
        bool warned = false;
    };
    // Each case breaks one rule and keeps the others. The replay case has seq 5 against a pinned
    // 6, and its name "Friends" still matches "friends", so letter case is ignored. The last has
    // seq 9, above the pin, so the changed owner alone causes the refusal.
    const std::vector<Case> cases = {
        {.name = "released",
         .record = [&](auto now) { return record_of(owner, "friends", 5, now, now); },
         .error = "the server returned a released name"},
        {.name = "another name",
         .record = [&](auto now) { return record_of(owner, "family", 5, now, now + 3600); },
         .error = "the server answered with a different room than the one you asked for - "
                  "ignoring it"},
        {.name = "older than the pin",
         .record = [&](auto now) { return record_of(owner, "Friends", 5, now, now + 3600); },
         .pin = store::PinRec{.owner = owner.public_key().bytes, .seq = 6},
         .error = "the server sent an older record than one I already saw (replay) - refusing"},
        {.name = "another owner than the pin",
         .record = [&](auto now) { return record_of(other, "friends", 9, now, now + 3600); },
         .pin = store::PinRec{.owner = owner.public_key().bytes, .seq = 6},
         .error = "the room's owner key changed - refusing to join",
         .warned = true},
    };
    for (const auto& c : cases) {
        Runner run;
        CoreFixture f({.offline = true});
        const auto now = f.core->now_unix();
        FakeDirServer server([&](const DirRequest&) {
            return FakeDirServer::reply(DirReply{DirReply::Record{c.record(now)}});
        });
        // The pin is completed here because it must carry the key of the server just started. Pins
        // belong to a server and a name together.
        std::vector<store::PinRec> pins;
        if (c.pin) {
            pins.push_back(*c.pin);
            pins[0].server = server.ticket.server.bytes;
            pins[0].key = "friends";
        }
        f.core->state.with([&](core::State& s) { s.persist.pins = pins; });
        set_server(f, server.ticket);
        // The leading "#" and the bare "@" with a blank are accepted as typed. With no server
        // named after the "@", the saved one is asked.
        auto r = run.run(dc::cmd_join_name(f.core, "#friends@ "));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        // A refused record must not touch the pins: none is added on a first visit, and neither
        // the seq nor the owner of an existing one moves.
        EXPECT_EQ(f.core->state.with([](core::State& s) { return s.persist.pins; }), pins)
            << c.name;
        bool warned = false;
        // The owner change is raised as a notice to confirm, besides the error the command
        // returns. The other refusals raise no such warning.
        for (const auto& n : notices(f.drain()))
            warned =
                warned || (n.level == api::kNoticeConfirm &&
                           n.text.starts_with("WARNING: the owner of \"friends\" has CHANGED"));
        EXPECT_EQ(warned, c.warned) << c.name;
    }
}

// A name lost to someone else is dropped with a notice; the other rooms are
// still renewed in the same run, and a room owned by someone else since a
// transfer is left alone.
TEST(DirRefresh, NameTakenAndTransferredRooms) {
    Runner r;
    CoreFixture f({.offline = true});
    // The fake server's callback runs outside the test's thread, so the list of names is guarded.
    // It is read below without the lock, after the refresh has ended.
    std::mutex mu;
    std::vector<std::string> put_names;
    FakeDirServer server([&](const DirRequest& req) {
        auto* put = std::get_if<DirRequest::Put>(&req.value);
        if (!put)
            return FakeDirServer::reply(DirReply{DirReply::Err{DirError::Invalid}});
        // Opens the record as a server would, checking it against the node's time, so a badly
        // signed or expired record would fail the test here.
        auto rec = pt_proto::dir::open_record(put->record, f.core->now_unix()).value();
        std::lock_guard lk(mu);
        put_names.push_back(rec.name);
        // The refusal hits the first room, so the second shows that the run goes on after it.
        if (rec.name == "taken")
            return FakeDirServer::reply(DirReply{DirReply::Err{DirError::NameTaken}});
        return FakeDirServer::reply(DirReply{DirReply::Stored{rec.expires}});
    });
    set_server(f, server.ticket);
    auto pub = [&](std::string label) {
        return store::PubRec{.label = std::move(label),
                             .listed = true,
                             .knock = {},
                             .seq = 10,
                             .server = server.ticket.server.bytes};
    };
    const auto taken = own_room(f, "a", pub("taken"));
    const auto kept = own_room(f, "b", pub("kept"));
    const auto handed = own_room(f, "c", pub("handed-over"));
    // The third room now belongs to someone else.
    f.core->state.with([&](core::State& s) {
        // Just the live state changes. The saved record still says published and still names this
        // node as owner, so the refresh has to go by the live owner.
        s.rooms.insert_or_assign(handed, pt_proto::room::RoomState(handed, key_of(3).public_key()));
    });

    // A lost name is dealt with on the spot and does not count as a failed run, so the result is
    // still true.
    EXPECT_TRUE(r.run(dc::dir_refresh(f.core)));
    EXPECT_EQ(put_names, (std::vector<std::string>{"taken", "kept"}));
    f.core->state.with([&](core::State& s) {
        EXPECT_FALSE(s.persist.rooms[0].published);
        ASSERT_TRUE(s.persist.rooms[1].published);
        // A renewal takes the node's time in milliseconds as its new seq, which puts it above the
        // old 10. The comparison can be exact because the clock has not moved.
        EXPECT_EQ(s.persist.rooms[1].published->seq, f.core->now_ms());
        ASSERT_TRUE(s.persist.rooms[2].published);
        // The old seq of 10 shows that the transferred room was neither renewed nor dropped.
        EXPECT_EQ(s.persist.rooms[2].published->seq, 10u);
    });
    const auto events = f.drain();
    const auto ns = notices(events);
    // The renewed room and the skipped one raise no notice, so the lost name's is the single one.
    ASSERT_EQ(ns.size(), 1u) << CoreFixture::show(events);
    EXPECT_EQ(ns[0].level, api::kNoticeWarning);
    EXPECT_EQ(ns[0].room, std::optional<api::RoomId>(taken));
    EXPECT_EQ(ns[0].text,
              "The name \"taken\" now belongs to someone else on the server (yours expired while "
              "you were away). Publish under another name.");
    (void)kept;
}

TEST(DirRefresh, WaitsAfterSuccessFailureAndWakeUp) {
    // The argument counts failures in a row. One, two and three give growing waits, and from the
    // fourth on the wait is 6 h as after a success, up to the largest count.
    EXPECT_EQ(dc::refresh_wait(0), 6h);
    EXPECT_EQ(dc::refresh_wait(1), 60s);
    EXPECT_EQ(dc::refresh_wait(2), 300s);
    EXPECT_EQ(dc::refresh_wait(3), 1800s);
    EXPECT_EQ(dc::refresh_wait(4), 6h);
    EXPECT_EQ(dc::refresh_wait(0xffffffffu), 6h);

    Runner r;
    CoreFixture f({.offline = true});
    std::atomic<int> refuse{4};
    FakeDirServer server([&](const DirRequest& req) {
        auto* put = std::get_if<DirRequest::Put>(&req.value);
        // fetch_sub returns the value before the subtraction: 4, 3, 2 and 1 are refused, and the
        // fifth request sees 0 and is stored. Later values are negative and pass too.
        if (refuse.fetch_sub(1) > 0 || !put)
            return FakeDirServer::reply(DirReply{DirReply::Err{DirError::Busy}});
        return FakeDirServer::reply(DirReply{DirReply::Stored{f.core->now_unix() + 1000}});
    });
    set_server(f, server.ticket);
    own_room(
        f, "a",
        store::PubRec{.label = "friends", .listed = true, .knock = {}, .seq = 1, .server = {}});

    // The task runs beside the test on the runner's threads, and its future is kept to prove at
    // the end that it stops.
    auto task = boost::asio::co_spawn(
        r.io(), dc::refresh_task(f.core, f.core->shutdown.subscribe()), boost::asio::use_future);
    auto vt = r.time(f);
    auto settle = [&] {
        // Only the task's own wait is left on the clock.
        ASSERT_TRUE(vt.wait_for([&] { return f.clock.pending() == 1; }, "the task's wait"));
        // The count is checked again once all is idle, because work still running could have added
        // or removed a timer since the wait above.
        ASSERT_TRUE(vt.idle());
        ASSERT_EQ(f.clock.pending(), 1u);
    };
    // The next refresh comes exactly `wait` later: nothing a second before.
    auto next_after = [&](pt_rt::Duration wait) {
        settle();
        const int before = server.requests();
        ASSERT_TRUE(vt.advance(wait - 1s));
        ASSERT_TRUE(vt.idle());
        EXPECT_EQ(server.requests(), before);
        // The last second is moved directly on the clock, and the request it sets off is then
        // waited for.
        f.clock.advance(1s);
        EXPECT_TRUE(vt.wait_for([&] { return server.requests() > before; }, "the next refresh"));
        EXPECT_EQ(server.requests(), before + 1);
    };
    // The first refresh comes 45 s after the start. The four busy answers then lead through 60 s,
    // 300 s and 1800 s to 6 h, and the stored one starts the count again at zero.
    next_after(45s);    // busy
    next_after(60s);    // busy
    next_after(300s);   // busy
    next_after(1800s);  // busy
    next_after(6h);     // stored
    next_after(6h);
    // The task has to be in its long wait before it is woken, so that the wake-up is what cuts the
    // 6 h short.
    settle();
    const int before = server.requests();
    f.core->dir.notify.notify_one();
    // A wake-up does not refresh at once: the request comes 5 s later, and none is seen after 4 s.
    next_after(5s);
    EXPECT_EQ(server.requests(), before + 1);

    // Shutdown must end the task in the middle of its wait, without the clock being moved.
    f.core->shutdown.send(true);
    // The task ends before the node's clock it waits on goes.
    ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.clock.pending(), 0u);
}

TEST(DirPins, OldestGoesAndForgetting) {
    std::vector<store::PinRec> pins;
    auto pin = [](std::size_t i) {
        return store::PinRec{
            .server = {}, .key = "name" + std::to_string(i), .owner = {}, .seq = 1};
    };
    // Fills the list to its limit of 500 with name0 to name499, in order of age.
    for (std::size_t i = 0; i < 500; ++i)
        EXPECT_EQ(dc::check_pin(pins, pin(i)), dc::PinCheck::added);
    auto again = pin(0);
    again.seq = 1;  // the same seq is no replay
    EXPECT_EQ(dc::check_pin(pins, again), dc::PinCheck::confirmed);
    // A confirmed pin moves to the back, so age counts from the last use. The order is now name1
    // to name499, then name0.
    EXPECT_EQ(pins.back().key, "name0");
    EXPECT_EQ(dc::check_pin(pins, pin(500)), dc::PinCheck::added);
    // The 501st name pushes out the one at the front, and the size stays at 500.
    ASSERT_EQ(pins.size(), 500u);
    EXPECT_EQ(pins.front().key, "name2");  // name1 was the oldest

    Runner r;
    // Forgetting works on the saved state alone, so the node needs no endpoint.
    CoreFixture f({.no_endpoint = true});
    f.core->state.with([&](core::State& s) {
        s.persist.pins = {store::PinRec{.server = {1}, .key = "friends", .owner = {}, .seq = 1},
                          store::PinRec{.server = {2}, .key = "friends", .owner = {}, .seq = 1},
                          store::PinRec{.server = {1}, .key = "family", .owner = {}, .seq = 1}};
    });
    // The "#" and the capitals are ignored for the match, and no server is named, so the pins of
    // both servers go. "family" is the one left of three.
    ASSERT_TRUE(r.run(dc::cmd_forget_name(f.core, "#FRIENDS")));
    ASSERT_TRUE(r.run(dc::cmd_forget_name(f.core, "strangers")));
    // A blank is not allowed in a name, so the command fails and raises no notice. An unknown but
    // valid name, as above, is a success with a notice.
    EXPECT_FALSE(r.run(dc::cmd_forget_name(f.core, "a b")));
    EXPECT_EQ(f.core->state.with([](core::State& s) { return s.persist.pins.size(); }), 1u);
    std::vector<std::string> texts;
    for (const auto& n : notices(f.drain()))
        texts.push_back(n.text);
    // The notices repeat the name as it was typed, with its "#" and capitals, and not in the form
    // used for matching.
    EXPECT_EQ(texts,
              (std::vector<std::string>{
                  "Forgot who owns \"#FRIENDS\". The next /join #FRIENDS is treated as a first "
                  "visit (check the owner's fingerprint!).",
                  "I was not remembering an owner for \"strangers\"."}));
}

}  // namespace
}  // namespace pt_node::testing
