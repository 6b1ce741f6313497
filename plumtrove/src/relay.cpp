/*
 * Tells web addresses from other text by scheme; a bare host name fails.
 */
#include "relay.hpp"

#include "ascii_case.hpp"

namespace plumtrove::relay {

bool looks_like_relay(std::string_view text) {
    return starts_with_ci(text, "http://") || starts_with_ci(text, "https://");
}

}  // namespace plumtrove::relay
