#pragma once

// Styled text in rows, as the chat lines are laid out: the model counts the
// rows of a line, the screen draws them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "style.hpp"

namespace plumtrove::spans {

// One piece of a row: a text and the style it is written in.
struct Span {
    std::string text = {};
    pt_tui::Style style = {};
    bool operator==(const Span&) const = default;
};
// Spans drawn left to right.
using SpanRow = std::vector<Span>;

// The nick cut to `max_width` columns, keeping its tag after the last "#"
// whole when it can ("alexandr…#ab12").
std::string cap_nick(std::string_view nick, std::size_t max_width, std::string_view ellipsis);

}  // namespace plumtrove::spans
