// JSON string literals for writers that build their lines by hand: log
// lines, the transfer history, the queue file and the fatal-error record.
// Nothing here allocates unless the sink does, so a writer with a fixed
// buffer may use it in a signal handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pt_base {

struct JsonStringStyle {
    // \b \f \n \r \t as two-character escapes. When false only the line feed
    // is written \n and the other control characters \u00XX, as the
    // fatal-error record has always written them.
    bool short_escapes = true;
    // Each maximal ill-formed UTF-8 subpart written as one U+FFFD, so the
    // literal is always valid UTF-8. When false the bytes are copied as they
    // are: the caller vouches for them.
    bool replace_ill_formed = true;
};

// What starts at text[pos] (pos < size): a well-formed character of `len`
// bytes, or a maximal ill-formed subpart of `len` bytes, split exactly as
// the text library's lossy decoder splits it.
struct Utf8Unit {
    std::size_t len;
    bool well_formed;
};
Utf8Unit utf8_unit_at(std::string_view text, std::size_t pos) noexcept;

namespace detail {

// The escape of an ASCII byte that a JSON string cannot hold as it is
// (a control character, '"' or '\\'); `buf` holds the \u00XX form.
inline std::string_view json_escape(unsigned char c, bool short_escapes, char (&buf)[6]) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        default:
            break;
    }
    if (short_escapes) {
        switch (c) {
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            case '\b':
                return "\\b";
            case '\f':
                return "\\f";
            default:
                break;
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    buf[0] = '\\';
    buf[1] = 'u';
    buf[2] = '0';
    buf[3] = '0';
    buf[4] = kHex[c >> 4];
    buf[5] = kHex[c & 15];
    return {buf, 6};
}

}  // namespace detail

// Writes `text` as a JSON string literal, quotes included, through calls of
// put(std::string_view); each piece is valid only during its call. Bytes
// from 0x20 up are written as they are but '"' and '\\' (so 0x7F too), and
// UTF-8 as `style` says.
template <class Put>
void write_json_string(std::string_view text, Put&& put, JsonStringStyle style = {}) {
    constexpr std::string_view kQuote = "\"";
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    put(kQuote);
    std::size_t i = 0, run = 0;  // text[run, i) is still to be written as it is
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (!style.replace_ill_formed) {
                ++i;
                continue;
            }
            const Utf8Unit u = utf8_unit_at(text, i);
            if (!u.well_formed) {
                if (i > run)
                    put(text.substr(run, i - run));
                put(kReplacement);
                run = i + u.len;
            }
            i += u.len;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (i > run)
            put(text.substr(run, i - run));
        char buf[6];
        put(detail::json_escape(c, style.short_escapes, buf));
        run = ++i;
    }
    if (i > run)
        put(text.substr(run, i - run));
    put(kQuote);
}

// Appends `text` as a JSON string literal, quotes included.
inline void append_json_string(std::string& out, std::string_view text,
                               JsonStringStyle style = {}) {
    write_json_string(
        text, [&out](std::string_view piece) { out.append(piece); }, style);
}

}  // namespace pt_base
