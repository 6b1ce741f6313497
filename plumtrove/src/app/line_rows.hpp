#pragma once

// The rows one scroll-back line takes: the screen draws them, and the model
// counts them to keep a scrolled-up view still while lines arrive.

#include <cstddef>
#include <vector>

#include "text/spans.hpp"

namespace plumtrove::app {

struct App;
struct Line;

// The screen rows of one line at `width` chat columns, in the App's theme
// and symbol set. Pure.
std::vector<spans::SpanRow> line_rows(const App& app, const Line& line, std::size_t width);

}  // namespace plumtrove::app
