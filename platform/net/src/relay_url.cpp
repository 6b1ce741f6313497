#include "relay_url.hpp"

#include <arpa/inet.h>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace pt_net {

namespace {

const char* const example = "https://relay.example.org";

std::string_view trim(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

namespace {

// The port as written: digits only, 1 to 65535. Boost.URL 1.81 takes the
// digits it finds before anything else and wraps large values.
std::optional<std::uint16_t> port_of(std::string_view digits) {
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// The one text of an IPv6 address: lower-case hex without leading zeros, the
// longest run of two or more zero groups (the first of equal runs) as "::",
// and an IPv4-mapped address with its last 32 bits dotted.
std::string canonical_ipv6(const std::array<unsigned char, 16>& b) {
    std::array<unsigned, 8> g{};
    for (std::size_t i = 0; i < 8; ++i)
        g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    const bool mapped =
        g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    const std::size_t groups = mapped ? 6 : 8;
    std::size_t best = groups, best_len = 0;
    for (std::size_t i = 0; i < groups;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < groups && g[j] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2)
        best = groups;
    std::string out;
    char piece[8];
    for (std::size_t i = 0; i < groups; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':')
            out += ':';
        std::snprintf(piece, sizeof piece, "%x", g[i]);
        out += piece;
    }
    if (mapped) {
        if (!out.empty() && out.back() != ':')
            out += ':';
        std::snprintf(piece, sizeof piece, "%u", unsigned{b[12]});
        out += piece;
        for (std::size_t i = 13; i < 16; ++i) {
            std::snprintf(piece, sizeof piece, ".%u", unsigned{b[i]});
            out += piece;
        }
    }
    return out;
}

// A host name that the resolver would read as an IPv4 address ("2130706433",
// "0x7f.1", "127.000.0.1"), in dotted decimal; none for a real name.
std::optional<std::string> numeric_ipv4(const std::string& name) {
    in_addr a{};
    if (::inet_aton(name.c_str(), &a) == 0)
        return std::nullopt;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr)
        return std::nullopt;
    return std::string(text);
}

}  // namespace

pt_base::Result<RelayUrl> RelayUrl::parse(std::string_view text) {
    auto r = parse_once(text);
    if (!r)
        return r;
    // The text is what peers receive and parse again: it must name the same
    // relay for them, or a hint could be dialled as one host and passed on
    // as another.
    auto again = parse_once(r->text_);
    if (!again || again->text_ != r->text_ || again->host_ != r->host_ ||
        again->port_ != r->port_ || again->tls_ != r->tls_)
        return pt_base::fail(
            "\"" + std::string(trim(text)) +
            "\" is not a valid relay address (use https://host or http://host:port)");
    return r;
}

pt_base::Result<RelayUrl> RelayUrl::parse_once(std::string_view text) {
    auto t = trim(text);
    if (t.empty() || t.size() > max_len)
        return pt_base::fail(std::string("a relay address is a web address such as ") + example +
                             " (at most 200 characters)");
    auto invalid = [&] {
        return pt_base::fail(
            "\"" + std::string(t) +
            "\" is not a valid relay address (use https://host or http://host:port)");
    };
    auto parsed = boost::urls::parse_absolute_uri(t);
    if (!parsed)
        return invalid();
    boost::urls::url u(*parsed);
    // After the authority only "/" may start the path ("host:443.evil.com/"
    // is no port and no path).
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
        return invalid();
    u.normalize();
    std::string scheme(u.scheme());
    bool ok = (scheme == "http" || scheme == "https") && !u.has_userinfo() && u.has_authority() &&
              !u.encoded_host().empty();
    if (!ok)
        return pt_base::fail(std::string("a relay address must look like ") + example +
                             " (no user name or password)");
    RelayUrl r;
    r.tls_ = scheme == "https";
    r.port_ = r.tls_ ? 443 : 80;
    if (u.has_port()) {
        auto port = port_of(u.port());
        if (!port)
            return invalid();
        r.port_ = *port;
        // The default port says nothing: drop it so both spellings agree.
        if (r.port_ == (r.tls_ ? 443 : 80))
            u.remove_port();
        else
            u.set_port_number(r.port_);
    }
    // The host as it is dialled, and as it is written in the text: one
    // spelling per relay, or texts that name the same relay would differ.
    std::string host, written;
    switch (u.host_type()) {
        case boost::urls::host_type::name: {
            host = std::string(u.encoded_host_name());
            // Percent escapes in a host name would hide what is dialled.
            if (host.find('%') != std::string::npos)
                return invalid();
            while (!host.empty() && host.back() == '.')
                host.pop_back();
            if (host.empty())
                return pt_base::fail(std::string("a relay address must look like ") + example +
                                     " (no user name or password)");
            if (auto v4 = numeric_ipv4(host))
                host = std::move(*v4);
            written = host;
            break;
        }
        case boost::urls::host_type::ipv4:
            host = std::string(u.encoded_host_address());
            written = host;
            break;
        case boost::urls::host_type::ipv6:
            host = canonical_ipv6(u.host_ipv6_address().to_bytes());
            written = "[" + host + "]";
            break;
        default:
            // An IPvFuture literal names no address this endpoint can dial;
            // read as a name it would be dialled as the text inside.
            return invalid();
    }
    r.host_ = host;
    // Written out by hand: an empty path becomes "/" so that both
    // spellings of the same relay agree.
    r.text_ = scheme + "://" + written;
    if (u.has_port())
        r.text_ += ":" + std::to_string(r.port_);
    r.text_ += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query())
        r.text_ += "?" + std::string(u.encoded_query());
    if (u.has_fragment())
        r.text_ += "#" + std::string(u.encoded_fragment());
    if (r.text_.size() > max_len)
        return pt_base::fail(std::string("a relay address is a web address such as ") + example +
                             " (at most 200 characters)");
    return r;
}

std::string relay_url_for(std::string_view host_port, bool tls) {
    return std::string(tls ? "https://" : "http://") + std::string(host_port) + "/";
}

}  // namespace pt_net
