/*
 * Checks and compares relay addresses and keeps a short list of suggested ones. remember()
 * compares a new address through same_url(), first with the saved relays and then with earlier
 * suggestions; it does not call is_valid_relay(), so that check is up to its caller.
 */
#include "commands/relay.hpp"

#include "props.hpp"
#include "relay_url.hpp"
#include "text/ascii_case.hpp"

namespace plumtrove::relay {

bool looks_like_relay(std::string_view text) {
    return starts_with_ci(text, "http://") || starts_with_ci(text, "https://");
}

bool is_valid_relay(std::string_view text) {
    // The parser trims; an address with white space around it is not the
    // address the node would store.
    if (pt_text::trim_white_space(text).size() != text.size())
        return false;
    return looks_like_relay(text) && pt_net::RelayUrl::parse(text).has_value();
}

bool same_url(std::string_view a, std::string_view b) {
    while (!a.empty() && a.back() == '/')
        a.remove_suffix(1);
    while (!b.empty() && b.back() == '/')
        b.remove_suffix(1);
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool RelayUi::remember(Suggestion s) {
    for (const std::string& r : relays)
        if (same_url(r, s.url))
            return false;
    for (Suggestion& known : suggestions) {
        if (same_url(known.url, s.url)) {
            known.label = std::move(s.label);
            return false;
        }
    }
    // New entries go to the back and a relabelled one keeps its place, so the front is the one
    // first suggested longest ago.
    suggestions.push_back(std::move(s));
    if (suggestions.size() > kMaxSuggestions)
        suggestions.erase(suggestions.begin());
    return true;
}

}  // namespace plumtrove::relay
