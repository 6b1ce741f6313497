#include "relay_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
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
    std::string host = u.host_type() == boost::urls::host_type::name
                           ? std::string(u.encoded_host_name())
                           : std::string(u.encoded_host_address());
    if (u.host_type() == boost::urls::host_type::name) {
        // Percent escapes in a host name would hide what is dialled.
        if (host.find('%') != std::string::npos)
            return invalid();
        while (!host.empty() && host.back() == '.')
            host.pop_back();
        if (host.empty())
            return pt_base::fail(std::string("a relay address must look like ") + example +
                                 " (no user name or password)");
    }
    r.host_ = host;
    // Written out by hand: an empty path becomes "/" so that both
    // spellings of the same relay agree.
    r.text_ = scheme + "://" + std::string(u.encoded_host_and_port());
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
