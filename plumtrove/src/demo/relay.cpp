// Answers to the relay settings and the network check. Saved settings only
// change what later events show: the relays in use stay as they started.
#include "demo/relay.hpp"

#include <algorithm>

#include "demo/demo.hpp"
#include "ids.hpp"
#include "props.hpp"
#include "utf8.hpp"

namespace plumtrove::demo {

namespace {

// Answers the two relay settings commands and the network check purely from the demo's own
// records. SetRelays checks and normalises the whole list before it touches relay_, so a refused
// command leaves the saved list as it was. SetRelayOnly writes the saved flag and compares it with
// the active one. The network check only reads: it walks rooms_ for the people to report and takes
// the active flag from relay_.
constexpr std::size_t kMostRelays = 3;
constexpr std::size_t kLongestRelay = 200;

// Steps by decoded character, not by byte, so white space that takes several bytes is seen too.
// The loop relies on decode_at giving a length of at least 1.
bool has_white_space(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, len] = pt_text::decode_at(text, pos);
        if (pt_text::is_white_space(c))
            return true;
        pos += len;
    }
    return false;
}

// The stored form of a relay address, or nothing when it is not one.
std::optional<std::string> relay_entry(std::string_view url) {
    const std::string_view t = pt_text::trim_white_space(url);
    std::string_view rest;
    if (t.starts_with("https://"))
        rest = t.substr(8);
    else if (t.starts_with("http://"))
        rest = t.substr(7);
    else
        return std::nullopt;
    // The '@' test covers the path as well as the host. The length is counted in bytes on the
    // trimmed text, scheme included, before a slash is added.
    if (rest.empty() || rest.front() == '/' || rest.find('@') != std::string_view::npos ||
        has_white_space(rest) || t.size() > kLongestRelay)
        return std::nullopt;
    std::string out(t);
    if (rest.find('/') == std::string_view::npos)
        out += '/';
    return out;
}

}  // namespace

void Demo::emit_relays() {
    // The comparison includes order: the same relays listed the other way round count as not
    // applied.
    emit(api::Event::Relays{.relays = relay_.saved, .applied = relay_.saved == relay_.in_use});
}

void Demo::handle(api::Command::SetRelays c) {
    // Counts the entries as sent, before duplicates are merged, so four copies of one address are
    // refused.
    if (c.urls.size() > kMostRelays) {
        sys(std::nullopt, api::kNoticeProblem, "use at most 3 relays");
        return;
    }
    // Collected aside, because a bad address further down the list must not leave half of it
    // saved.
    std::vector<std::string> stored;
    for (const auto& url : c.urls) {
        auto entry = relay_entry(url);
        if (!entry) {
            sys(std::nullopt, api::kNoticeProblem,
                "\"" + std::string(pt_text::trim_white_space(url)) +
                    "\" is not a valid relay address (use https://host or http://host:port)");
            return;
        }
        // The first appearance keeps its place in the list; later copies are dropped without a
        // notice.
        if (std::find(stored.begin(), stored.end(), *entry) == stored.end())
            stored.push_back(std::move(*entry));
    }
    // Copied, not moved: the event and the notice below still read the list.
    relay_.saved = stored;
    emit(api::Event::Relays{.relays = stored, .applied = false});
    if (stored.empty()) {
        sys(std::nullopt, api::kNoticeInfo,
            "Relays reset to the defaults. Restart Plumtrove for this to take effect. (demo)");
        return;
    }
    std::string list;
    for (std::size_t i = 0; i < stored.size(); ++i)
        list += (i > 0 ? ", " : "") + stored[i];
    sys(std::nullopt, api::kNoticeInfo,
        "Your relay is now " + list +
            ". Restart Plumtrove to start using it (nothing else changes). Note: a relay sees WHO "
            "talks to WHOM and when, never what is said. (demo)");
}

void Demo::handle(api::Command::SetRelayOnly c) {
    relay_.only_saved = c.on;
    emit(api::Event::RelayOnly{.saved = relay_.only_saved, .active = relay_.only_active});
    std::string text;
    // Compared with the active value, not the one saved before. With the mode inactive, saving ON
    // and then OFF answers "already off", as no restart is needed.
    if (c.on == relay_.only_active)
        text = std::string("Relay-only mode is already ") + (c.on ? "on" : "off") + ". (demo)";
    else if (c.on)
        text =
            "Relay-only mode saved (ON). Restart Plumtrove for all connections to hide direct "
            "IP addresses. (demo)";
    else
        text =
            "Relay-only mode saved (OFF). Restart Plumtrove to allow direct connections again. "
            "(demo)";
    sys(std::nullopt, api::kNoticeInfo, std::move(text));
}

void Demo::handle(api::Command::NetCheck) {
    api::NetCheckReport report;
    report.relays = {relay::kActive};
    report.addrs = {"127.0.0.1:0 (demo)"};
    // Distinct people over all rooms, so someone who shares two rooms with the user is one
    // roommate.
    std::vector<api::PeerKey> seen;
    for (const auto& r : rooms_) {
        for (const auto& m : r.members) {
            if (m.me || std::find(seen.begin(), seen.end(), m.id) != seen.end())
                continue;
            // A key counts once, at its first appearance, online or not.
            seen.push_back(m.id);
            if (!m.online)
                continue;
            // Stays empty for a path that is neither direct nor relay.
            std::optional<std::uint32_t> rtt;
            if (m.path == api::kPathDirect)
                rtt = 18;
            else if (m.path == api::kPathRelay)
                rtt = 72;
            report.peers.push_back(api::NetCheckPeer{
                .nick = m.nick, .tag = m.tag, .peer = m.id, .path = m.path, .rtt_ms = rtt});
        }
    }
    report.direct_addrs = 1;
    // With three roommates of whom one is offline, this gives 3 roommates and 2 connected.
    report.roommates = seen.size();
    report.roommates_with_hints = seen.size();
    report.roommates_connected = report.peers.size();
    report.offline = false;
    report.relay_only = relay_.only_active;
    report.no_discovery = false;
    emit(api::Event::NetCheck{.report = std::move(report)});
}

}  // namespace plumtrove::demo
