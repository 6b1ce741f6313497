/*
 * Checks how network settings are worked out from environment variables, saved state and hints
 * sent by peers, and what the commands that change them save and announce. The functions that only
 * compute are fed from tables, with a MapEnv in place of the process environment. The command
 * tests use a CoreFixture without an endpoint: they call a command, then drain the events and look
 * at the persisted state. Relay addresses are compared in normalised form, with a closing slash.
 * One test binds real sockets on the loopback address, to see a remembered port reused or
 * replaced.
 */
#include "conn/net_settings.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conn/conn_state.hpp"
#include "core/core.hpp"
#include "core_fixture.hpp"
#include "node_testing.hpp"
#include "unique_fd.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

namespace fs = std::filesystem;
using testing::CoreFixture;

std::vector<std::string> texts(const std::vector<pt_net::RelayUrl>& v) {
    return relay_texts(v);
}

TEST(NetSettings, EnvFlag) {
    // A short list of words means off, after trimming and without regard to case. Any other
    // readable text means on, even "none" and "2", while a value that isn't UTF-8 counts as off.
    struct Case {
        std::optional<std::string> value;
        bool on;
    } cases[] = {
        {std::nullopt, false}, {"", false},      {"0", false},       {"no", false},
        {"off", false},        {"false", false}, {" FALSE ", false}, {"\tNo\n", false},
        {"   ", false},        {"\xff", false},  {"1", true},        {"yes", true},
        {"on", true},          {"true", true},   {"2", true},        {"none", true},
    };
    for (const auto& c : cases) {
        MapEnv env;
        if (c.value)
            env.set("PT_RELAY_ONLY", *c.value);
        EXPECT_EQ(env_flag(env, "PT_RELAY_ONLY"), c.on) << (c.value ? *c.value : "(unset)");
    }
}

TEST(NetSettings, ConfiguredRelays) {
    auto* log = testing::LogCapture::get();
    const std::vector<std::string> saved = {"https://saved.example.org"};
    std::string six;
    // The separator is a comma and a space, so from the second entry on there is a leading space
    // that has to be trimmed.
    for (int i = 1; i <= 6; ++i)
        six += (i > 1 ? ", " : "") + std::string("https://r") + std::to_string(i) + ".example.org";
    // A readable variable replaces the saved list outright, even when it names no relay. At most
    // four relays are kept, and an invalid one doesn't use up a place: with the second refused,
    // r1, r3, r4 and r5 remain and r6 is dropped.
    struct Case {
        std::string name;
        std::optional<std::string> pt_relays;
        std::vector<std::string> want;
    } cases[] = {
        {"saved list", std::nullopt, {"https://saved.example.org/"}},
        {"empty variable", "", {}},
        {"commas only", " , ,,", {}},
        {"not UTF-8: the saved list", "https://\xff", {"https://saved.example.org/"}},
        {"six",
         six,
         {"https://r1.example.org/", "https://r2.example.org/", "https://r3.example.org/",
          "https://r4.example.org/"}},
        {"an invalid one among the first four",
         "https://r1.example.org,ftp://r2.example.org,https://r3.example.org,"
         "https://r4.example.org,https://r5.example.org,https://r6.example.org",
         {"https://r1.example.org/", "https://r3.example.org/", "https://r4.example.org/",
          "https://r5.example.org/"}},
    };
    for (const auto& c : cases) {
        MapEnv env;
        if (c.pt_relays)
            env.set("PT_RELAYS", *c.pt_relays);
        EXPECT_EQ(texts(configured_relays(env, saved)), c.want) << c.name;
    }
    // The ftp address in the last case must not vanish silently. Its warning can be checked only
    // when a log capture is available.
    if (log) {
        EXPECT_TRUE(log->has_line({"\"WARN\"",
                                   "ignoring a configured relay: a relay address must "
                                   "look like"}))
            << log->text();
    }
}

TEST(NetSettings, RelayUrlLimitsAndMessages) {
    const std::string head = "https://relay.example.org/";
    // head has 26 characters, so 174 more reach the limit of 200 exactly. The table below adds one
    // more and is refused.
    const std::string at200 = head + std::string(200 - head.size(), 'p');
    EXPECT_TRUE(parse_relay_url(at200).has_value());
    // These 203 characters pass, because the white space around the address is cut off before the
    // length is measured.
    EXPECT_TRUE(parse_relay_url("  " + at200 + "\n").has_value());
    const std::string msg1 =
        "a relay address is a web address such as https://relay.example.org "
        "(at most 200 characters)";
    const std::string msg2 =
        "a relay address must look like https://relay.example.org (no user "
        "name or password)";
    // Each message belongs to one kind of mistake: msg1 to a blank or overlong text, msg2 to a
    // wrong scheme or a user name (with or without a password), and the last to text that can't be
    // read as an address at all.
    struct Case {
        std::string text, error;
    } cases[] = {
        {at200 + "p", msg1},
        {"   ", msg1},
        {"ftp://relay.example.org", msg2},
        {"https://user@relay.example.org", msg2},
        {"https://user:pw@relay.example.org", msg2},
        {"no url",
         "\"no url\" is not a valid relay address (use https://host or http://host:port)"},
    };
    for (const auto& c : cases) {
        auto r = parse_relay_url(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(NetSettings, SetRelays) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    auto saved = [&] { return c.state.with([](core::State& s) { return s.persist.relays; }); };

    auto four =
        cmd_set_relays(c, {"https://a.org", "https://b.org", "https://c.org", "https://d.org"});
    ASSERT_FALSE(four.has_value());
    EXPECT_EQ(four.error().message(), "use at most 3 relays");
    // One bad address refuses the whole list. The good one before it must not be saved, and no
    // event may go out.
    auto bad = cmd_set_relays(c, {"https://a.org", "ftp://b.org"});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().message().starts_with("a relay address must look like"));
    EXPECT_TRUE(saved().empty());
    EXPECT_TRUE(f.drain().empty());

    // Both spellings come down to one relay: the space goes, the host becomes lower case, and 443
    // is dropped as the https default. Duplicates have to be looked for after that step, or two
    // entries would be saved.
    ASSERT_TRUE(cmd_set_relays(c, {"https://Relay.Example.org", " https://relay.example.org:443/"})
                    .has_value());
    EXPECT_EQ(saved(), std::vector<std::string>{"https://relay.example.org/"});
    auto events = f.drain();
    ASSERT_EQ(events.size(), 2u) << CoreFixture::show(events);
    EXPECT_EQ(events[0], api::Event(api::Event::Relays{{"https://relay.example.org/"}, false}));
    EXPECT_EQ(events[1].as<api::Event::Notice>()->text,
              "Your relay is now https://relay.example.org/. Restart Plumtrove to start using it "
              "(nothing else changes). Note: a relay sees WHO talks to WHOM and when, never what "
              "is said.");
    // The change has to be on disk by now, since the notice tells the user to restart.
    EXPECT_NE(pt_test::read_file(f.data_dir() / "state.json").find("https://relay.example.org/"),
              std::string::npos);

    ASSERT_TRUE(cmd_set_relays(c, {}).has_value());
    events = f.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], api::Event(api::Event::Relays{{}, true}));
    EXPECT_EQ(events[1].as<api::Event::Notice>()->text,
              "Relays reset to the defaults. Restart Plumtrove for this to take effect.");
}

TEST(NetSettings, RelayOnlyNotices) {
    // active is what the node started with, on is what the command asks for. When they agree the
    // notice just states the mode, and when they differ it asks for a restart. The offline text
    // takes precedence over both.
    struct Case {
        bool offline, active, on;
        std::string text;
    } cases[] = {
        {true, false, true,
         "Relay-only privacy mode saved as on. It has no effect in --offline (LAN-only) mode."},
        {false, true, true,
         "Relay-only privacy mode is on (your IP address is hidden from peers)."},
        {false, false, false, "Relay-only privacy mode is off (direct peer connections enabled)."},
        {false, false, true,
         "Relay-only privacy mode set to on (hides your IP address from peers). Restart Plumtrove "
         "for this to take effect."},
        {false, true, false,
         "Relay-only privacy mode set to off. Restart Plumtrove for this to take effect."},
    };
    for (const auto& k : cases) {
        CoreFixture f({.offline = k.offline, .relay_only = k.active, .no_endpoint = true});
        cmd_set_relay_only(*f.core, k.on);
        auto events = f.drain();
        ASSERT_EQ(events.size(), 2u) << CoreFixture::show(events);
        // The second value is what is in force now, so it doesn't follow the command: active true
        // and on false gives {false, true}. Offline makes it false in any case.
        EXPECT_EQ(events[0], api::Event(api::Event::RelayOnly{k.on, k.active && !k.offline}));
        auto* n = events[1].as<api::Event::Notice>();
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->text, k.text);
        EXPECT_EQ(n->level, api::kNoticeInfo);
    }
}

TEST(NetSettings, DecideRelayOnly) {
    MapEnv on{{"PT_RELAY_ONLY", "yes"}}, off;
    EXPECT_FALSE(decide_relay_only(true, true, true, on));  // LAN only: never
    // Once the first argument is false, any one of the other three is enough to switch the mode
    // on.
    EXPECT_TRUE(decide_relay_only(false, true, false, off));
    EXPECT_TRUE(decide_relay_only(false, false, true, off));
    EXPECT_TRUE(decide_relay_only(false, false, false, on));
    EXPECT_FALSE(decide_relay_only(false, false, false, off));
}

TEST(NetSettings, LanPortFile) {
    pt_test::TempDir dir;
    EXPECT_EQ(saved_lan_port(dir.path()), std::nullopt);  // no file
    // White space around the number and a single plus sign are accepted, and the value must lie in
    // 1 to 65,535. Binding to port 0 means "pick one for me", so a 0 in the file is no port to
    // come back to.
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"4242", 4242},          {" 4242\r\n", 4242},   {"+4242", 4242},
        {"65535", 65535},        {"0", std::nullopt},   {"-5", std::nullopt},
        {"65536", std::nullopt}, {"abc", std::nullopt}, {"42 42", std::nullopt},
        {"", std::nullopt},      {"++1", std::nullopt},
    };
    for (const auto& c : cases) {
        pt_test::write_file(dir.path() / "lan-port", c.text);
        EXPECT_EQ(saved_lan_port(dir.path()), c.port) << "\"" << c.text << "\"";
    }
}

TEST(NetSettings, EndpointConfiguration) {
    auto key = pt_proto::sign::SecretKey::from_seed(pt_proto::sign::Seed{});
    MapEnv env{{"PT_NO_DISCOVERY", "1"}};
    const std::vector<std::string> saved = {"https://r.example.org"};
    auto normal = endpoint_config({.secret = key,
                                   .data_dir = std::nullopt,
                                   .saved_relays = saved,
                                   .offline = false,
                                   .relay_only = true,
                                   .bind = std::nullopt,
                                   .env = env},
                                  {});
    ASSERT_TRUE(normal.has_value());
    EXPECT_EQ(normal->alpns, std::vector<std::string>{"plumtrove/1"});
    EXPECT_EQ(normal->relays, std::vector<std::string>{"https://r.example.org/"});
    EXPECT_TRUE(normal->relay_only);
    EXPECT_TRUE(normal->address_discovery);  // PT_NO_DISCOVERY switches nothing off here
    EXPECT_EQ(normal->transport.max_streams_bidi, 32u);
    EXPECT_EQ(normal->transport.max_streams_uni, 64u);
    EXPECT_EQ(normal->transport.stream_window, 8u << 20);
    // Four streams with full windows of 8,388,608 use up the connection's 33,554,432, so the 64
    // streams allowed above can't all fill theirs at once.
    EXPECT_EQ(normal->transport.conn_window, 32u << 20);
    EXPECT_EQ(from_net_key(normal->secret.public_key()), key.public_key());

    MapEnv relay_only_env{{"PT_RELAY_ONLY", "on"}};
    // Relay-only is asked for twice here, by the setting and by the environment, and a relay is
    // saved as well. Offline mode has to override all of it.
    auto lan = endpoint_config({.secret = key,
                                .data_dir = std::nullopt,
                                .saved_relays = saved,
                                .offline = true,
                                .relay_only = true,
                                .bind = std::nullopt,
                                .env = relay_only_env},
                               {});
    ASSERT_TRUE(lan.has_value());
    EXPECT_TRUE(lan->relays.empty());
    EXPECT_FALSE(lan->address_discovery);
    EXPECT_FALSE(lan->relay_only);
}

// PT_IDLE_TIMEOUT_MS shortens the idle time-out within its range, and the
// keep-alive and handshake time-out with it; anything else keeps 30 s.
TEST(NetSettings, IdleTimeoutFromTheEnvironment) {
    using ms = std::chrono::milliseconds;
    // Keep-alive is a third of the idle time and the handshake time-out is half of it: 1,000 gives
    // 333, rounded down, and 500. A value outside 1,000 to 30,000 isn't moved to the nearest
    // bound, so 999 gives 30,000 and not 1,000.
    struct Case {
        std::optional<std::string> value;
        ms idle, keep_alive, handshake;
    } cases[] = {
        {std::nullopt, ms(30'000), ms(10'000), ms(15'000)},
        {"6000", ms(6'000), ms(2'000), ms(3'000)},
        {" 1000\n", ms(1'000), ms(333), ms(500)},
        {"30000", ms(30'000), ms(10'000), ms(15'000)},
        {"999", ms(30'000), ms(10'000), ms(15'000)},
        {"30001", ms(30'000), ms(10'000), ms(15'000)},
        {"0", ms(30'000), ms(10'000), ms(15'000)},
        {"-5000", ms(30'000), ms(10'000), ms(15'000)},
        {"5s", ms(30'000), ms(10'000), ms(15'000)},
        {"", ms(30'000), ms(10'000), ms(15'000)},
        {"99999999999", ms(30'000), ms(10'000), ms(15'000)},
    };
    for (const auto& c : cases) {
        MapEnv env;
        if (c.value)
            env.set("PT_IDLE_TIMEOUT_MS", *c.value);
        const auto t = transport_config(env);
        const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
        EXPECT_EQ(t.idle_timeout, c.idle) << shown;
        EXPECT_EQ(t.keep_alive, c.keep_alive) << shown;
        EXPECT_EQ(t.handshake_timeout, c.handshake) << shown;
        // The rest is the node's as ever.
        EXPECT_EQ(t.max_streams_uni, 64u) << shown;
    }
}

// A UDP socket holding a port on 127.0.0.1, as another program would.
struct HeldPort {
    pt_base::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM, 0)};
    std::uint16_t port = 0;
    HeldPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in a is 0, so the system picks a free one and getsockname reports which. If
        // either call fails, port stays 0.
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
};

TEST(NetSettings, LanOnlyRemembersItsPortAndMovesOnWhenTaken) {
    auto* log = testing::LogCapture::get();
    auto key = pt_proto::sign::SecretKey::from_seed(pt_proto::sign::Seed{});
    pt_test::TempDir dir;
    MapEnv env;
    // bind asks for port 0, so the only place a particular port can come from is the lan-port file
    // in data_dir.
    auto settings = [&]() -> EndpointSettings {
        return {.secret = key,
                .data_dir = dir.path(),
                .saved_relays = {},
                .offline = true,
                .relay_only = false,
                .bind = pt_net::SocketAddr::v4({127, 0, 0, 1}, 0),
                .env = env};
    };
    // A free remembered port is bound again.
    std::uint16_t free_port = 0;
    {
        // The probe finds a free port and closes its socket at the end of the block. Left open, it
        // would keep the endpoint from binding the same number.
        HeldPort probe;
        free_port = probe.port;
    }
    pt_test::write_file(dir.path() / "lan-port", std::to_string(free_port));
    {
        auto ep = build_endpoint(settings());
        ASSERT_TRUE(ep.has_value()) << ep.error().full();
        EXPECT_EQ(ep->bound_sockets().at(0).port(), free_port);
    }
    // A taken one: a warning and a new port, which is remembered.
    HeldPort taken;
    // Port 0 would mean that nothing is held, and the conflict this part needs would not arise.
    ASSERT_NE(taken.port, 0);
    pt_test::write_file(dir.path() / "lan-port", std::to_string(taken.port));
    auto ep = build_endpoint(settings());
    ASSERT_TRUE(ep.has_value()) << ep.error().full();
    const auto port = ep->bound_sockets().at(0).port();
    EXPECT_NE(port, taken.port);
    if (log) {
        EXPECT_TRUE(log->has_line({"\"WARN\"", "the remembered LAN port is not available (",
                                   "); using a new one", "\"port\":" + std::to_string(taken.port)}))
            << log->text();
    }
    auto st = store::Store::open(dir.path());
    ASSERT_TRUE(st.has_value());
    remember_lan_port(**st, *ep);
    // The file was last written above with taken.port, which differs from port, so a match shows
    // that the new number was stored.
    EXPECT_EQ(saved_lan_port(dir.path()), port);
}

TEST(NetSettings, HintsFromPeers) {
    std::vector<std::string> ten;
    for (int i = 1; i <= 10; ++i)
        ten.push_back("10.0.0." + std::to_string(i) + ":7");
    // Ten good addresses come in and 8 stay, which bounds what one list of hints can add.
    EXPECT_EQ(parse_hints(ten).size(), 8u);
    // Entries that aren't socket addresses are skipped one by one, and the order of the rest is
    // kept.
    auto mixed = parse_hints({"junk", "[::1]:9", "https://r.example.org", "1.2.3.4:5"});
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0].to_string(), "[::1]:9");
    // Addresses nobody can be dialled at are dropped; loopback and private
    // ones stay.
    for (const char* bad : {"0.0.0.0:5", "[::]:5", "1.2.3.4:0", "224.0.0.1:5", "239.9.9.9:5",
                            "255.255.255.255:5", "[ff02::1]:5"})
        EXPECT_TRUE(parse_hints({bad}).empty()) << bad;
    EXPECT_EQ(parse_hints({"127.0.0.1:5", "192.168.1.2:5", "[fe80::1]:5"}).size(), 3u);

    // Only http and https relays with a host and no user name are kept.
    auto relays = parse_relay_hints({"ftp://evil.example.org", "https://user@host.example.org",
                                     "javascript:alert(1)", "1.2.3.4:5", "http://a.example.org:81",
                                     "https://b.example.org", "https://c.example.org"});
    // Three entries are acceptable, but only the first two are kept.
    EXPECT_EQ(texts(relays),
              (std::vector<std::string>{"http://a.example.org:81/", "https://b.example.org/"}));
}

TEST(NetSettings, SuggestionsOncePerRun) {
    CoreFixture f(
        {.saved_relays = {"https://mine.example.org", "http://[::1]:3340"}, .no_endpoint = true});
    Core& c = *f.core;
    // Only the middle entry can become a suggestion: the first is a plain socket address and the
    // last has the wrong scheme.
    suggest_relays_from(c, {"1.2.3.4:5", "https://theirs.example.org", "ftp://bad.example.org"},
                        "bob");
    // The same relay written with a closing slash or a final dot after the host must not be
    // suggested again.
    suggest_relays_from(c, {"https://theirs.example.org/", "https://theirs.example.org./"},
                        "carol");
    // Other spellings of relays already saved.
    suggest_relays_from(c, {"https://mine.example.org/", "https://mine.example.org./"}, "dave");
    // The long and short forms of an IPv6 address have to compare equal, or a saved relay would be
    // offered as a new one.
    suggest_relays_from(c, {"http://[0:0:0:0:0:0:0:1]:3340/"}, "erin");
    auto events = f.drain();
    ASSERT_EQ(events.size(), 1u) << CoreFixture::show(events);
    EXPECT_EQ(events[0],
              api::Event(api::Event::RelaySuggestion{"https://theirs.example.org/", "bob"}));
}

TEST(NetSettings, RememberAddrs) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    api::PeerKey peer;
    peer.bytes.fill(9);
    auto contacts = [&] { return c.state.with([](core::State& s) { return s.persist.contacts; }); };

    // None of these can be dialled or used as a relay. With nothing left to keep, no contact is
    // created and no save is requested.
    remember_addrs(c, peer, {"junk", "ftp://x", "0.0.0.0:7", "224.0.0.1:7", "1.2.3.4:0"});
    EXPECT_TRUE(contacts().empty());
    EXPECT_FALSE(c.save_pending.load());

    std::vector<std::string> ten = {"https://r.example.org"};
    for (int i = 1; i <= 9; ++i)
        ten.push_back("10.0.0." + std::to_string(i) + ":7");
    remember_addrs(c, peer, ten);
    auto list = contacts();
    ASSERT_EQ(list.size(), 1u);
    // A peer that had no contact yet gets one with a placeholder name, and knowing its addresses
    // doesn't make it verified.
    EXPECT_EQ(list[0].nick, "anon");
    EXPECT_FALSE(list[0].verified);
    EXPECT_EQ(list[0].addrs, std::vector<std::string>(ten.begin(), ten.begin() + 8));
    EXPECT_TRUE(c.save_pending.load());

    // A new list replaces the old one and isn't merged with it, so one address remains of the
    // eight.
    remember_addrs(c, peer, {"[::1]:1"});
    EXPECT_EQ(contacts().at(0).addrs, std::vector<std::string>{"[::1]:1"});

    // And start-up turns the saved hints into dial hints.
    seed_address_hints(c);
    auto hints = c.conn.addr_hints.with([&](auto& m) { return m[peer]; });
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].to_string(), "[::1]:1");
}

}  // namespace
}  // namespace pt_node::conn
