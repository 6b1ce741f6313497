#pragma once

// Emoji by name: ":fire:" in an outgoing line becomes the emoji, and a word
// that starts with a colon completes to matching names. Text between
// backticks is left alone, and so are colons in times of day, drive paths,
// web addresses and words joined by a colon.

#include <string>
#include <string_view>
#include <vector>

namespace plumtrove::emoji {

// The text with every known shortcode replaced by its emoji. Text without a
// colon comes back unchanged after one scan.
std::string expand(std::string_view text);

// Candidates ":name: " for a word such as ":fi": names that start with the
// typed part first, then names that contain it later, in table order, at
// most 24. Empty when the word is not a colon followed by name characters.
std::vector<std::string> complete_shortcode(std::string_view word);

// The emoji of one shortcode (lowercase), or an empty view.
std::string_view lookup(std::string_view name);

}  // namespace plumtrove::emoji
