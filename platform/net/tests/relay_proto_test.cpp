// Relay addresses and the relay protocol's frames, without any I/O.
#include "relay_proto.hpp"
#include "relay_url.hpp"

#include <gtest/gtest.h>

using namespace pt_net;

namespace {

// Each row runs through RelayUrl::parse. A row with a wanted text must give exactly that text; a
// row whose want is null must be refused, with a message that contains the row's error.
TEST(RelayUrl, ChecksAndNormalises) {
    struct Case {
        const char* in;
        const char* want;  // normalised text, or nullptr for a refusal
        // Read only for refusals, so rows that expect a text leave it out.
        const char* error = "";
    };
    // Normalising lowers the case of scheme and host, trims blanks around the input, adds "/"
    // where no path is given and drops the scheme's default port: 443 goes from https and 80 from
    // http, while 3340 stays. Input of blanks alone gets the same refusal as empty input.
    const Case cases[] = {
        {.in = "https://relay.example.org", .want = "https://relay.example.org/"},
        {.in = "  HTTPS://Relay.Example.ORG/  ", .want = "https://relay.example.org/"},
        {.in = "https://relay.example.org:443/", .want = "https://relay.example.org/"},
        {.in = "http://127.0.0.1:3340", .want = "http://127.0.0.1:3340/"},
        {.in = "http://[::1]:80", .want = "http://[::1]/"},
        {.in = "ftp://relay.example.org", .want = nullptr, .error = "must look like"},
        {.in = "file:///etc/passwd", .want = nullptr, .error = "must look like"},
        {.in = "https://user@relay.example.org",
         .want = nullptr,
         .error = "no user name or password"},
        {.in = "https://user:pw@relay.example.org",
         .want = nullptr,
         .error = "no user name or password"},
        {.in = "relay.example.org", .want = nullptr, .error = "is not a valid relay address"},
        {.in = "", .want = nullptr, .error = "at most 200 characters"},
        {.in = "   ", .want = nullptr, .error = "at most 200 characters"},
        {.in = "https://", .want = nullptr, .error = "must look like"},
        // A path must start with "/" right after the port, and the port is
        // digits only, 1 to 65535: each of these once came out as another
        // relay than the one it was read as.
        {.in = "https://good-relay.example:443.evil.com/",
         .want = nullptr,
         .error = "is not a valid relay address"},
        {.in = "https://relay.example.org:99999/",
         .want = nullptr,
         .error = "is not a valid relay address"},
        {.in = "https://relay.example.org:80x/",
         .want = nullptr,
         .error = "is not a valid relay address"},
        {.in = "https://relay.example.org:443:/x",
         .want = nullptr,
         .error = "is not a valid relay address"},
        {.in = "https://relay.example.org:0/", .want = nullptr, .error = "is not a valid"},
        {.in = "https://relay.example.org:65535/x", .want = "https://relay.example.org:65535/x"},
        // An IPvFuture literal names nothing dialable; it was once dialled
        // as the name inside the brackets.
        {.in = "http://[v1.relay.evil.example]:3340/",
         .want = nullptr,
         .error = "is not a valid relay address"},
        {.in = "http://[vF.1]/", .want = nullptr, .error = "is not a valid relay address"},
    };
    for (const auto& c : cases) {
        auto r = RelayUrl::parse(c.in);
        if (c.want) {
            // The assertion must come before the text is read, since a refused parse holds no
            // value. It also ends the whole test, so rows after a failing one do not run.
            ASSERT_TRUE(r) << c.in << ": " << r.error().full();
            EXPECT_EQ(r->text(), c.want) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in << " accepted as " << r->text();
            // A substring match lets a row quote only the telling part of the message.
            EXPECT_NE(r.error().message().find(c.error), std::string::npos)
                << c.in << ": " << r.error().message();
        }
    }
    // The text keeps the brackets round an IPv6 literal, but host() gives the bare address.
    auto r = RelayUrl::parse("http://[::1]:3340/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host(), "::1");
    EXPECT_EQ(r->port(), 3340);
    EXPECT_FALSE(r->tls());
}

// Every spelling of one relay gives one text, so that texts compare equal:
// trailing dots, IPv6 literals and numeric host names each have one form.
TEST(RelayUrl, OneTextPerRelay) {
    struct Case {
        const char* text;
        std::vector<const char*> spellings;
        const char* host;
    };
    const Case cases[] = {
        {"http://example.com/",
         {"http://example.com./", "http://EXAMPLE.com../", "http://example.com:80"},
         "example.com"},
        {"https://relay.example.org:8443/x",
         {"https://relay.example.org.:8443/x", "HTTPS://Relay.Example.Org.:08443/x"},
         "relay.example.org"},
        {"http://[::1]:3340/",
         {"http://[0:0:0:0:0:0:0:1]:3340/", "http://[::0:1]:3340", "http://[0::1]:3340/"},
         "::1"},
        {"http://[2001:db8::1:0:0:1]/",
         {"http://[2001:0DB8:0000:0000:0001:0000:0000:0001]/"},
         "2001:db8::1:0:0:1"},
        // A single zero group is never "::"; of two equal runs the first is.
        {"http://[1:0:2:3:4:5:6:7]/", {"http://[1:0:2:3:4:5:6:7]/"}, "1:0:2:3:4:5:6:7"},
        {"http://[1:0:0:2::3]/", {"http://[1:0:0:2:0:0:0:3]/"}, "1:0:0:2::3"},
        {"http://[::]/", {"http://[0:0:0:0:0:0:0:0]/"}, "::"},
        {"http://[::ffff:127.0.0.1]/",
         {"http://[::FFFF:7f00:1]/", "http://[0:0:0:0:0:ffff:127.0.0.1]/"},
         "::ffff:127.0.0.1"},
        // The resolver reads these as 127.0.0.1.
        {"http://127.0.0.1:3340/",
         {"http://2130706433:3340/", "http://0x7f.1:3340/", "http://127.000.0.1.:3340/"},
         "127.0.0.1"},
    };
    for (const auto& c : cases) {
        for (const char* spelling : c.spellings) {
            auto r = RelayUrl::parse(spelling);
            ASSERT_TRUE(r) << spelling << ": " << r.error().full();
            EXPECT_EQ(r->text(), c.text) << spelling;
            EXPECT_EQ(r->host(), c.host) << spelling;
        }
        // The normalised text must itself be accepted as input and lead to the same host, as it is
        // what a later parse gets to see.
        auto own = RelayUrl::parse(c.text);
        ASSERT_TRUE(own) << c.text;
        EXPECT_EQ(own->host(), c.host) << c.text;
    }
}

// Whatever parse accepts, its text parses back to the same relay: peers
// receive the text, not what we dialled.
TEST(RelayUrl, NormalisedTextParsesBackToTheSameRelay) {
    // Every scheme is joined with every host, port and path, 3 * 8 * 13 * 17 = 5304 inputs. Many
    // are malformed on purpose; the test does not say which ones parse must accept, only what must
    // hold for those it does.
    const char* schemes[] = {"http://", "https://", "HTTPS://"};
    const char* hosts[] = {"relay.example.org",
                           "Relay.Example.Org.",
                           "127.0.0.1",
                           "[::1]",
                           "[2001:DB8::1]",
                           "a-b.c",
                           "x",
                           "h%41st"};
    const char* ports[] = {"",   ":",   ":80", ":443",      ":3340",  ":65535", ":65536",
                           ":0", ":08", ":1x", ":443.evil", ":99999", "::1"};
    // The parts are joined with nothing between them, so a path without a leading "/" runs into
    // what stands before it: ":443" and ".evil/" give ":443.evil/", and host "x" with "@x/" gives
    // "x@x/", where the first x reads as a user name.
    const char* paths[] = {"",       "/",   "/a/b",   "/a/../b", "/%2e%2e/x", "x/",
                           ".evil/", ":/x", "/a?q=1", "/#f",     "?q",        "#frag",
                           "/a b",   "@x/", "/%41",   "//x",     "/a;b"};
    int accepted = 0;
    for (auto sc : schemes)
        for (auto h : hosts)
            for (auto po : ports)
                for (auto pa : paths) {
                    std::string in = std::string(sc) + h + po + pa;
                    auto r = RelayUrl::parse(in);
                    if (!r)
                        continue;
                    ++accepted;
                    auto again = RelayUrl::parse(r->text());
                    ASSERT_TRUE(again) << in << " -> " << r->text() << ": " << again.error().full();
                    // Normalising a second time must change nothing. Host, port and scheme are
                    // compared as well, because equal texts alone would not show that both parses
                    // took them apart in the same way.
                    EXPECT_EQ(again->text(), r->text()) << in;
                    EXPECT_EQ(again->host(), r->host()) << in;
                    EXPECT_EQ(again->port(), r->port()) << in;
                    EXPECT_EQ(again->tls(), r->tls()) << in;
                    // The port that is dialled is the one written.
                    std::string_view pv(po);
                    // Only a colon followed by nothing but digits names a port to compare; an
                    // empty port or a lone ":" leaves the choice to the scheme. stoul reads base
                    // ten, so ":08" must give port 8.
                    if (pv.size() > 1 && pv.find_first_not_of("0123456789", 1) == pv.npos) {
                        EXPECT_EQ(r->port(), std::stoul(std::string(pv.substr(1)))) << in;
                    }
                }
    // Refused inputs are skipped, so a parse that refused everything would pass the loop without
    // checking anything. This lower bound rules that out.
    EXPECT_GT(accepted, 500);
}

TEST(RelayUrl, LengthLimitIsTwoHundredBytes) {
    std::string base = "https://";
    std::string tail = ".example.org/";
    // The scheme takes 8 bytes and the tail 13, so 179 letters fill the text to exactly 200. The
    // tail already ends in "/", so normalising has no slash to add. One label of 179 letters is
    // longer than DNS allows, so this input relies on parse not checking label lengths.
    std::string exact = base + std::string(200 - base.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(exact.size(), 200u);
    EXPECT_TRUE(RelayUrl::parse(exact));
    // One more letter after the scheme makes 201 bytes and changes nothing else, so the length is
    // the only reason left for a refusal.
    auto over = RelayUrl::parse(base + "a" + exact.substr(base.size()));
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message().find("at most 200"), std::string::npos);
}

TEST(RelayProto, FramesRoundTrip) {
    auto key = SecretKey::generate();
    relay::Challenge ch;
    ch.nonce.fill(7);
    ch.relay_key = key.public_key();
    ch.quic_port = 7842;
    // The checks at the end pick frames by position, such as got[4] or got[10], so a new frame
    // belongs at the end of this list or those indexes must move with it. The list includes both
    // extremes of a datagram: empty, and max_datagram bytes long.
    std::vector<relay::Frame> frames = {
        ch,
        relay::sign_challenge(key, ch),
        relay::Accepted{},
        relay::Refused{"this relay is full right now; try again in a minute"},
        relay::Send{key.public_key(), {1, 2, 3}},
        relay::Recv{key.public_key(), std::vector<std::uint8_t>(relay::max_datagram, 9)},
        relay::Send{key.public_key(), {}},
        relay::PeerGone{key.public_key()},
        relay::Ping{{1, 2, 3, 4, 5, 6, 7, 8}},
        relay::Pong{{8, 7, 6, 5, 4, 3, 2, 1}},
        relay::Observed{SocketAddr::v4({203, 0, 113, 9}, 4433)},
    };
    std::vector<std::uint8_t> all;
    for (auto& f : frames)
        relay::encode(f, all);
    // Fed one byte at a time: frames come out whole and in order.
    relay::FrameReader r;
    std::vector<relay::Frame> got;
    for (auto b : all) {
        r.feed(std::span<const std::uint8_t>(&b, 1));
        // There are three outcomes: an error for a broken stream, an empty optional while the
        // frame is still incomplete, or a frame. One call per byte is enough, because a single
        // byte can complete at most one frame.
        auto f = r.next();
        ASSERT_TRUE(f) << f.error().full();
        if (*f)
            got.push_back(std::move(**f));
    }
    // This has to stop the test on a mismatch, since the loop and the lookups below index both
    // lists.
    ASSERT_EQ(got.size(), frames.size());
    // The index tells only which kind of frame came back; contents are compared below for some of
    // them.
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].index(), frames[i].index()) << i;
    EXPECT_EQ(std::get<relay::Challenge>(got[0]).quic_port, 7842);
    EXPECT_EQ(std::get<relay::Refused>(got[3]).reason,
              "this relay is full right now; try again in a minute");
    EXPECT_EQ(std::get<relay::Send>(got[4]).data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::get<relay::Recv>(got[5]).data.size(), relay::max_datagram);
    EXPECT_EQ(std::get<relay::Observed>(got[10]).addr.to_string(), "203.0.113.9:4433");
    // The signature is checked on the frame that went through the encoder and reader, so this
    // fails if key or signature changed on the way.
    EXPECT_TRUE(relay::check_auth(std::get<relay::Auth>(got[1]), ch.nonce));
}

// Both frames are fed before the first next(), so the reader must keep the second one while it
// hands out the first. An Accepted frame without a restriction means full admission, and the two
// forms must stay distinct.
TEST(RelayProto, AcceptedCarriesARestriction) {
    auto a = SecretKey::generate().public_key(), b = SecretKey::generate().public_key();
    relay::Restriction r{"this relay is private to its group", {a, b}};
    relay::FrameReader reader;
    reader.feed(relay::encode(relay::Accepted{r}));
    reader.feed(relay::encode(relay::Accepted{}));
    auto f = reader.next();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ(std::get<relay::Accepted>(**f).restriction, r);
    f = reader.next();
    ASSERT_TRUE(f && *f);
    EXPECT_FALSE(std::get<relay::Accepted>(**f).restriction.has_value());
    // A restriction with no key at all is still one.
    auto bytes = relay::encode(relay::Accepted{relay::Restriction{"x", {}}});
    // decode takes the type and the bare payload, so the header is cut off first; 3 is the type
    // byte of Accepted.
    auto none = relay::decode(3, std::span<const std::uint8_t>(bytes).subspan(relay::header_len));
    ASSERT_TRUE(none);
    EXPECT_EQ(std::get<relay::Accepted>(*none).restriction, (relay::Restriction{"x", {}}));
}

TEST(RelayProto, BrokenStreamsAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    // A header is one type byte and a four-byte length, highest byte first: 0, 1, 0, 33 announces
    // 65569 bytes. An Accepted payload starts with a two-byte reason length, so 0, 2, 'x' promises
    // two bytes and holds one, while 0, 1, 'x', 7 leaves a single byte where a whole key should
    // follow.
    const Case cases[] = {
        {"unknown type", {42, 0, 0, 0, 0}, "unknown relay frame type 42"},
        {"type zero", {0, 0, 0, 0, 0}, "unknown relay frame type 0"},
        // Refused from the header alone, before any payload arrives.
        {"oversize", {5, 0, 1, 0, 33}, "too large"},
        {"short auth", {2, 0, 0, 0, 1, 0}, "malformed relay frame: auth"},
        {"datagram without key", {5, 0, 0, 0, 2, 1, 2}, "datagram without key"},
        {"bad address", {10, 0, 0, 0, 3, 'a', 'b', 'c'}, "bad address"},
        {"long ping", {8, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "malformed"},
        {"accepted, one byte", {3, 0, 0, 0, 1, 0}, "malformed relay frame: accepted"},
        {"accepted, reason past the end",
         {3, 0, 0, 0, 3, 0, 2, 'x'},
         "malformed relay frame: accepted"},
        {"accepted, part of a key",
         {3, 0, 0, 0, 4, 0, 1, 'x', 7},
         "malformed relay frame: accepted"},
    };
    for (const auto& c : cases) {
        relay::FrameReader r;
        r.feed(c.bytes);
        auto f = r.next();
        // A reader that merely waits for more bytes returns success with an empty optional, which
        // fails here too: these streams must be refused at the first call.
        ASSERT_FALSE(f) << c.name;
        EXPECT_NE(f.error().message().find(c.error), std::string::npos)
            << c.name << ": " << f.error().message();
    }
}

TEST(RelayProto, AuthChecks) {
    auto key = SecretKey::generate();
    std::array<std::uint8_t, 32> nonce{};
    nonce.fill(3);
    relay::Challenge ch;
    ch.nonce = nonce;
    auto good = relay::sign_challenge(key, ch);
    // The untouched signature has to pass first, or the refusals below would prove nothing.
    EXPECT_TRUE(relay::check_auth(good, nonce));

    auto other = nonce;
    // A single flipped bit makes a different nonce, while key and signature stay valid in
    // themselves.
    other[0] ^= 1;
    EXPECT_FALSE(relay::check_auth(good, other)) << "replayed for another challenge";

    auto bad_sig = good;
    bad_sig.signature[5] ^= 0x40;
    auto r = relay::check_auth(bad_sig, nonce);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad signature");

    // The identity point (a small-order key) with the signature (R =
    // identity, S = 0) that verifies under lax rules for any message.
    relay::Auth forged;
    // A point is encoded by its y coordinate, lowest byte first, and the identity has y = 1, hence
    // a 1 followed by zeros. With S = 0 and both points the identity, each side of the
    // verification equation is the identity whatever the message hash is.
    std::array<std::uint8_t, 32> id{};
    id[0] = 1;
    forged.key = PeerKey(id);
    forged.signature.fill(0);
    forged.signature[0] = 1;
    r = relay::check_auth(forged, nonce);
    ASSERT_FALSE(r);
    // The message shows that the key itself is turned down, not the signature.
    EXPECT_EQ(r.error().message(), "the client key is not a valid public key");

    // A signature made without the context text does not count.
    relay::Auth raw = good;
    // Key and nonce are both right here, so only the signed bytes can cause the refusal.
    raw.signature = key.sign(nonce);
    EXPECT_FALSE(relay::check_auth(raw, nonce));
}

TEST(RelayProto, HttpUpgrade) {
    auto req = relay::upgrade_request("relay.example.org");
    int status = 0;
    EXPECT_TRUE(relay::check_upgrade_request(req, &status));
    struct Case {
        const char* head;
        int status;
    };
    // The rows also fix which fault is reported when there are several: the first has a wrong path
    // and no upgrade headers and gets 404, not 426, and the HTTP/1.0 request gets 400 although it
    // lacks the headers too. In the websocket row "Upgrade" is present in the Connection list, so
    // the protocol name is what fails.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"POST /relay HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: plumtrove-relay/1\r\n\r\n", 405},
        {"GET /relay HTTP/1.1\r\nHost: x\r\n\r\n", 426},
        {"GET /relay HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
         426},
        {"GET /relay HTTP/1.0\r\n\r\n", 400},
        {"garbage\r\n\r\n", 400},
    };
    for (auto& c : cases) {
        // Cleared for each row, as neighbouring rows expect the same code and a value left from
        // the row before could pass for a fresh one.
        status = 0;
        EXPECT_FALSE(relay::check_upgrade_request(c.head, &status)) << c.head;
        EXPECT_EQ(status, c.status) << c.head;
    }
    EXPECT_TRUE(relay::check_upgrade_response(relay::upgrade_response()));
    auto refused = relay::check_upgrade_response(relay::http_error(404, "Not Found"));
    ASSERT_FALSE(refused);
    // The client's error must carry the status line, so that the relay's reason reaches whoever
    // reads it.
    EXPECT_NE(refused.error().message().find("404 Not Found"), std::string::npos);

    // These 9000 bytes contain no blank line to end a header block, so no length may come back for
    // them.
    std::string big(9000, 'a');
    auto h = relay::header_block_len(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
    EXPECT_FALSE(h);
}

}  // namespace
