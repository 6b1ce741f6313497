#pragma once

// Helpers for relay addresses as the user types them or trusted parties
// suggest them, and the application's copy of the node's relay setting.

#include <string>
#include <string_view>
#include <vector>

namespace plumtrove::relay {

// True when the text begins with "http://" or "https://" in any letter
// case. Nothing after the scheme is checked here.
bool looks_like_relay(std::string_view text);

// True when the node would take the text as a relay address: the check it
// applies to configured relays and to relay hints from peers (an http or
// https address with a host, no user name or password, a port of digits,
// at most 200 characters). Suggestions that fail it are never offered.
bool is_valid_relay(std::string_view text);

// Whether two relay addresses name the same relay: equal once every
// trailing "/" is removed from both, ignoring ASCII letter case only.
bool same_url(std::string_view a, std::string_view b);

// A relay that a trusted party (a room's owner, the directory server) was
// seen to use.
struct Suggestion {
    std::string url = {};    // as received; passed is_valid_relay
    std::string label = {};  // who uses it, display-safe (at most 24 clusters)
    bool operator==(const Suggestion&) const = default;
};

// What the node last reported about relays (App.relay).
struct RelayUi {
    // The saved setting, at most 8 display-safe addresses; empty: the defaults.
    std::vector<std::string> relays = {};
    std::vector<Suggestion> suggestions = {};  // oldest first, at most 8
    bool arrived = false;                      // a relay report has arrived since start
    bool in_use = false;                       // the saved setting is the one running now
    bool relay_only_saved = false;             // relay-only mode for the next start
    bool relay_only_active = false;            // relay-only mode in this run
    // A relay that refuses this node and its words (display-safe), while
    // one does.
    std::string refused_by = {};
    std::string refusal = {};

    static constexpr std::size_t kMaxSuggestions = 8;

    // Records a suggestion. False when its address is one of `relays`
    // (nothing stored) or already suggested (that one takes the new label);
    // otherwise appends it, dropping the oldest past 8, and returns true.
    bool remember(Suggestion s);

    bool operator==(const RelayUi&) const = default;
};

}  // namespace plumtrove::relay
