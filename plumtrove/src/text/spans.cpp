/*
 * Shortens a nick to a column limit, giving up the name before the tag.
 */
#include "text/spans.hpp"

#include "text/safe.hpp"

namespace plumtrove::spans {

std::string cap_nick(std::string_view nick, std::size_t max_width, std::string_view ellipsis) {
    if (safe::width(nick) <= max_width)
        return std::string(nick);
    if (auto hash = nick.rfind('#'); hash != std::string_view::npos) {
        const std::string_view tag = nick.substr(hash);
        const std::size_t tw = safe::width(tag);
        // Leaves the name at least three columns: limit 12 and a five-column tag leave seven; at
        // limit 7 the tag is cut too.
        if (tw + 2 < max_width)
            return safe::truncate_width(nick.substr(0, hash), max_width - tw, ellipsis) +
                   std::string(tag);
    }
    return safe::truncate_width(nick, max_width, ellipsis);
}

}  // namespace plumtrove::spans
