// Log forms of the parsed values. A log file outlives the session and may be
// attached to a bug report, so invite lines and message texts never appear
// in it: they are written as <redacted> with their length.

#include <array>
#include <ostream>
#include <type_traits>
#include "text/str_cat.hpp"

#include "commands/command.hpp"

namespace plumtrove::command {

namespace {

// A quoted string with quotes, backslashes and control characters escaped,
// so one value can never break a log line apart.
std::string q(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the
        // test for less than 0x20 and be escaped. As it is, UTF-8 text goes through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += str::cat("\\u{", kHex[c >> 4], kHex[c & 15], '}');
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// The length is in bytes, so text with multi-byte characters shows a number above its character
// count.
std::string redacted(std::string_view s) {
    return str::cat("<redacted ", s.size(), " bytes>");
}

// Any text that holds an invite line (pt1:...) is not logged.
bool holds_invite(std::string_view s) {
    // The bound adds to i instead of subtracting from the size: the size is unsigned, and for a
    // text under four bytes size - 4 would wrap to a huge number.
    for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
        // Folds ASCII letters only, so PT1: is caught as well as pt1:. The scan tries every
        // position, because an invite can sit in the middle of a text.
        auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (l(s[i]) == 'p' && l(s[i + 1]) == 't' && s[i + 2] == '1' && s[i + 3] == ':')
            return true;
    }
    return false;
}

// Quotes but does not redact. A case whose text must stay out of the log depends on having its own
// overload in Payload.
std::string v(const std::string& s) {
    return q(s);
}
std::string v(std::uint64_t n) {
    return std::to_string(n);
}
std::string v(std::uint32_t n) {
    return std::to_string(n);
}
std::string v(bool b) {
    return b ? "true" : "false";
}
// Each item is quoted by itself, so one item "a, b" can be told from the two items "a" and "b".
std::string v(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i)
        out += (i ? ", " : "") + q(list[i]);
    return out + "]";
}
std::string v(const Target& t) {
    return debug(t);
}
std::string v(const CopyArg& t) {
    return debug(t);
}
std::string v(const DebugCmd& t) {
    return debug(t);
}
std::string v(const RelayArg& t) {
    return debug(t);
}
std::string v(const ServerArg& t) {
    return debug(t);
}
std::string v(const limits::LimitArg& t) {
    return limits::debug(t);
}
// Keep this below the string, number and bool overloads: for standard types, a call made inside a
// template finds only the overloads declared before it. An optional holding 3 prints as Some(3).
template <class T>
std::string v(const std::optional<T>& o) {
    return o ? "Some(" + v(*o) + ")" : std::string("None");
}

// The payload of a case: nothing for an empty case, "(value)" for a case of
// one field; records and the redacted cases have their own overloads.
struct Payload {
    // The plain overloads below win over this template when both fit, which is how the redacted
    // cases avoid it. A new case with private text needs such an overload, or its text is printed
    // in full.
    template <class T>
    std::string operator()(const T& c) const {
        if constexpr (std::is_empty_v<T>) {
            return {};
        } else {
            // Binds exactly one name, so a case with two or more fields and no overload of its own
            // fails to compile here.
            const auto& [field] = c;
            return "(" + v(field) + ")";
        }
    }
    std::string operator()(const cmd::Join& c) const {
        // The text of a join is either an invite line or a plain room name. Only the first is
        // hidden; a name stays readable in the log.
        return "(" + (holds_invite(c.text) ? redacted(c.text) : q(c.text)) + ")";
    }
    std::string operator()(const cmd::Reply& c) const { return "(" + redacted(c.text) + ")"; }
    std::string operator()(const cmd::Me& c) const { return "(" + redacted(c.text) + ")"; }
    std::string operator()(const cmd::Say& c) const { return "(" + redacted(c.text) + ")"; }
    std::string operator()(const cmd::Msg& c) const {
        return str::cat(" { nick: ", q(c.nick), ", text: ", redacted(c.text), " }");
    }
    std::string operator()(const cmd::Publish& c) const {
        return str::cat(" { name: ", q(c.name), ", listed: ", v(c.listed), " }");
    }
    std::string operator()(const cmd::Verify& c) const {
        return str::cat(" { nick: ", v(c.nick), ", confirm: ", v(c.confirm), " }");
    }
    std::string operator()(const cmd::Set& c) const {
        return str::cat(" { key: ", v(c.key), ", value: ", v(c.value), " }");
    }
    std::string operator()(const perr::Unknown& c) const {
        return str::cat(" { word: ", q(c.word), ", suggestion: ", v(c.suggestion), " }");
    }
    std::string operator()(const perr::Usage& c) const {
        return str::cat(" { command: ", q(c.command), ", message: ", q(c.message), " }");
    }
    std::string operator()(const parsed::Chat& c) const { return "(" + redacted(c.text) + ")"; }
    // Goes through the debug form of the command, so the same redaction applies when a command is
    // logged inside a Parsed value.
    std::string operator()(const parsed::Command& c) const { return "(" + debug(c.cmd) + ")"; }
    std::string operator()(const parsed::Error& c) const { return "(" + debug(c.error) + ")"; }
};

// Joins the name at the active index with the payload: pack 3 gives Pack(3), and an empty case
// gives just its name. The names must follow the order of the alternatives in the type. The
// assertion catches a wrong count but not two names swapped.
template <std::size_t N, class... Ts>
std::string form(const std::array<std::string_view, N>& names, const OneOf<Ts...>& x) {
    static_assert(N == sizeof...(Ts));
    return std::string(names[x.index()]) + std::visit(Payload{}, x.value);
}

}  // namespace

std::string debug(const Target& x) {
    return form(std::array<std::string_view, 2>{"Pack", "Id"}, x);
}
std::string debug(const CopyArg& x) {
    return form(
        std::array<std::string_view, 6>{"Mode", "Ticket", "Fingerprint", "Path", "Line", "Search"},
        x);
}
std::string debug(const DebugCmd& x) {
    return form(std::array<std::string_view, 4>{"Show", "Level", "Tail", "Report"}, x);
}
std::string debug(const RelayArg& x) {
    return form(std::array<std::string_view, 4>{"Show", "Off", "Use", "Set"}, x);
}
std::string debug(const ServerArg& x) {
    return form(std::array<std::string_view, 3>{"Show", "Off", "Set"}, x);
}
std::string debug(const Cmd& x) {
    return std::visit(
        [](const auto& c) {
            // Takes the name from the case type itself, so there is no list to keep in order. The
            // reference and const must be stripped first, because a reference type has no members
            // to look up.
            return std::string(std::remove_cvref_t<decltype(c)>::kName) + Payload{}(c);
        },
        x.value);
}
std::string debug(const ParseError& x) {
    return form(std::array<std::string_view, 3>{"Unknown", "Usage", "NoCommand"}, x);
}
std::string debug(const Parsed& x) {
    return form(std::array<std::string_view, 4>{"Nothing", "Chat", "Command", "Error"}, x);
}

// The stream operators all print the debug form, so streaming a value hides the same texts as
// logging it does.
std::ostream& operator<<(std::ostream& os, const Target& x) {
    return os << debug(x);
}
std::ostream& operator<<(std::ostream& os, const Cmd& x) {
    return os << debug(x);
}
std::ostream& operator<<(std::ostream& os, const ParseError& x) {
    return os << debug(x);
}
std::ostream& operator<<(std::ostream& os, const Parsed& x) {
    return os << debug(x);
}

}  // namespace plumtrove::command
