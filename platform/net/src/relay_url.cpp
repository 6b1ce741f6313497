#include "relay_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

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

pt_base::Result<RelayUrl> RelayUrl::parse(std::string_view text) {
    auto t = trim(text);
    if (t.empty() || t.size() > max_len)
        return pt_base::fail(std::string("a relay address is a web address such as ") + example +
                             " (at most 200 characters)");
    auto parsed = boost::urls::parse_absolute_uri(t);
    if (!parsed)
        return pt_base::fail(
            "\"" + std::string(t) +
            "\" is not a valid relay address (use https://host or http://host:port)");
    boost::urls::url u(*parsed);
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
        if (u.port().empty() || u.port_number() == 0)
            return pt_base::fail(
                "\"" + std::string(t) +
                "\" is not a valid relay address (use https://host or http://host:port)");
        r.port_ = u.port_number();
        // The default port says nothing: drop it so both spellings agree.
        if (r.port_ == (r.tls_ ? 443 : 80))
            u.remove_port();
    }
    std::string host = u.host_type() == boost::urls::host_type::name
                           ? std::string(u.encoded_host_name())
                           : std::string(u.encoded_host_address());
    if (u.host_type() == boost::urls::host_type::name) {
        // Percent escapes in a host name would hide what is dialled.
        if (host.find('%') != std::string::npos)
            return pt_base::fail(
                "\"" + std::string(t) +
                "\" is not a valid relay address (use https://host or http://host:port)");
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
