#include "format.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace pt_log {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there start no valid sequence. For invalid input, `bad_len` receives the
// length of the maximal prefix of a valid sequence (at least 1), which is
// what a single U+FFFD replaces.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad_len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad_len = 1;
    if (c < 0x80)
        return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return 0;
        const unsigned char x = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (x < l || x > h)
            return 0;
        bad_len = k + 1;
    }
    return need + 1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes a JSON string holds as they are: printable ASCII but '"' and '\\'.
constexpr auto kPlainAscii = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
        t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void append_double(std::string& out, double v) {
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
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                append_i64(out, x);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                append_u64(out, x);
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no NaN or infinity: those are written as text.
                if (std::isfinite(x)) {
                    append_double(out, x);
                } else {
                    out.push_back('"');
                    append_double(out, x);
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

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        // ASCII runs dominate: skip them eight at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            __builtin_memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= s.size())
            break;
        const std::size_t n = utf8_seq(s, i, bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

void append_utf8_lossy(std::string& out, std::string_view s) {
    std::size_t i = 0, bad = 0, run = 0;
    while (i < s.size()) {
        const std::size_t n = utf8_seq(s, i, bad);
        if (n == 0) {
            out.append(s.substr(run, i - run));
            out += kReplacement;
            i += bad;
            run = i;
        } else {
            i += n;
        }
    }
    out.append(s.substr(run));
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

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
            const std::size_t n = utf8_seq(s, i, bad);
            if (n != 0) {
                i += n;
                continue;
            }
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
