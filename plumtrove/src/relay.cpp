#include "relay.hpp"

namespace plumtrove::relay {
namespace {
bool starts_with_ci(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size())
        return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i])
            return false;
    }
    return true;
}
}  // namespace

bool looks_like_relay(std::string_view text) {
    return starts_with_ci(text, "http://") || starts_with_ci(text, "https://");
}

}  // namespace plumtrove::relay
