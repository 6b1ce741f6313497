#pragma once

// Building a text from pieces (g++ 12 has no std::format): strings, single
// characters and integers, appended in order.

#include <concepts>
#include <string>
#include <string_view>

namespace plumtrove::str {

inline void append(std::string& out, std::string_view s) {
    out += s;
}
inline void append(std::string& out, char c) {
    out += c;
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append(std::string& out, T n) {
    out += std::to_string(n);
}

template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (append(out, parts), ...);
    return out;
}

}  // namespace plumtrove::str
