// The Painter and the small text helpers every drawing routine shares.

#include "screen/ui.hpp"

#include <algorithm>

#include "search.hpp"
#include "text/safe.hpp"
#include "transform.hpp"
#include "utf8.hpp"

namespace plumtrove::ui {

namespace {

// Whether the text must be copied before it is written: a control
// character, a line or paragraph separator, bytes that are not UTF-8 (a
// lone 0x9B would be a CSI to some terminals), or, in ASCII mode, any byte
// above 0x7F. Plain ASCII is decided in one pass without looking further.
bool needs_copy(std::string_view text, bool ascii) {
    bool high = false;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            return true;
        high |= b >= 0x80;
    }
    if (!high)
        return false;
    return ascii || safe::needs_scrub(text) || !pt_text::is_valid_utf8(text);
}

std::string cleaned(std::string_view text, bool ascii) {
    std::string out =
        pt_text::is_valid_utf8(text) ? safe::scrub(text) : safe::scrub(pt_text::utf8_lossy(text));
    if (ascii)
        out = safe::ascii_fallback(out);
    return out;
}

}  // namespace

Glyphs Glyphs::of(bool ascii) {
    if (ascii)
        return Glyphs{"|", "[v]", "v", "^", "~", "v", ">"};
    return Glyphs{"│", "✓", "↓", "↑", "…", "▾", "▸"};
}

Painter::Painter(pt_tui::Buffer& buffer, bool ascii)
    : buffer_(&buffer), clip_(buffer.area()), ascii_(ascii) {}

Painter Painter::within(Area area) const {
    return Painter(buffer_, clip_.intersection(area), ascii_);
}

std::uint16_t Painter::put(std::uint16_t x, std::uint16_t y, std::string_view text,
                           std::size_t max_width, const Style& style) {
    if (max_width == 0 || clip_.empty() || !clip_.contains(x, y))
        return x;
    const std::size_t allowance = std::min<std::size_t>(clip_.right() - x, max_width);
    if (!needs_copy(text, ascii_))
        return buffer_->set_stringn(x, y, text, allowance, style);
    const std::string copy = cleaned(text, ascii_);
    return buffer_->set_stringn(x, y, copy, allowance, style);
}

void Painter::row(std::uint16_t x, std::uint16_t y, const SpanRow& spans, std::size_t max_width) {
    const std::size_t end = std::size_t{x} + max_width;
    std::size_t col = x;
    for (const Span& s : spans) {
        if (col >= end || col > 0xFFFF)
            break;
        col = put(static_cast<std::uint16_t>(col), y, s.text, end - col, s.style);
    }
}

void Painter::fill(Area area, const Style& style) {
    const Area a = clip_.intersection(area);
    if (!a.empty())
        buffer_->set_style(a, style);
}

SpanRow divider_row(std::string_view label, std::size_t width, bool ascii, const Style& style) {
    std::string text;
    text.reserve(label.size() + 2);
    text += ' ';
    text += label;
    text += ' ';
    const std::size_t lw = safe::width(text);
    const std::size_t gap = width > lw ? width - lw : 0;
    const std::string_view rule = ascii ? "-" : "─";
    std::string out;
    out.reserve(text.size() + gap * rule.size());
    for (std::size_t i = 0; i < gap / 2; ++i)
        out += rule;
    out += text;
    for (std::size_t i = 0; i < gap - gap / 2; ++i)
        out += rule;
    return SpanRow{Span{std::move(out), style}};
}

std::string peer_fold_key(std::string_view nick) {
    std::string key = pt_proto::search::fold(nick);
    if (key.empty())
        return pt_text::to_lower(nick);
    return key;
}

}  // namespace plumtrove::ui
