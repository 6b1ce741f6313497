/*
 * Fits UTF-8 text into terminal columns and replaces characters that would disturb a line. Cutting
 * and wrapping step through whole grapheme clusters and add up the widths pt_text reports, while
 * the scrubbing pair scans raw bytes. truncate_width() builds on width() and take_width(), and
 * ascii_fallback() uses all_ascii() first on the whole text, then per cluster. No state is kept
 * between calls.
 */
#include "text/safe.hpp"

#include <cstring>

#include "grapheme.hpp"
#include "props.hpp"
#include "width.hpp"

namespace plumtrove::safe {
namespace {

bool all_ascii(std::string_view s) {
    std::size_t i = 0;
    // Eight bytes at a time: any high bit means non-ASCII.
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        // memcpy permits a load from an unaligned address; the mask is the same in each byte, so
        // byte order does not matter.
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull)
            return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80)
            return false;
    return true;
}

}  // namespace

std::size_t gwidth(std::string_view cluster) {
    return pt_text::gwidth(cluster);
}
std::size_t width(std::string_view text) {
    return pt_text::width(text);
}

std::string_view take_width(std::string_view text, std::size_t budget) {
    std::size_t total = 0, pos = 0;
    while (pos < text.size()) {
        std::size_t end = pt_text::next_grapheme_end(text, pos);
        total += pt_text::gwidth(text.substr(pos, end - pos));
        // Tested before pos moves, so the cluster that goes over is left out whole: budget 3 keeps
        // one of two double-width clusters.
        if (total > budget)
            break;
        pos = end;
    }
    return text.substr(0, pos);
}

std::string truncate_width(std::string_view text, std::size_t budget, std::string_view marker) {
    if (width(text) <= budget)
        return std::string(text);
    std::size_t mw = width(marker);
    // Budget 4 and a one-column marker turn "abcdef" into "abc" plus the marker. A marker as wide
    // as the budget leaves no room for text and is returned alone.
    if (mw < budget) {
        std::string out(take_width(text, budget - mw));
        out += marker;
        return out;
    }
    return std::string(take_width(marker, budget));
}

std::vector<std::string> wrap(std::string_view text, std::size_t w) {
    const std::size_t W = w < 2 ? 2 : w;
    std::vector<std::string> lines;
    std::string line;
    std::size_t line_w = 0, brk = 0;
    bool has_space = false;

    auto append = [&](std::string_view g, std::size_t gw) {
        line += g;
        line_w += gw;
        if (g == " ") {
            brk = line.size();
            has_space = true;
        }
    };

    for (std::string_view g : pt_text::graphemes(text)) {
        std::size_t gw = pt_text::gwidth(g);
        if (line_w + gw <= W) {
            append(g, gw);
            continue;
        }
        // With W = 5, "one two" overflows at "w": brk is 4, "one" is emitted and "t" starts the
        // next line.
        if (has_space) {
            // A view into line, so it has to be copied into lines before the erase below.
            std::string_view head =
                pt_text::trim_white_space_end(std::string_view(line).substr(0, brk));
            if (!head.empty())
                lines.emplace_back(head);
            line.erase(0, brk);
            line_w = width(line);
            // The tail may still not fit: for W = 2, " a" and a double-width cluster leave "a",
            // and 1 + 2 > 2.
            if (line_w + gw > W) {
                if (!line.empty())
                    lines.push_back(std::move(line));
                line.clear();
                line_w = 0;
            }
        } else {
            lines.push_back(std::move(line));
            line.clear();
            line_w = 0;
        }
        // Reset before append(), which sets it again when g is itself a space.
        has_space = false;
        append(g, gw);
    }
    // Pushed even when empty, so an empty text gives one empty line.
    lines.push_back(std::move(line));
    return lines;
}

// Has to test the same byte ranges as scrub(). C1 controls are C2 80 to C2 9F in UTF-8; C2 A0, the
// no-break space, passes.
bool needs_scrub(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F)
            return true;
        if (b == 0xC2 && i + 1 < s.size()) {
            auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F)
                return true;
        }
        if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
            auto n = static_cast<unsigned char>(s[i + 2]);
            if (n == 0xA8 || n == 0xA9)
                return true;
        }
    }
    return false;
}

std::string scrub(std::string_view s) {
    std::string out;
    // Replacements are never longer than what they replace.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) {
            out += '?';
        } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += '?';
            ++i;
        } else if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += ' ';
            i += 2;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

std::string ascii_fallback(std::string_view text) {
    if (all_ascii(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::string_view g : pt_text::graphemes(text)) {
        if (all_ascii(g)) {
            out += g;
        } else {
            std::size_t w = pt_text::gwidth(g);
            out.append(w == 0 ? 1 : w, '?');
        }
    }
    return out;
}

}  // namespace plumtrove::safe
