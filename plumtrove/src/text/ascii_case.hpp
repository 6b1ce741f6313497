// ASCII letter case for command words, units, URL schemes and terminal names:
// only A to Z fold, so any other byte (UTF-8 included) compares as it is.
#pragma once

#include <string>
#include <string_view>

namespace plumtrove {

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whether `text` starts with `lower_prefix` (given in lower case), ignoring
// ASCII case in `text`.
inline bool starts_with_ci(std::string_view text, std::string_view lower_prefix) {
    return text.size() >= lower_prefix.size() &&
           ascii_lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

// Whether `text` ends with `lower_suffix` (given in lower case), ignoring
// ASCII case in `text`.
inline bool ends_with_ci(std::string_view text, std::string_view lower_suffix) {
    return text.size() >= lower_suffix.size() &&
           ascii_lower(text.substr(text.size() - lower_suffix.size())) == lower_suffix;
}

}  // namespace plumtrove
