#include "format.hpp"

#include <charconv>
#include <cmath>

#include "json_string.hpp"

namespace pt_log {

using pt_base::append_json_string;

namespace {

// Appends `bytes`, each maximal ill-formed subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        out += bytes;
    } else {
        out += utf8_lossy(bytes);
    }
}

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
