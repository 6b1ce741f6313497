#include "format.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace pt_log {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether `d`, decoded at s[i], is a well-formed character: an ill-formed
// subpart also decodes to U+FFFD, but never from the bytes EF BF BD.
bool well_formed(std::string_view s, std::size_t i, const pt_text::Decoded& d) {
    return d.cp != pt_text::kReplacement || s.substr(i, 3) == kReplacement;
}

// Appends `bytes`, each maximal ill-formed subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        out += bytes;
    } else {
        out += utf8_lossy(bytes);
    }
}

// Bytes a JSON string holds as they are: printable ASCII but '"' and '\\'.
constexpr auto kPlainAscii = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
        t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// An integer, or a double in its shortest round-trip form.
template <typename N>
void append_number(std::string& out, N v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void append_json_value(std::string& out, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_integral_v<T>) {
                append_number(out, x);
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no NaN or infinity: those are written as text.
                if (std::isfinite(x)) {
                    append_number(out, x);
                } else {
                    out.push_back('"');
                    append_number(out, x);
                    out.push_back('"');
                }
            } else {
                append_json_string(out, x);
            }
        },
        v);
}

// Text values in the plain format are quoted only when they would otherwise
// be ambiguous (empty, or holding white space, quotes or '=').
void append_text_value(std::string& out, const Value& v) {
    if (const auto* s = std::get_if<std::string_view>(&v)) {
        bool plain = !s->empty();
        for (char c : *s) {
            if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) {
                plain = false;
                break;
            }
        }
        if (plain) {
            append_utf8_lossy(out, *s);
        } else {
            append_json_string(out, *s);
        }
        return;
    }
    append_json_value(out, v);
}

// Message text on a plain line: line breaks and other control characters
// would split or garble the line, so they are escaped.
void append_text_message(std::string& out, std::string_view msg) {
    for (char c : msg) {
        if (static_cast<unsigned char>(c) < 0x20) {
            std::string tmp;
            append_json_string(tmp, msg);
            out.append(tmp, 1, tmp.size() - 2);
            return;
        }
    }
    append_utf8_lossy(out, msg);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0, run = 0, bad = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (kPlainAscii[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const pt_text::Decoded d = pt_text::decode_at(s, i);
            if (well_formed(s, i, d)) {
                i += d.len;
                continue;
            }
            bad = d.len;
        }
        out.append(s.substr(run, i - run));
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out += kReplacement;
                    i += bad;
                    run = i;
                    continue;
                }
        }
        ++i;
        run = i;
    }
    out.append(s.substr(run));
    out.push_back('"');
}

void format_event(std::string& out, Format format, const Event& e) {
    if (format == Format::Json) {
        out += "{\"timestamp\":\"";
        append_timestamp_micros(out, e.time);
        out += "\",\"level\":\"";
        out += level_name(e.level);
        out += "\",\"fields\":{\"message\":";
        append_json_string(out, e.message);
        for (const auto& f : e.fields) {
            out.push_back(',');
            append_json_string(out, f.name);
            out.push_back(':');
            append_json_value(out, f.value);
        }
        out += "},\"target\":";
        append_json_string(out, e.target);
        out += "}\n";
        return;
    }
    append_timestamp_micros(out, e.time);
    const std::string_view name = level_name(e.level);
    out.append(name.size() < 5 ? 7 - name.size() : 2, ' ');
    out += name;
    out.push_back(' ');
    append_utf8_lossy(out, e.target);
    out += ": ";
    append_text_message(out, e.message);
    for (const auto& f : e.fields) {
        out.push_back(' ');
        append_utf8_lossy(out, f.name);
        out.push_back('=');
        append_text_value(out, f.value);
    }
    out.push_back('\n');
}

}  // namespace pt_log
