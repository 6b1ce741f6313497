#pragma once

// Helpers for relay addresses as the user types them.

#include <string_view>

namespace plumtrove::relay {

// True when the text begins with "http://" or "https://" in any letter
// case. Nothing after the scheme is checked here: the node checks the
// address when it uses it.
bool looks_like_relay(std::string_view text);

}  // namespace plumtrove::relay
