// Input lines and the small argument readers the grammars share.

#include <algorithm>
#include "text/str_cat.hpp"

#include "commands/command.hpp"
#include "props.hpp"
#include "text/ascii_case.hpp"
#include "text/safe.hpp"
#include "utf8.hpp"

namespace plumtrove::command {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex accepts: anything else falls through to the last line and gives
// a meaningless number. unescape_path tests both digits before it calls this.
int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

bool has_white_space(std::string_view text) {
    // Walks code points, so a multi-byte character is judged as a whole and not byte by byte.
    for (char32_t c : pt_text::code_points(text))
        if (pt_text::is_white_space(c))
            return true;
    return false;
}

// The file:// URL's path part (after the scheme) with a local host removed,
// or nothing when the URL names another computer. A path that starts with
// "/" has an empty host.
std::optional<std::string_view> local_url_path(std::string_view part) {
    if (part.starts_with('/'))
        return part;
    const std::size_t slash = part.find('/');
    // With no slash the position is npos, and the whole rest is taken as the host.
    const std::string_view host = part.substr(0, slash);
    if (ascii_lower(host) != "localhost")
        return std::nullopt;
    // "localhost/tmp/a" gives "/tmp/a". "localhost" alone gives an empty path, which still counts
    // as local, unlike the nullopt above.
    return slash == std::string_view::npos ? std::string_view{} : part.substr(slash);
}

}  // namespace

// Splits at the first white space and trims the rest but not the start, so text that begins with a
// space has an empty first word; parse relies on this for "/ help". "get  3 " gives "get" and "3".
// Both parts are views into the caller's text and must not outlive it.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
    for (auto it = pt_text::code_points(text).begin(); it != pt_text::code_points(text).end();
         ++it) {
        if (pt_text::is_white_space(*it))
            return {text.substr(0, it.offset()),
                    pt_text::trim_white_space(text.substr(it.offset() + it.length()))};
    }
    return {text, {}};
}

// Lets a number be typed as it is shown, so "#3" and "3" read the same. A word made only of hashes
// becomes empty, which the callers test for.
std::string_view strip_hashes(std::string_view s) {
    while (s.starts_with('#'))
        s.remove_prefix(1);
    return s;
}

std::string_view unquote(std::string_view text) {
    text = pt_text::trim_white_space(text);
    // Takes off one matching pair. The length test stops a lone quote from serving as both ends,
    // where size - 2 would wrap.
    if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') ||
                             (text.front() == '\'' && text.back() == '\'')))
        return text.substr(1, text.size() - 2);
    return text;
}

std::string unescape_path(std::string_view typed) {
    const std::string_view text = pt_text::trim_white_space(unquote(typed));
    if (!starts_with_ci(text, "file://"))
        return std::string(text);
    // The host is compared in any letter case, and a URL that names another
    // computer is no local path: opening it here would read the wrong file.
    const auto part = local_url_path(text.substr(7));
    // The empty result looks the same as empty input; is_remote_file_url tells the two apart.
    if (!part)
        return {};

    // Decoded bytes are gathered first and checked as a whole afterwards, because one character
    // may be spread over several escapes. If the check fails, the undecoded path is used.
    std::string decoded;
    decoded.reserve(part->size());
    for (std::size_t i = 0; i < part->size(); ++i) {
        const char c = (*part)[i];
        // An incomplete or malformed escape, such as the last sign in "50%", is copied as it
        // stands.
        if (c == '%' && i + 2 < part->size() && is_hex((*part)[i + 1]) && is_hex((*part)[i + 2])) {
            // For %20 this is 2 * 16 + 0 = 32, a space.
            decoded +=
                static_cast<char>(hex_value((*part)[i + 1]) * 16 + hex_value((*part)[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    // A decoded NUL would cut the path short where the system reads it.
    std::string path = pt_text::is_valid_utf8(decoded) && decoded.find('\0') == std::string::npos
                           ? std::move(decoded)
                           : std::string(*part);
#ifdef _WIN32
    // A drive path in a URL comes with a slash in front: "/C:/photos" becomes "C:/photos". This
    // has to run before the slashes are turned, since it looks for '/'.
    if (path.size() >= 3 && path[0] == '/' &&
        ((path[1] >= 'a' && path[1] <= 'z') || (path[1] >= 'A' && path[1] <= 'Z')) &&
        path[2] == ':')
        path.erase(0, 1);
    for (char& c : path)
        if (c == '/')
            c = '\\';
#endif
    return std::string(pt_text::trim_white_space(path));
}

bool is_remote_file_url(std::string_view typed) {
    // Prepares the text with the same steps as unescape_path, so both agree on which input is
    // remote.
    const std::string_view text = pt_text::trim_white_space(unquote(typed));
    return starts_with_ci(text, "file://") && !local_url_path(text.substr(7));
}

std::optional<std::string> nick_arg(std::string_view word) {
    word = pt_text::trim_white_space(word);
    while (word.starts_with('@'))
        word.remove_prefix(1);
    if (word.empty())
        return std::nullopt;
    // Cuts at 64 code points, not bytes, so a multi-byte character is not split. A longer nick is
    // shortened without an error.
    return std::string(pt_text::take_code_points(word, 64));
}

std::optional<std::uint64_t> parse_num(std::string_view text) {
    const std::string_view word = strip_hashes(first_word(pt_text::trim_white_space(text)).first);
    // Eighteen digits stay below 10^18, which fits in 64 bits, so the loop needs no overflow
    // check.
    if (word.empty() || word.size() > 18)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : word) {
        if (!is_digit(c))
            return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

std::expected<Target, std::string> parse_target(std::string_view text) {
    const std::string_view word = strip_hashes(first_word(pt_text::trim_white_space(text)).first);
    if (word.empty())
        return std::unexpected(std::string("Give the file number from /packs."));
    // Comes before the id test because digits are hex digits too: "1234" is pack 1234, not an id.
    // An all-digit word of seven or more goes on to the id test.
    if (word.size() <= 6 && std::ranges::all_of(word, is_digit)) {
        std::uint32_t v = 0;
        for (char c : word)
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v == 0)
            return std::unexpected(std::string("Numbers start at 1."));
        return std::expected<Target, std::string>(std::in_place, Target::Pack{v});
    }
    // Ids are lowercased, so AB12 and ab12 name the same target.
    if (word.size() >= 4 && word.size() <= 32 && std::ranges::all_of(word, is_hex))
        return std::expected<Target, std::string>(std::in_place, Target::Id{ascii_lower(word)});
    return std::unexpected(
        std::string("That is not a file number. Use the number shown by /packs."));
}

// Gives the lifetime in seconds, from 60 to 604800, or nothing. "15m" is 15 * 60 = 900, a bare
// "90" is 90 seconds, "7d" just fits, and "30s" and "8d" are refused.
std::optional<std::uint64_t> parse_lifetime(std::string_view typed) {
    const std::string text = ascii_lower(pt_text::trim_white_space(typed));
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t unit = 1;
    std::string_view digits = text;
    switch (text.back()) {
        case 'd':
            unit = 86400;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'm':
            unit = 60;
            break;
        case 's':
            unit = 1;
            break;
        default:
            if (!is_digit(text.back()))
                return std::nullopt;
    }
    // A letter that gets this far is one of the four units, so it can be dropped.
    if (!is_digit(text.back()))
        digits.remove_suffix(1);
    // all_of is true for an empty range, so a lone "h" has to be caught by the empty test.
    if (digits.empty() || !std::ranges::all_of(digits, is_digit))
        return std::nullopt;
    // At most 10 digits, so the product stays far inside 64 bits.
    std::uint64_t n = 0;
    for (char c : digits)
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    const std::uint64_t secs = n * unit;
    if (secs < 60 || secs > 604800)
        return std::nullopt;
    return secs;
}

std::vector<std::string> parse_relay(std::string_view text) {
    std::vector<std::string> words;
    std::string_view rest = pt_text::trim_white_space(text);
    while (!rest.empty()) {
        auto [word, after] = first_word(rest);
        // Quotes are removed from each word after the split, so they do not hold words with spaces
        // together.
        words.emplace_back(unquote(word));
        rest = after;
    }
    return words;
}

// Tests the shape only: the prefix in any letter case, something after it and no white space.
// "pt1:" alone fails, and so does an invite followed by more words.
bool looks_like_ticket(std::string_view text) {
    text = pt_text::trim_white_space(text);
    return text.size() > 4 && starts_with_ci(text, "pt1:") && !has_white_space(text);
}

// The name must be the row's main name, because ParseError::message looks it up with find_spec to
// add the usage. An alias would end up with "/help" instead.
Parsed usage_err(std::string_view name, std::string_view message) {
    return Parsed::Error{ParseError::Usage{std::string(name), std::string(message)}};
}

Parsed parse(std::string_view line) {
    const std::string_view text = pt_text::trim_white_space(line);
    if (text.empty())
        return Parsed::Nothing{};
    // A pasted invite joins without /join.
    if (looks_like_ticket(text))
        return Parsed::Command{Cmd::Join{std::string(text)}};
    // Must come before the command branch. "//help" is sent as the chat text "/help".
    if (text.starts_with("//"))
        return Parsed::Chat{std::string("/") + std::string(text.substr(2))};
    if (!text.starts_with('/'))
        return Parsed::Chat{std::string(text)};

    // "/" alone and "/ help" both give an empty word here, and so the NoCommand error.
    const auto [word, rest] = first_word(text.substr(1));
    if (word.empty())
        return Parsed::Error{ParseError::NoCommand{}};
    if (const CommandSpec* row = resolve(word))
        return parse_args(*row, rest);
    // The cleaned, lowercase word is used both for the message and for the suggestion, so the raw
    // input is not echoed.
    std::string shown = safe::safe(ascii_lower(word), safe::kWordClusters);
    std::optional<std::string> suggestion;
    if (auto s = suggest(shown))
        suggestion = std::string(*s);
    return Parsed::Error{ParseError::Unknown{std::move(shown), std::move(suggestion)}};
}

std::string ParseError::message() const {
    if (const auto* u = get<Unknown>()) {
        if (u->suggestion)
            return str::cat("Unknown command /", u->word, ". Did you mean /", *u->suggestion,
                            "? Type /help for the list.");
        return str::cat("Unknown command /", u->word, ". Type /help for the list.");
    }
    if (const auto* u = get<Usage>()) {
        const CommandSpec* row = find_spec(u->command);
        return str::cat(u->message, " Usage: ", row ? row->usage : std::string_view("/help"));
    }
    // Only NoCommand is left at this point.
    return "Type a command after the slash, e.g. /help.";
}

}  // namespace plumtrove::command
