#pragma once

// Helpers for relay addresses as the user types them, and the application's
// copy of the node's relay setting.

#include <string>
#include <string_view>
#include <vector>

namespace plumtrove::relay {

// True when the text begins with "http://" or "https://" in any letter
// case. Nothing after the scheme is checked here: the node checks the
// address when it uses it.
bool looks_like_relay(std::string_view text);

// A relay that a trusted party (a room's owner, the directory server) was
// seen to use.
struct Suggestion {
    std::string url = {};   // as received, at most 300 characters
    std::string from = {};  // who uses it, display-safe
    bool operator==(const Suggestion&) const = default;
};

// What the node last reported about relays (App.relay).
struct RelayUi {
    std::vector<std::string> relays = {};      // the saved setting, cleaned; empty: the defaults
    std::vector<Suggestion> suggestions = {};  // oldest first, at most 8
    bool known = false;                        // a relay report has arrived since start
    bool in_use = false;                       // the saved setting is the one running now
    bool operator==(const RelayUi&) const = default;
};

}  // namespace plumtrove::relay
