/*
 * Turns environment variables, saved settings and command input into the endpoint's configuration,
 * and handles the relay and address hints kept for peers. At startup build_endpoint gathers the
 * transport, relay and bind choices into one config and binds it. The commands only change and
 * save the persisted settings, then emit an event that compares them with what the running node
 * uses, since a new value takes effect at the next start. Text from outside passes a parser before
 * it is stored or used, and entries that fail are skipped, refused or replaced by a default,
 * depending on the caller.
 */
#include "conn/net_settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include "conn/conn_state.hpp"
#include "core/core.hpp"
#include "json.hpp"
#include "log.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

constexpr std::string_view kTarget = "pt_node::conn";

// Returns a view into the caller's text, which must stay alive while the result is used.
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

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += sep;
        out += parts[i];
    }
    return out;
}

bool is_socket_addr(const std::string& text) {
    return pt_net::SocketAddr::parse(text).has_value();
}

// An address a peer can be dialled at: not unspecified, multicast or
// broadcast, and a port other than 0. Loopback and private addresses stay.
bool dialable(const pt_net::SocketAddr& a) {
    if (a.port() == 0 || a.is_unspecified())
        return false;
    sockaddr_storage ss{};
    a.to_sockaddr(ss);
    // The socket address holds the IPv4 address in network byte order; ntohl makes the first octet
    // the top byte for the tests below.
    if (ss.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
        const std::uint32_t ip = ntohl(v4->sin_addr.s_addr);
        return (ip >> 28) != 0xE && ip != 0xFFFFFFFFu;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    // IPv6 multicast addresses are the ones whose first byte is 0xff.
    return v6->sin6_addr.s6_addr[0] != 0xff;
}

bool is_dialable_addr(const std::string& text) {
    auto a = pt_net::SocketAddr::parse(text);
    return a && dialable(*a);
}

}  // namespace

bool env_flag(const Env& env, std::string_view name) {
    auto v = env.get(name);
    // A value that is not valid UTF-8 counts as unset, so it leaves the flag off.
    if (!v || !pt_base::json::is_valid_utf8(*v))
        return false;
    auto t = trim(*v);
    // Any text outside this list turns the flag on: " Off " is off after trimming and case
    // folding, while "2" or "disabled" is on.
    for (std::string_view off : {"", "0", "no", "off", "false"})
        if (iequals(t, off))
            return false;
    return true;
}

pt_base::Result<pt_net::RelayUrl> parse_relay_url(std::string_view text) {
    return pt_net::RelayUrl::parse(text);
}

std::vector<pt_net::RelayUrl> configured_relays(const Env& env,
                                                const std::vector<std::string>& saved) {
    std::vector<std::string> candidates;
    auto from_env = env.get("PT_RELAYS");
    if (from_env && pt_base::json::is_valid_utf8(*from_env)) {
        // Set but empty (or only commas) still replaces the saved list: the
        // default relays are used then.
        std::string_view rest = *from_env;
        // Without a comma left, substr takes the whole rest, so the last piece is handled before
        // the loop ends. "a, ,b" gives "a" and "b".
        for (;;) {
            auto comma = rest.find(',');
            auto piece = trim(rest.substr(0, comma));
            if (!piece.empty())
                candidates.emplace_back(piece);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    } else {
        candidates = saved;
    }
    std::vector<pt_net::RelayUrl> out;
    for (const auto& c : candidates) {
        // The cap counts accepted relays, so a bad entry uses up no place and a later good one can
        // still get in.
        if (out.size() == kMaxConfiguredRelays)
            break;
        auto url = parse_relay_url(c);
        if (!url) {
            const std::string msg = "ignoring a configured relay: " + url.error().message();
            PT_WARN(kTarget, msg);
            continue;
        }
        out.push_back(std::move(*url));
    }
    return out;
}

std::vector<std::string> relay_texts(const std::vector<pt_net::RelayUrl>& relays) {
    std::vector<std::string> out;
    out.reserve(relays.size());
    for (const auto& r : relays)
        out.push_back(r.text());
    return out;
}

bool decide_relay_only(bool offline, bool start_switch, bool saved, const Env& env) {
    // Offline wins over the three switches, because relay-only mode has no relay to use there.
    if (offline)
        return false;
    return start_switch || saved || env_flag(env, "PT_RELAY_ONLY");
}

std::optional<std::uint16_t> saved_lan_port(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "lan-port", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    std::string_view t = trim(text);
    // from_chars does not accept a leading plus sign, so one is removed here; a second one fails
    // the digit test.
    if (t.starts_with('+'))
        t.remove_prefix(1);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint16_t port = 0;
    // Only digits are left by now, so the conversion can fail just by overflow: 65535 is accepted,
    // 65536 is out of range for the 16-bit port.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (ec != std::errc() || end != t.data() + t.size() || port == 0)
        return std::nullopt;
    return port;
}

void remember_lan_port(store::Store& store, const pt_net::Endpoint& endpoint) {
    for (const auto& s : endpoint.bound_sockets()) {
        if (s.port() == 0)
            continue;
        // Stores the first nonzero bound port as plain decimal digits, the form saved_lan_port
        // reads back.
        const std::string text = std::to_string(s.port());
        (void)store.atomic_write(store.dir() / "lan-port", pt_base::as_bytes(text));
        return;
    }
}

pt_base::Result<pt_net::SecretKey> to_net_secret(const pt_proto::sign::SecretKey& key) {
    auto seed = key.seed();
    auto out = pt_net::SecretKey::from_seed(seed);
    // Wipes this local copy of the secret seed once the key is built. sodium_memzero is used
    // because a plain memset on a dying variable may be optimised away.
    sodium_memzero(seed.data(), seed.size());
    return out;
}

pt_net::PeerKey to_net_key(const api::PeerKey& key) {
    return pt_net::PeerKey(key.bytes);
}

api::PeerKey from_net_key(const pt_net::PeerKey& key) {
    api::PeerKey out;
    out.bytes = key.bytes();
    return out;
}

pt_net::TransportConfig transport_config(const Env& env) {
    auto t = pt_net::node_transport_config();
    const auto v = env.get("PT_IDLE_TIMEOUT_MS");
    if (!v)
        return t;
    const std::string_view text = trim(*v);
    std::uint32_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text must be a number from 1000 to 30000; otherwise the transport's defaults stay
    // as they are, without a warning.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 1'000 ||
        ms > 30'000)
        return t;
    t.idle_timeout = std::chrono::milliseconds(ms);
    // Both values follow the idle timeout so they stay below it: 9000 gives a keep-alive of 3000
    // ms and a handshake limit of 4500 ms. Several keep-alives then fit into one idle period, and
    // one lost packet does not end a quiet connection.
    t.keep_alive = std::chrono::milliseconds(ms / 3);
    t.handshake_timeout = std::chrono::milliseconds(ms / 2);
    return t;
}

pt_base::Result<pt_net::EndpointConfig> endpoint_config(const EndpointSettings& s,
                                                        std::vector<pt_net::SocketAddr> bind) {
    auto secret = to_net_secret(s.secret);
    if (!secret)
        return std::unexpected(std::move(secret.error()));
    pt_net::EndpointConfig c{
        .secret = std::move(*secret),
        .alpns = {std::string(kAlpn)},
        .transport = transport_config(s.env),
        .bind = std::move(bind),
        .relays = {},
        .relay_only = false,
        .address_discovery = true,
        .relay_tls = {},
        .screen = {},
        .misbehave = pt_net::TestMisbehave::none,
    };
    // Returns before the relay settings are read, so neither PT_RELAYS nor PT_RELAY_ONLY can bring
    // a relay into an offline node.
    if (s.offline) {
        // LAN only: no relays, so nobody to ask for our outside address
        // either; relay-only and custom relays do not apply.
        c.relays.clear();
        c.address_discovery = false;
        c.relay_only = false;
        return c;
    }
    c.relays = relay_texts(configured_relays(s.env, s.saved_relays));
    c.relay_only = s.relay_only || env_flag(s.env, "PT_RELAY_ONLY");
    return c;
}

pt_base::Result<pt_net::Endpoint> build_endpoint(const EndpointSettings& s) {
    std::vector<pt_net::SocketAddr> bind;
    if (s.bind)
        bind.push_back(*s.bind);
    // An offline node first tries the port of an earlier run, so that addresses peers remember for
    // it can keep working. The saved port replaces the one in s.bind, while the IP address given
    // there is kept.
    if (s.offline && s.data_dir) {
        if (auto port = saved_lan_port(*s.data_dir)) {
            const auto at =
                s.bind ? s.bind->with_port(*port) : pt_net::SocketAddr::v4({0, 0, 0, 0}, *port);
            auto c = endpoint_config(s, {at});
            if (!c)
                return std::unexpected(std::move(c.error()));
            auto ep = pt_net::Endpoint::bind(std::move(*c));
            if (ep)
                return ep;
            const std::string msg = "the remembered LAN port is not available (" +
                                    ep.error().message() + "); using a new one";
            PT_WARN(kTarget, msg, {"port", *port});
        }
    }
    // The first config was moved into the failed bind, so a new one is built here, with the
    // caller's own address or none.
    auto c = endpoint_config(s, std::move(bind));
    if (!c)
        return std::unexpected(std::move(c.error()));
    return pt_net::Endpoint::bind(std::move(*c));
}

std::vector<pt_net::SocketAddr> parse_hints(const std::vector<std::string>& entries) {
    std::vector<pt_net::SocketAddr> out;
    for (const auto& e : entries) {
        if (out.size() == kMaxAddrHints)
            break;
        // Entries that do not parse or cannot be dialled are dropped silently and do not count
        // towards the cap.
        if (auto a = pt_net::SocketAddr::parse(e); a && dialable(*a))
            out.push_back(*a);
    }
    return out;
}

std::vector<pt_net::RelayUrl> parse_relay_hints(const std::vector<std::string>& entries) {
    std::vector<pt_net::RelayUrl> out;
    for (const auto& e : entries) {
        if (out.size() == kMaxRelayHints)
            break;
        // One list can mix socket addresses and relay URLs, as a contact's does; the addresses
        // belong to parse_hints and are left out before the URL parser sees them.
        if (is_socket_addr(e))
            continue;
        if (auto u = pt_net::RelayUrl::parse(e))
            out.push_back(std::move(*u));
    }
    return out;
}

std::pair<std::string, std::string> relay_refusal(Core& core) {
    // The endpoint's words for a relay's refusal, followed by the relay's.
    constexpr std::string_view kRefused = "the relay refused this node: ";
    if (!core.endpoint)
        return {};
    const auto relays = core.endpoint.relay_status();
    // A refusal the endpoint reports now comes first, in the order of its status list. A relay
    // that is up still counts while it is marked restricted.
    for (const auto& r : relays)
        if (r.configured && r.error.starts_with(kRefused) && (r.restricted || !r.up))
            return {r.url, r.error.substr(kRefused.size())};
    // A relay that refused this node and is down now for another reason (it
    // closed the link to let the node in, or cannot be reached) has not let
    // it in yet: the refusal stands until the link is up in full.
    auto last = core.conn.relay_refusal.with([](auto& l) { return l; });
    for (const auto& r : relays)
        if (r.configured && !r.up && r.url == last.first)
            return last;
    // An empty pair means no refusal stands, and emit_relays then stores it over the remembered
    // one.
    return {};
}

void emit_relays(Core& core) {
    auto saved = core.state.with([](core::State& s) { return s.persist.relays; });
    // Compares the effective lists, not the saved one directly: while PT_RELAYS is set it
    // overrides the saved list on both occasions, so a changed saved list can still count as
    // applied.
    const bool applied = relay_texts(configured_relays(*core.env, saved)) == core.relays;
    auto [by, words] = relay_refusal(core);
    // Stored only after relay_refusal has run, since that function reads the previous pair. This
    // is also what keeps relay_refusal_tick quiet until the refusal changes again.
    core.conn.relay_refusal.with([&](auto& last) { last = {by, words}; });
    core.emit(api::Event::Relays{std::move(saved), applied, std::move(by), std::move(words)});
}

void relay_refusal_tick(Core& core) {
    const auto now = relay_refusal(core);
    // The comparison ends and releases the pair before emit_relays takes it again.
    const bool changed = core.conn.relay_refusal.with([&](auto& last) { return last != now; });
    if (changed)
        emit_relays(core);
}

void emit_relay_only(Core& core) {
    const bool saved = core.state.with([](core::State& s) { return s.persist.relay_only; });
    core.emit(api::Event::RelayOnly{saved, core.relay_only});
}

pt_base::Status cmd_set_relays(Core& core, const std::vector<std::string>& entries) {
    // The limit applies to the entries as given, before duplicates are merged.
    if (entries.size() > kMaxSavedRelays)
        return pt_base::fail("use at most 3 relays");
    std::vector<std::string> list;
    // The list is built completely before any state changes, so one bad entry refuses the command
    // and leaves the saved relays as they were.
    for (const auto& e : entries) {
        auto url = parse_relay_url(e);
        if (!url)
            return std::unexpected(std::move(url.error()));
        // Compares the parsed URL's text, not what was typed, so two spellings the parser turns
        // into the same text are kept once.
        if (std::find(list.begin(), list.end(), url->text()) == list.end())
            list.push_back(url->text());
    }
    core.state.with([&](core::State& s) { s.persist.relays = list; });
    // Saved before the event and the notice go out, both of which describe the new list.
    core.save();
    emit_relays(core);
    if (list.empty())
        core.sys(std::nullopt, api::kNoticeInfo,
                 "Relays reset to the defaults. Restart Plumtrove for this to take effect.");
    else
        core.sys(std::nullopt, api::kNoticeInfo,
                 "Your relay is now " + join(list, ", ") +
                     ". Restart Plumtrove to start using it (nothing else changes). Note: a relay "
                     "sees WHO talks to WHOM and when, never what is said.");
    return {};
}

void cmd_set_relay_only(Core& core, bool on) {
    core.state.with([&](core::State& s) { s.persist.relay_only = on; });
    core.save();
    emit_relay_only(core);
    std::string text;
    if (core.offline)
        text = std::string("Relay-only privacy mode saved as ") + (on ? "on" : "off") +
               ". It has no effect in --offline (LAN-only) mode.";
    else if (on == core.relay_only)
        text = std::string("Relay-only privacy mode is ") +
               (on ? "on (your IP address is hidden from peers)"
                   : "off (direct peer connections enabled)") +
               ".";
    else
        text = std::string("Relay-only privacy mode set to ") +
               (on ? "on (hides your IP address from peers)" : "off") +
               ". Restart Plumtrove for this to take effect.";
    core.sys(std::nullopt, api::kNoticeInfo, std::move(text));
}

void suggest_relays_from(Core& core, const std::vector<std::string>& hints,
                         const std::string& source) {
    auto saved = core.state.with([](core::State& s) { return s.persist.relays; });
    // Relays in effective use are left out of the suggestions, including those that come from
    // PT_RELAYS.
    const auto mine = relay_texts(configured_relays(*core.env, saved));
    for (const auto& url : parse_relay_hints(hints)) {
        if (is_default_relay(url))
            continue;
        if (std::find(mine.begin(), mine.end(), url.text()) != mine.end())
            continue;
        // The insert both tests and records the URL under one lock, so a relay is suggested once
        // even when several sources name it; the event carries the first source.
        const bool fresh = core.conn.suggested_relays.with(
            [&](std::unordered_set<std::string>& s) { return s.insert(url.text()).second; });
        if (fresh)
            core.emit(api::Event::RelaySuggestion{url.text(), source});
    }
}

void remember_addrs(Core& core, const api::PeerKey& peer, const std::vector<std::string>& entries) {
    std::vector<std::string> kept;
    for (const auto& e : entries) {
        if (kept.size() == kMaxRememberedAddrs)
            break;
        // A socket address is judged only as an address: one with port 0 is dropped and does not
        // get a second chance as a relay URL.
        if (is_socket_addr(e) ? is_dialable_addr(e) : pt_net::RelayUrl::parse(e).has_value())
            kept.push_back(e);
    }
    // Without a usable entry the addresses already stored for the peer stay, rather than being
    // replaced by an empty list.
    if (kept.empty())
        return;
    core.state.with([&](core::State& s) {
        auto& contacts = s.persist.contacts;
        auto it = std::find_if(contacts.begin(), contacts.end(),
                               [&](const store::ContactRec& c) { return c.id == peer.bytes; });
        // The new list replaces the old one as a whole and is not merged with it. A peer without a
        // contact record gets one with the name "anon".
        if (it != contacts.end())
            it->addrs = std::move(kept);
        else
            contacts.push_back(store::ContactRec{peer.bytes, "anon", false, std::move(kept)});
    });
    core.request_save();
}

void seed_address_hints(Core& core) {
    // The state stays locked while addr_hints and then relay_hints are taken. Code that holds more
    // than one of these must take them in the same order, or two threads can block each other.
    auto st = core.state.lock();
    auto hints = core.conn.addr_hints.lock();
    for (const auto& c : st->persist.contacts) {
        auto key = store::peer_from_bytes(c.id);
        if (!key)
            continue;
        // A contact without usable entries of one sort leaves the hints already in that map
        // untouched.
        if (auto a = parse_hints(c.addrs); !a.empty())
            (*hints)[*key] = std::move(a);
        if (auto r = parse_relay_hints(c.addrs); !r.empty()) {
            auto relays = core.conn.relay_hints.lock();
            (*relays)[*key] = std::move(r);
        }
    }
}

}  // namespace pt_node::conn
