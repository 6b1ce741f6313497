/*
 * Checks how the relay is configured and whom it admits. The first tests turn command-line words
 * into RelayOptions or a refusal text; the next ones cover the URL form and the allow-list
 * grammar. The policy tests then drive a RelayPolicy through its allow-file, an injected time and
 * connect/disconnect calls. There connect() takes a place and moves the counters, decide() answers
 * without counting, and disconnect() gives a place back, so the order of calls in a test fixes the
 * numbers it expects.
 */
#include "relay.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "codec.hpp"
#include "log_capture.hpp"
#include "records.hpp"
#include "test_files.hpp"

namespace pt_server::relay {
namespace {

using namespace pt_server::testing;
using namespace std::chrono_literals;

// Three outcomes: an error text, success holding an empty optional (no relay asked for), or
// success holding options. A command line that the parser itself turns down becomes "<parse
// failed>". The fixed "/data" is the data folder, from which the default allow-file path is built.
std::expected<std::optional<RelayOptions>, std::string> opts(
    std::initializer_list<std::string_view> args) {
    std::vector<std::string_view> v(args);
    auto o = cli::parse(v);
    if (!std::holds_alternative<cli::Args>(o))
        return std::unexpected("<parse failed>");
    return relay_options(std::get<cli::Args>(o), "/data");
}

TEST(RelayOptions, Refusals) {
    const std::string len = "--relay-public-url must be a valid URL of at most 128 bytes";
    const std::string creds =
        "--relay-public-url must be an http:// or https:// URL without user credentials";
    const std::string tls_url =
        "with TLS give the address members will use: --relay-public-url "
        "https://relay.example.com (the certificate must be valid for that name)";
    // 7 + 117 + 4 = 128 bytes, exactly the limit. It is still refused below, as the "/" added by
    // normalising makes 129.
    const std::string long_url = "http://" + std::string(117, 'a') + ".com";  // 128 bytes
    struct Case {
        std::vector<std::string_view> args;
        std::string want;
    };
    const std::string url129 = long_url + "m";
    const Case cases[] = {
        {{"--relay-rate-kib", "100"},
         "relay options were given without enabling the relay (pass --relay-http or "
         "--relay-cert/--relay-key)"},
        {{"--relay-http", "1.2.3.4:80", "--offline"},
         "--offline cannot be combined with relay options"},
        {{"--relay-http", "1.2.3.4:80", "--relay-open", "--relay-allow-file", "x"},
         "--relay-open and --relay-allow-file cannot be used together (pick one)"},
        {{"--relay-key", "k.pem"}, "--relay-cert and --relay-key go together"},
        {{"--relay-quic", "1.2.3.4:80"},
         "--relay-https and --relay-quic need a certificate (--relay-cert and --relay-key)"},
        {{"--relay-cert", "c", "--relay-key", "k"}, tls_url},
        {{"--relay-http", "0.0.0.0:80"},
         "listening on 0.0.0.0:80 needs --relay-public-url http://your-host:80 (or bind a "
         "specific address like 127.0.0.1:80)"},
        {{"--relay-http", "[::]:81"},
         "listening on [::]:81 needs --relay-public-url http://your-host:81 (or bind a specific "
         "address like 127.0.0.1:81)"},
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", url129}, len},
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", ""}, "<parse failed>"},
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", "   "}, len},
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", "http://a\tb.com"}, len},
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", "http://a\u0085b.com"}, len},
        // Accepted as typed but longer once normalised ("/" added).
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", long_url}, len},
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", "relay host"},
         "--relay-public-url \"relay host\" is not a valid URL (use https://relay.example.com)"},
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", "ftp://relay.example.com"}, creds},
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", "https://me@relay.example.com"},
         creds},
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", "https://:pw@relay.example.com"},
         creds},
        {{"--relay-http", "1.2.3.4:80", "--relay-public-url", "mailto:me"}, creds},
        {{"--relay-cert", "c", "--relay-key", "k", "--relay-public-url", "http://r.example.com"},
         "with TLS, --relay-public-url must start with https://"},
    };
    for (const auto& c : cases) {
        // A failed parse is replaced by default Args so that relay_options can be called in either
        // case; its answer is then ignored, and the "<parse failed>" branch parses again to see
        // the failure. The empty URL goes that way, while the one made of blanks passes the parser
        // and is refused by relay_options.
        auto r = relay_options(
            [&] {
                auto o = cli::parse(c.args);
                return std::holds_alternative<cli::Args>(o) ? std::get<cli::Args>(o) : cli::Args{};
            }(),
            "/data");
        std::string got = r ? "<ok>" : r.error();
        if (c.want == "<parse failed>")
            EXPECT_FALSE(std::holds_alternative<cli::Args>(cli::parse(c.args)));
        else
            EXPECT_EQ(got, c.want) << c.args.back();
    }
}

TEST(RelayOptions, Defaults) {
    auto r = opts({});
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);

    r = opts({"--relay-http", "192.168.1.5:3340"});
    ASSERT_TRUE(r && *r) << r.error();
    // `o` refers into `r`, which the next opts() call overwrites, so it must not be used past that
    // point.
    const RelayOptions& o = **r;
    EXPECT_FALSE(o.tls);
    EXPECT_FALSE(o.public_url);
    EXPECT_FALSE(o.quic_bind);
    EXPECT_EQ(o.access.allow_file, std::filesystem::path("/data/relay-allowed-keys.txt"));
    EXPECT_EQ(o.http_bind.to_string(), "192.168.1.5:3340");
    EXPECT_EQ(o.max_clients, 200u);
    EXPECT_EQ(o.rate, 2'097'152u);
    EXPECT_EQ(o.burst, 8'388'608u);
    EXPECT_TRUE(o.always.empty());

    r = opts({"--relay-cert", "c.pem", "--relay-key", "k.pem", "--relay-public-url",
              "  https://Relay.Example.com  ", "--relay-open", "--relay-max-clients", "7"});
    ASSERT_TRUE(r && *r) << r.error();
    // None of these addresses was given: with a certificate, HTTPS and QUIC default to the
    // wildcard address, and plain HTTP to loopback with port 0, where the system picks a free
    // port.
    EXPECT_EQ((*r)->tls->debug_string(), "RelayTls::Pem(0.0.0.0:443)");
    EXPECT_EQ((*r)->http_bind.to_string(), "127.0.0.1:0");
    EXPECT_EQ((*r)->quic_bind->to_string(), "0.0.0.0:7842");
    // Outer blanks are cut but the letter case stays as typed; normalized_relay_url would give
    // lower case.
    EXPECT_EQ((*r)->public_url, "https://Relay.Example.com");
    EXPECT_EQ((*r)->access, RelayAccess::open());
    EXPECT_EQ((*r)->max_clients, 7u);

    r = opts({"--relay-http", "0.0.0.0:80", "--relay-public-url", "http://r.example.com:80"});
    ASSERT_TRUE(r && *r) << r.error();

    struct Rate {
        std::string_view kib;
        std::uint32_t rate, burst;
    };
    // The option counts KiB: the rate is 1024 times it and the burst four times the rate, both
    // held at UINT32_MAX. 4194303 gives a rate of 4,294,966,272, which still fits, but its burst
    // does not; 4194304 gives 2^32, one too many, so the rate is capped too. 262144 gives a burst
    // of 2^30 and needs no cap.
    for (Rate c :
         {Rate{"1", 1024, 4096}, Rate{"4194303", 4294966272u, UINT32_MAX},
          Rate{"4194304", UINT32_MAX, UINT32_MAX}, Rate{"262144", 268435456u, 1073741824u}}) {
        r = opts({"--relay-http", "10.0.0.1:80", "--relay-rate-kib", c.kib});
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->rate, c.rate) << c.kib;
        EXPECT_EQ((*r)->burst, c.burst) << c.kib;
    }
}

TEST(RelayUrl, NormalisedForm) {
    EXPECT_EQ(normalized_relay_url("HTTPS://Relay.Example.COM"), "https://relay.example.com/");
    // 443 is the default port of https and is dropped, while the path stays; 8080 below is not the
    // default of http and is kept.
    EXPECT_EQ(normalized_relay_url("https://r.example.com:443/x"), "https://r.example.com/x");
    EXPECT_EQ(normalized_relay_url("http://r.example.com:8080"), "http://r.example.com:8080/");
    EXPECT_FALSE(normalized_relay_url("not a url"));
}

std::string hex_of(const pt_proto::sign::SecretKey& k) {
    return k.public_key().hex();
}
std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(AllowList, Grammar) {
    const auto a = key_of(1), b = key_of(2), c = key_of(3);
    const std::string b32 = pt_base::base32_encode(b.public_key().bytes);
    ASSERT_EQ(b32.size(), 52u);
    const std::string text =
        "# friends\n"
        "\n" +
        hex_of(a) + "  alice's laptop # since May\r\n" + upper(hex_of(a)) +
        "\n"
        "hello\n"
        "   " +
        b32 + "\t bob\n" + hex_of(a) + "\n" + hex_of(c).substr(0, 63) +
        "\n"
        "  # indented comment\n"
        "\u3000" +
        hex_of(c) + "\u3000note";  // no final line end
    auto l = parse_allow_list(text);
    EXPECT_EQ(l.keys, (std::set<PeerKey>{a.public_key(), b.public_key(), c.public_key()}));
    EXPECT_EQ(l.errors,
              (std::vector<std::string>{"line 4 is not a valid key", "line 5 is not a valid key",
                                        "line 8 is not a valid key"}));
    // A byte-order mark is not white space.
    l = parse_allow_list("\xEF\xBB\xBF" + hex_of(a) + "\n");
    EXPECT_TRUE(l.keys.empty());
    EXPECT_EQ(l.errors, std::vector<std::string>{"line 1 is not a valid key"});
    // Base32 letters may be lower case.
    std::string lower = pt_base::base32_encode(b.public_key().bytes);
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    l = parse_allow_list(lower);
    EXPECT_EQ(l.keys, std::set<PeerKey>{b.public_key()});
}

// The policies made here read `now` through `this`, so the rig must outlive them and stay where it
// is; adding to `now` moves their time without waiting. `file` does not exist until write(), and a
// policy made before that starts without a list.
struct PolicyRig {
    pt_test::TempDir tmp{"pt-relay-"};
    std::filesystem::path dir = tmp.path();
    std::filesystem::path file = dir / "relay-allowed-keys.txt";
    RelayPolicy::Instant now = RelayPolicy::Instant(100s);
    PolicyRig() { LogCapture::get().take(); }
    void write(const std::string& text) { pt_test::write_file(file, text); }
    std::shared_ptr<RelayPolicy> policy(std::size_t max_clients = 200,
                                        std::set<PeerKey> always = {}) {
        return RelayPolicy::with_always(RelayAccess{file}, max_clients, std::move(always),
                                        [this] { return now; });
    }
};

// Must stay above the two constants built from it, as they are initialised from top to bottom.
// kRestricted carries the same text as kRefusedPrivate but is another outcome: the client is let
// in, limited to the always-admitted keys.
const std::string kPrivate = "this relay is private to its group: ask its operator to add your key";
const Admission kAdmit{};
const Admission kRefusedPrivate = Admission::refused(kPrivate);
const Admission kRestricted = Admission::restrict_to_always(kPrivate);
const Admission kFull = Admission::refused("this relay is full right now; try again in a minute");

TEST(RelayPolicy, TemplateRestrictsEveryoneToTheAlwaysKeys) {
    PolicyRig rig;
    rig.write(std::string(allow_file_template()));
    const auto me = key_of(9), friend_ = key_of(1);
    auto p = rig.policy(200, {me.public_key()});
    auto lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"the relay allow-file lists no keys"}), 1u);
    EXPECT_EQ(count_lines(lines, {"relay allow-file loaded", "\"allowed_keys\":0"}), 1u);
    EXPECT_EQ(p->is_authorized(friend_.public_key()), kPrivate);
    EXPECT_EQ(p->connect(friend_.public_key()), kRestricted);
    // Ten connections exceed the four that other keys may have, so a key in the `always` set is
    // exempt from that limit.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(p->connect(me.public_key()), kAdmit);
    // Restricted clients count as admitted, never as active, and apart as
    // refused the relay; the key is logged once for the operator.
    EXPECT_EQ(p->active(), 0u);
    // 11 admitted: one restricted connect and ten by `me`; none refused. Neither kind shows in
    // active().
    EXPECT_EQ(p->counters(), (std::pair<std::uint64_t, std::uint64_t>{11, 0}));
    EXPECT_EQ(p->connect(friend_.public_key()), kRestricted);
    EXPECT_EQ(p->restricted_count(), 2u);
    lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"the relay refused a key its allow-file does not list",
                                  friend_.public_key().hex(), "\"directory_only\":true"}),
              1u);
    EXPECT_EQ(p->debug_string(), "RelayPolicy { active: 0 }");
    // With nobody always admitted there is nobody to reach: refused.
    auto lone = rig.policy();
    EXPECT_EQ(lone->connect(friend_.public_key()), kRefusedPrivate);
}

TEST(RelayPolicy, RestrictedCaps) {
    PolicyRig rig;
    rig.write("");
    const auto me = key_of(9);
    // 8 clients: 2 restricted at once, 4 per key.
    auto p = rig.policy(8, {me.public_key()});
    // A quarter of the client limit, and at least one: 8 gives 2, 200 gives 50 and 1 gives 1.
    EXPECT_EQ(p->restricted_cap(), 2u);
    EXPECT_EQ(p->connect(key_of(1).public_key()), kRestricted);
    EXPECT_EQ(p->connect(key_of(2).public_key()), kRestricted);
    EXPECT_EQ(p->decide(key_of(3).public_key()), kRefusedPrivate);
    EXPECT_EQ(p->connect(key_of(3).public_key()), kRefusedPrivate);
    p->disconnect(key_of(1).public_key(), true);
    EXPECT_EQ(p->connect(key_of(3).public_key()), kRestricted);
    // A restricted disconnect of a key with no entry changes nothing.
    p->disconnect(key_of(1).public_key(), true);
    // Key 3 has taken the place key 1 left, so two are in again. Had the second disconnect of key
    // 1 freed another, key 4 would get in.
    EXPECT_EQ(p->connect(key_of(4).public_key()), kRefusedPrivate);
    // Admitted: keys 1, 2 and then 3. Refused: one connect each of keys 3 and 4; the decide() for
    // key 3 is not counted.
    EXPECT_EQ(p->counters(), (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
    EXPECT_EQ(p->restricted_count(), 3u);

    auto q = rig.policy(200, {me.public_key()});
    EXPECT_EQ(q->restricted_cap(), 50u);
    // Four is far below the 50 restricted places, so the fifth connect is refused by the limit per
    // key alone. The restricted disconnect then gives back one of the key's four.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(q->connect(key_of(5).public_key()), kRestricted);
    EXPECT_EQ(q->connect(key_of(5).public_key()), kRefusedPrivate);
    q->disconnect(key_of(5).public_key(), true);
    EXPECT_EQ(q->connect(key_of(5).public_key()), kRestricted);
    EXPECT_EQ(q->active(), 0u);
    EXPECT_EQ(RelayPolicy::create(RelayAccess::open(), 1)->restricted_cap(), 1u);
}

TEST(RelayPolicy, ReloadsChangesEveryTenSeconds) {
    PolicyRig rig;
    const auto a = key_of(1), b = key_of(2);
    rig.write(hex_of(a) + "\n");
    auto p = rig.policy();
    EXPECT_EQ(p->try_admit(b.public_key()), kRefusedPrivate);
    rig.write(hex_of(a) + "\n" + hex_of(b) + "  added later\n");
    // The file was read at creation, at 100 s. At 109 s the new text is not looked at yet; at 110
    // s it is, before the answer is given.
    rig.now += 9s;
    EXPECT_EQ(p->try_admit(b.public_key()), kRefusedPrivate);  // looked 9 s ago: not due
    rig.now += 1s;
    EXPECT_EQ(p->try_admit(b.public_key()), kAdmit);
    LogCapture::get().take();

    // Deleted after a good reading: the old keys keep working.
    std::filesystem::remove(rig.file);
    rig.now += 10s;
    EXPECT_EQ(p->try_admit(a.public_key()), kAdmit);
    auto lines = LogCapture::get().take();
    EXPECT_EQ(
        count_lines(lines, {"cannot read the relay allow-file (", "keeping the previous list"}),
        1u);
    // Not a regular file.
    std::filesystem::create_directory(rig.file);
    rig.now += 10s;
    EXPECT_EQ(p->try_admit(a.public_key()), kAdmit);
    lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"allow-file is not a regular file", "keeping the previous list"}),
              1u);
}

TEST(RelayPolicy, BadFilesKeepTheListOrRefuseEveryone) {
    PolicyRig rig;
    const auto a = key_of(1);
    // With no earlier good reading there is no list to keep, so the failure leaves nobody allowed.
    auto p = rig.policy();  // no file yet
    auto lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"cannot read the relay allow-file (", "refusing everyone"}), 1u);
    EXPECT_EQ(p->try_admit(a.public_key()), kRefusedPrivate);

    rig.write(hex_of(a) + "\n");
    rig.now += 10s;
    EXPECT_EQ(p->try_admit(a.public_key()), kAdmit);
    // This text names key 2 and not `a`; `a` still getting in shows that the bad reading did not
    // replace the list.
    rig.write("\xff\xfe" + hex_of(key_of(2)) + "\n");
    rig.now += 10s;
    EXPECT_EQ(p->try_admit(a.public_key()), kAdmit);
    // 1,048,576 + 1 bytes, one past the limit. As text it would be a single comment with no keys,
    // so accepting it would shut `a` out.
    rig.write(std::string(kMaxAllowFileBytes + 1, '#'));
    rig.now += 10s;
    EXPECT_EQ(p->try_admit(a.public_key()), kAdmit);
    lines = LogCapture::get().take();
    EXPECT_EQ(count_lines(lines, {"not valid UTF-8", "keeping the previous list"}), 1u);
    EXPECT_EQ(count_lines(lines, {"relay allow-file exceeds 1 MiB limit; keeping previous list",
                                  "\"bytes\":1048577"}),
              1u);
}

TEST(RelayPolicy, CapsAndCounting) {
    PolicyRig rig;
    const auto a = key_of(1), b = key_of(2), c = key_of(3);
    auto p = RelayPolicy::create(RelayAccess::open(), 2, [&] { return rig.now; });
    EXPECT_EQ(p->connect(a.public_key()), kAdmit);
    EXPECT_EQ(p->connect(b.public_key()), kAdmit);
    EXPECT_EQ(p->decide(c.public_key()), kFull);
    EXPECT_EQ(p->connect(c.public_key()), kFull);
    p->disconnect(a.public_key());
    EXPECT_EQ(p->connect(c.public_key()), kAdmit);
    // A key with no entry: nothing at all, not even `active`.
    p->disconnect(a.public_key());
    // `b` and `c` are in; had the second disconnect of `a` been counted, this would be 1.
    EXPECT_EQ(p->active(), 2u);

    // 200 places keep the total out of the way, leaving the limit of four per key.
    auto q = RelayPolicy::create(RelayAccess::open(), 200, [&] { return rig.now; });
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(q->connect(a.public_key()), kAdmit);
    EXPECT_EQ(q->decide(a.public_key()), kAdmit);  // no per-key limit in decide
    EXPECT_EQ(q->connect(a.public_key()),
              Admission::refused("too many simultaneous relay connections for one key"));
    EXPECT_EQ(q->active(), 4u);
    for (int i = 0; i < 4; ++i)
        q->disconnect(a.public_key());
    EXPECT_EQ(q->active(), 0u);
    EXPECT_EQ(q->connect(a.public_key()), kAdmit);
    // Admitted: four, then one after the disconnects. Refused: the fifth connect. The decide()
    // before it is not counted, and the totals do not go down with active().
    EXPECT_EQ(q->counters(), (std::pair<std::uint64_t, std::uint64_t>{5, 1}));
}

}  // namespace
}  // namespace pt_server::relay
