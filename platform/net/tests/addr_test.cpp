// Socket address texts: what parse accepts and what it refuses.
#include "addr.hpp"

#include <gtest/gtest.h>

using namespace pt_net;

namespace {

// Runs each row through parse. Accepted rows must print in the wanted spelling and survive a
// second parse; refused rows must give a short, printable error.
TEST(SocketAddr, ParsesOnlyTheAddressGrammar) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        // A std::string, not a C string, so that inputs with a NUL inside reach parse at full
        // length; the rows with the s suffix rely on it.
        std::string in;
        const char* want;  // to_string of the result, or nullptr for a refusal
    };
    // Valid address in front, valid port at the end, junk between: 9 + 1 + 429,000 + 5 = 429,015
    // bytes. Code that stops at the NUL would see only the good parts.
    std::string long_junk = "192.0.2.1";
    long_junk.push_back('\0');
    long_junk.append(429'000, 'x').append(":4433");
    const Case cases[] = {
        {"IPv4", "1.2.3.4:5", "1.2.3.4:5"},
        {"IPv6", "[::1]:5", "[::1]:5"},
        {"port 0", "127.0.0.1:0", "127.0.0.1:0"},
        {"upper-case hex", "[2001:DB8::1]:65535", "[2001:db8::1]:65535"},
        {"mapped IPv4", "[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
        // inet_pton stops at a NUL: the rest must not vanish unseen.
        {"NUL inside IPv4", "192.0.2.1\0junk:4433"s, nullptr},
        {"NUL inside IPv6", "[::1\0junk]:4433"s, nullptr},
        {"long junk after NUL", long_junk, nullptr},
        {"leading zero in port", "192.0.2.1:04433", nullptr},
        {"port over 65535", "1.2.3.4:65536", nullptr},
        {"sign in port", "1.2.3.4:+5", nullptr},
        {"space before port", "1.2.3.4: 5", nullptr},
        {"space before address", " 1.2.3.4:5", nullptr},
        {"space after port", "1.2.3.4:5 ", nullptr},
        {"scope id", "[fe80::1%eth0]:5", nullptr},
        {"host name", "localhost:5", nullptr},
        {"no port", "1.2.3.4", nullptr},
        {"empty port", "[::1]:", nullptr},
        {"IPv6 without brackets", "::1:5", nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        auto r = SocketAddr::parse(c.in);
        if (c.want) {
            // ASSERT rather than EXPECT, since the lines below dereference the result; the first
            // such failure ends the whole table.
            ASSERT_TRUE(r) << c.name << ": " << r.error().full();
            EXPECT_EQ(r->to_string(), c.want) << c.name;
            // For instance "[2001:DB8::1]:65535" prints in lower case, and that text must parse to
            // an equal address.
            auto again = SocketAddr::parse(r->to_string());
            ASSERT_TRUE(again) << c.name;
            EXPECT_EQ(*again, *r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name << " accepted as " << r->to_string();
            const auto& m = r.error().message();
            EXPECT_NE(m.find("is not a socket address"), std::string::npos) << c.name;
            // The error text never carries a NUL or a huge input.
            EXPECT_EQ(m.find('\0'), std::string::npos) << c.name;
            // The long junk row gives this bound its force: an error quoting its input whole would
            // run past 429,000 bytes.
            EXPECT_LT(m.size(), 200u) << c.name;
        }
    }
}

}  // namespace
