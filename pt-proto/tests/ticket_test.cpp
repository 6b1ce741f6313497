/*
 * Checks the two kinds of text code: invite tickets with the prefix pt1: and server tickets with
 * pts1:. Both wrap a version byte, an encoded record and a four-byte check value in base32, and
 * the helpers here build such codes by hand to reach errors that encode would not produce. Round
 * trips cover case, white space and the largest sizes. The failure tables fix which error is
 * reported at each stage, from input size through prefix, base32, length, check value and version
 * to the record. Secret hashing and matching are covered as well.
 */
#include "ticket.hpp"

#include <gtest/gtest.h>

#include "blake3.hpp"
#include "codec.hpp"
#include "server_ticket.hpp"
#include "sign.hpp"

namespace pt_proto::ticket {
namespace {

// Counts up from the given byte to make the seed, so a key is the same on every run and differs
// between arguments.
PeerKey key_of(std::uint8_t first) {
    sign::Seed s;
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(first + i);
    return sign::SecretKey::from_seed(s).public_key();
}

// Gives the same ticket on each call, so tests can compare a decoded ticket with a fresh sample().
Ticket sample() {
    Ticket t;
    t.room.bytes.fill(0x11);
    t.peer = key_of(3);
    for (std::size_t i = 0; i < t.secret.size(); ++i)
        t.secret[i] = static_cast<std::uint8_t>(0xA0 + i);
    t.expires = 1'800'000'000;
    t.hints = {"192.0.2.1:4433", "https://relay.example.org/"};
    return t;
}

// A code text around an arbitrary payload (version and check included by
// the caller), to reach the checks after base32.
std::string code_of(std::string_view prefix, const Bytes& payload) {
    return std::string(prefix) + pt_base::base32_encode(payload);
}

// Appends the first four bytes of the hash of the payload, version byte included. Codes built this
// way pass the check value test, which lets a test reach the version and record stages behind it.
Bytes checked(Bytes payload) {
    // The hash is taken before anything is appended, so the check value does not cover itself.
    pt_hash::Hash h = pt_hash::hash(payload);
    payload.insert(payload.end(), h.begin(), h.begin() + 4);
    return payload;
}

// Puts the separator between groups, not at the start or end: "abcde" with 2 and "-" becomes
// "ab-cd-e". The group size must not be 0, as it is used as a divisor.
std::string spaced(std::string_view s, std::size_t every, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i != 0 && i % every == 0)
            out += sep;
        out += s[i];
    }
    return out;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(Ticket, RoundTripsThroughCaseAndWhiteSpace) {
    const Ticket t = sample();
    auto text = t.encode();
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->starts_with("pt1:"));
    for (char c : *text)
        EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << *text;
    // Groups of 3 split the prefix itself into "pt1" and ":", so white space has to be dropped
    // before the prefix is compared. U+00A0 and U+3000 take several bytes in UTF-8, so a test byte
    // by byte for ASCII spaces would miss them.
    const std::string variants[] = {
        *text,
        upper_ascii(*text),
        spaced(*text, 5, " "),
        spaced(*text, 40, "\r\n"),
        "  \t" + spaced(*text, 3, "\u00a0") + "\u3000\n",
        "PT1:" + text->substr(4),
    };
    for (const auto& v : variants) {
        auto back = Ticket::decode(v);
        ASSERT_TRUE(back) << back.error().debug_string();
        EXPECT_EQ(*back, t);
    }
}

// A code is ASCII. Full Unicode case folding once read U+0131 (dotless i),
// U+017F (long s) and U+212A (Kelvin sign) as the letters i, s and k.
TEST(Ticket, OnlyAsciiLettersFold) {
    const std::string text = *sample().encode();
    const std::string server = *dir::ServerTicket{.server = key_of(9)}.encode();
    // The letter to look for in a code, and the character that a full Unicode case fold would turn
    // into it.
    struct Look {
        char letter;
        const char* alike;
    };
    const Look looks[] = {{'i', "\u0131"}, {'s', "\u017f"}, {'k', "\u212a"}, {'k', "\u212A"}};
    int tried = 0;
    for (const auto& code : {text, server}) {
        // The search starts after the colon. Otherwise the "s" in pts1: would be replaced, and the
        // error would be about the prefix instead of the base32 text.
        const std::size_t body = code.find(':') + 1;
        for (const auto& l : looks) {
            // A code need not contain each letter, so missing ones are skipped. The count of tried
            // replacements, at least 4 of the 8 possible, keeps the test from passing with nothing
            // replaced.
            auto at = code.find(l.letter, body);
            if (at == std::string::npos)
                continue;
            ++tried;
            // Replaces a single ASCII letter with the UTF-8 bytes of its look-alike; the rest of
            // the code stays as it was.
            std::string forged = code.substr(0, at) + l.alike + code.substr(at + 1);
            if (code == text)
                EXPECT_EQ(Ticket::decode(forged).error(),
                          ProtoError::invalid("ticket is not valid base32"))
                    << l.alike;
            else
                EXPECT_EQ(dir::ServerTicket::decode(forged).error(),
                          ProtoError::invalid("server code is not valid"))
                    << l.alike;
        }
    }
    EXPECT_GE(tried, 4);
    // A look-alike in the prefix (Cyrillic er for "p") is no prefix.
    EXPECT_EQ(Ticket::decode("\u0440" + text.substr(1)).error(),
              ProtoError::invalid("missing pt1: prefix"));
    // ASCII capitals in the prefix are still accepted, so the strictness above does not go too
    // far.
    EXPECT_EQ(Ticket::decode("PT1:" + text.substr(4)).value(), sample());
}

TEST(Ticket, MaximumCodeDecodes) {
    Ticket t = sample();
    t.expires = UINT64_MAX;
    t.hints.assign(4, std::string(128, 'h'));
    auto text = t.encode();
    ASSERT_TRUE(text);
    // Without the 4 prefix characters, 960 symbols of 5 bits make 600 bytes: 1 of version, 595 of
    // record and 4 of check value. The hints take 521 of them: a count byte and 4 * (2 + 128).
    EXPECT_EQ(text->size(), 964u);
    EXPECT_EQ(*Ticket::decode(*text), t);
    // Even with white space up to the input limit.
    std::string padded = *text + std::string(4096 - text->size(), ' ');
    EXPECT_EQ(*Ticket::decode(padded), t);
    // The limit of 4096 counts the text as received, white space included, so one more space is
    // refused although the code itself is unchanged.
    EXPECT_EQ(Ticket::decode(padded + " ").error(), ProtoError::too_large("ticket"));
}

// At most 4 hints of at most 128 bytes each are allowed; 5 hints or one of 129 bytes give the same
// error. MaximumCodeDecodes covers the values exactly at the limits.
TEST(Ticket, HintLimits) {
    Ticket t = sample();
    t.hints.assign(5, "a");
    EXPECT_EQ(t.encode().error(), ProtoError::too_large("ticket hints"));
    t.hints = {std::string(129, 'a')};
    EXPECT_EQ(t.encode().error(), ProtoError::too_large("ticket hints"));
    t.hints = {"has\ttab", ""};  // invite hints may hold controls, and be empty
    EXPECT_EQ(*Ticket::decode(*t.encode()), t);

    // A decoder meets over-limit hints only in a code someone built by hand.
    t.hints.assign(5, "a");
    // put writes the record without the limits that encode applies, which is how an over-limit
    // ticket gets into a code.
    Writer w;
    put(w, t);
    // The version byte comes first. The check value is then added over both parts, so that only
    // the hint limits are left to fail.
    Bytes payload{1};
    payload.insert(payload.end(), w.data().begin(), w.data().end());
    EXPECT_EQ(Ticket::decode(code_of("pt1:", checked(payload))).error(),
              ProtoError::too_large("ticket hints"));
}

TEST(Ticket, DecodeFailures) {
    const std::string good = *sample().encode();
    std::string swapped = good;
    // Change one symbol in the middle to another symbol of the alphabet.
    swapped[40] = swapped[40] == 'a' ? 'b' : 'a';
    struct Case {
        const char* name;
        std::string text;
        ProtoError want;
    };
    // The rows follow the order of the decoder's checks, each failing at its own stage with all
    // earlier ones passed. The row of 2000 bytes passes the size limits and then fails on the
    // digit 0, while 5000 bytes are refused although most are spaces. Five bytes, one of version
    // and four of check value, are the least that get past the length test. The version 2 row has
    // a correct check value, so the check comes before the version.
    const Case cases[] = {
        {"4097 bytes", std::string(4097, 'a'), ProtoError::too_large("ticket")},
        {"5000 bytes, 4000 spaces", "pt1:" + std::string(4000, ' ') + std::string(996, 'a'),
         ProtoError::too_large("ticket")},
        {"2000 bytes, 1000 spaces", "pt1:" + std::string(1000, ' ') + std::string(996, '0'),
         ProtoError::invalid("ticket is not valid base32")},
        {"no prefix", good.substr(4), ProtoError::invalid("missing pt1: prefix")},
        {"no colon", "pt1" + good.substr(4), ProtoError::invalid("missing pt1: prefix")},
        {"server code", *dir::ServerTicket{.server = key_of(1)}.encode(),
         ProtoError::invalid("missing pt1: prefix")},
        {"padding", good + "=", ProtoError::invalid("ticket is not valid base32")},
        {"digit 0", good.substr(0, 10) + "0" + good.substr(11),
         ProtoError::invalid("ticket is not valid base32")},
        {"digit 1", good.substr(0, 10) + "1" + good.substr(11),
         ProtoError::invalid("ticket is not valid base32")},
        {"digit 8", good.substr(0, 10) + "8" + good.substr(11),
         ProtoError::invalid("ticket is not valid base32")},
        {"digit 9", good.substr(0, 10) + "9" + good.substr(11),
         ProtoError::invalid("ticket is not valid base32")},
        {"prefix alone", "pt1:", ProtoError::invalid("ticket too short")},
        {"4 bytes", code_of("pt1:", Bytes{1, 2, 3, 4}), ProtoError::invalid("ticket too short")},
        {"5 bytes, wrong check", code_of("pt1:", Bytes{1, 0, 0, 0, 0}),
         ProtoError::invalid("ticket checksum mismatch (typo or truncated?)")},
        {"one symbol changed", swapped,
         ProtoError::invalid("ticket checksum mismatch (typo or truncated?)")},
        {"version 2", code_of("pt1:", checked(Bytes{2, 1, 2, 3})),
         ProtoError::invalid("unsupported ticket version")},
        {"version 1, no record", code_of("pt1:", checked(Bytes{1})), ProtoError::decode()},
    };
    for (const auto& c : cases) {
        auto r = Ticket::decode(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().debug_string();
    }
    // Five checked bytes whose record does not decode get past the length test.
    EXPECT_EQ(Ticket::decode(code_of("pt1:", checked(Bytes{1}))).error(), ProtoError::decode());

    // A removed last symbol: either the length or the check value fails.
    auto cut = Ticket::decode(good.substr(0, good.size() - 1));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error() == ProtoError::invalid("ticket is not valid base32") ||
                cut.error() ==
                    ProtoError::invalid("ticket checksum mismatch (typo or truncated?)"));
    // Trailing bytes after the record.
    Writer w;
    put(w, sample());
    Bytes payload{1};
    payload.insert(payload.end(), w.data().begin(), w.data().end());
    // Added before checked() runs, so the check value covers this byte and only the record decoder
    // can find that something is left over.
    payload.push_back(0);
    EXPECT_EQ(Ticket::decode(code_of("pt1:", checked(payload))).error(), ProtoError::decode());
}

// Tries one replacement at each position after the prefix. Either error will do, because a change
// in the last symbol may touch only bits that carry no data, where base32 decoding is the one to
// object.
TEST(Ticket, EverySingleSymbolChangeIsCaught) {
    const std::string good = *sample().encode();
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567";
    for (std::size_t i = 4; i < good.size(); ++i) {
        std::string t = good;
        // Moves 7 places on in the alphabet of 32, wrapping at the end: "a" becomes "h" and "z",
        // at index 25, becomes "a". As 7 is not a multiple of 32, the new symbol always differs.
        t[i] = alphabet[(alphabet.find(good[i]) + 7) % 32];
        auto r = Ticket::decode(t);
        ASSERT_FALSE(r) << i;
        EXPECT_TRUE(r.error() == ProtoError::invalid("ticket is not valid base32") ||
                    r.error() ==
                        ProtoError::invalid("ticket checksum mismatch (typo or truncated?)"))
            << i << " " << r.error().debug_string();
    }
}

// Hashing must give the same result each time. One bit is then flipped in each byte of the secret,
// and in each byte of the hash, so a comparison that skipped any byte would be caught.
TEST(Ticket, SecretHashAndMatch) {
    const Secret s = sample().secret;
    const SecretHash h = secret_hash(s);
    EXPECT_EQ(h, secret_hash(s));
    EXPECT_TRUE(secret_matches(h, s));
    for (std::size_t i = 0; i < s.size(); ++i) {
        Secret other = s;
        other[i] ^= 1;
        EXPECT_FALSE(secret_matches(h, other)) << i;
    }
    for (std::size_t i = 0; i < h.size(); ++i) {
        SecretHash other = h;
        other[i] ^= 0x80;
        EXPECT_FALSE(secret_matches(other, s)) << i;
    }
}

using dir::ServerTicket;

// An empty hint between two others must survive with its place kept. The grouped variant uses a
// space and a line feed, so both kinds of white space are removed together.
TEST(ServerTicket, RoundTripsAndCanonicalForm) {
    ServerTicket t{.server = key_of(9), .hints = {"198.51.100.7:7000", "", "[2001:db8::1]:7000"}};
    auto text = t.encode();
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->starts_with("pts1:"));
    for (const auto& v : {*text, upper_ascii(*text), spaced(*text, 4, " \n")}) {
        auto back = ServerTicket::decode(v);
        ASSERT_TRUE(back) << back.error().debug_string();
        EXPECT_EQ(*back, t);
        // Re-encoding a decoded code gives the canonical text.
        EXPECT_EQ(*back->encode(), *text);
    }
    ServerTicket max{.server = key_of(9),
                     .hints = std::vector<std::string>(4, std::string(128, 'x'))};
    auto long_text = max.encode();
    ASSERT_TRUE(long_text);
    // The record is 32 bytes of key and 521 of hints. With version and check value that makes 558
    // bytes or 4464 bits, which need 893 symbols, and the prefix adds 5.
    EXPECT_EQ(long_text->size(), 898u);
    EXPECT_EQ(*ServerTicket::decode(*long_text), max);
}

// Server hints are stricter than invite hints: control characters are refused too, with the same
// error as too many or too long hints. U+0085 is a control outside ASCII, so testing for bytes
// below 0x20 would not be enough.
TEST(ServerTicket, Failures) {
    const PeerKey k = key_of(9);
    EXPECT_EQ(
        (ServerTicket{.server = k, .hints = std::vector<std::string>(5, "a")}.encode().error()),
        ProtoError::too_large("server ticket hints"));
    EXPECT_EQ((ServerTicket{.server = k, .hints = {std::string(129, 'a')}}.encode().error()),
              ProtoError::too_large("server ticket hints"));
    EXPECT_EQ((ServerTicket{.server = k, .hints = {"a\tb"}}.encode().error()),
              ProtoError::too_large("server ticket hints"));
    EXPECT_EQ((ServerTicket{.server = k, .hints = {"a\u0085b"}}.encode().error()),
              ProtoError::too_large("server ticket hints"));

    // A hand-built code with a tab in a hint is refused by the decoder too.
    Writer w;
    // Goes around encode, which would refuse the tab, so that the decoder's own test is reached.
    put(w, ServerTicket{.server = k, .hints = {"a\tb"}});
    Bytes payload{1};
    payload.insert(payload.end(), w.data().begin(), w.data().end());
    const std::string good = *ServerTicket{.server = k}.encode();
    struct Case {
        const char* name;
        std::string text;
        ProtoError want;
    };
    // There are two size limits here: 4097 spaces break the one on raw input, and 1025 letters
    // break the one on what is left without white space. At least 6 bytes are needed, one more
    // than for an invite code, so 5 bytes are too short and 6 go on to the check value.
    const Case cases[] = {
        {"tab hint", code_of("pts1:", checked(payload)),
         ProtoError::too_large("server ticket hints")},
        {"4097 bytes", std::string(4097, ' '), ProtoError::too_large("server ticket")},
        {"1025 after spaces", std::string(1025, 'a'), ProtoError::too_large("server ticket")},
        {"invite code", *sample().encode(), ProtoError::invalid("not a server code (pts1:...)")},
        {"bad base32", good + "1", ProtoError::invalid("server code is not valid")},
        {"5 bytes", code_of("pts1:", Bytes{1, 0, 0, 0, 0}),
         ProtoError::invalid("server code too short")},
        {"6 bytes, wrong check", code_of("pts1:", Bytes{1, 0, 0, 0, 0, 0}),
         ProtoError::invalid("server code has a typo (checksum)")},
        {"version 2", code_of("pts1:", checked(Bytes{2, 0})),
         ProtoError::invalid("unsupported server code version")},
        {"record short", code_of("pts1:", checked(Bytes{1, 0})), ProtoError::decode()},
    };
    for (const auto& c : cases) {
        auto r = ServerTicket::decode(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().debug_string();
    }
}

}  // namespace
}  // namespace pt_proto::ticket
