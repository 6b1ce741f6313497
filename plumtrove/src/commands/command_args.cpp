// The argument grammars of the commands whose arguments have a shape of
// their own. Each gets its row, so an alias answers exactly like its
// command, with the command's name in the usage line.

// g++ 12 reports an optional inside a variant case as maybe uninitialized
// when the variant is moved (a known false positive of -O2 inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <charconv>
#include <string>

#include "commands/command.hpp"
#include "commands/grammar.hpp"
#include "commands/relay.hpp"
#include "props.hpp"
#include "text/ascii_case.hpp"
#include "utf8.hpp"

namespace plumtrove::command {

namespace grammar {

namespace {

// Spliced into the sentence relay() gives when a word is not a relay address. It is only shown to
// the user as a sample and does not become a setting.
constexpr std::string_view kRelayExample = "https://relay.example.org";

// A decimal number with an optional leading "+", within [lo, hi].
std::optional<std::uint64_t> bounded(std::string_view word, std::uint64_t lo, std::uint64_t hi) {
    // from_chars does not accept a "+", so one is removed here. A second one stays and makes the
    // number invalid: "+5" gives 5, "++5" gives nothing.
    if (word.starts_with('+'))
        word.remove_prefix(1);
    if (word.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // The end pointer must reach the end of the word, so "12x" is refused instead of being read as
    // 12. A number too large for 64 bits comes back as an error code, not as a wrapped value.
    if (ec != std::errc{} || ptr != word.data() + word.size() || v < lo || v > hi)
        return std::nullopt;
    return v;
}

// Compares the whole text, so "yes please" does not confirm. verify() relies on this to refuse
// extra words.
bool is_confirm(std::string_view w) {
    const std::string l = ascii_lower(w);
    return l == "y" || l == "yes" || l == "confirm";
}

}  // namespace

// Turns the rest of a line into a local path, or into the sentence the caller puts in its usage
// error. The caller supplies the wording for an empty path because only it knows what the path is
// for.
std::expected<std::string, std::string> path_arg(std::string_view rest,
                                                 std::string_view empty_message) {
    std::string path = unescape_path(rest);
    if (!path.empty())
        return path;
    // unescape_path also gives an empty text for a URL on another host, so this check has to come
    // before the general message. Otherwise the user would be told that no path was given.
    if (is_remote_file_url(rest))
        return std::unexpected(
            std::string("That file:// address names another computer. Give a path on this one."));
    return std::unexpected(std::string(empty_message));
}

// ----- Chat and rooms -------------------------------------------------------

Parsed create(const CommandSpec& row, std::string_view rest) {
    // The trim has to follow the removal of the hashes, because "# den" leaves " den". Spaces
    // inside the name stay: the whole rest is the room name, not just its first word.
    const std::string_view room = pt_text::trim_white_space(strip_hashes(rest));
    if (room.empty())
        return fail(row);
    return ok(Cmd::Create{std::string(room)});
}

// No argument means the default lifetime and is passed on as an absent value. Text that is not a
// lifetime is an error, not the default: "30m" gives 1800 seconds, while "10" is below the minimum
// of 60 and fails.
Parsed invite(const CommandSpec& row, std::string_view rest) {
    if (rest.empty())
        return ok(Cmd::Invite{std::nullopt});
    if (auto secs = parse_lifetime(rest))
        return ok(Cmd::Invite{secs});
    return fail(row);
}

// /msg and /query: the message may be empty; each row words its own error.
Parsed msg(const CommandSpec& row, std::string_view rest) {
    const auto [word, text] = first_word(rest);
    auto nick = nick_arg(word);
    if (!nick)
        return fail(row);
    return ok(Cmd::Msg{std::move(*nick), std::string(text)});
}

Parsed verify(const CommandSpec& row, std::string_view rest) {
    if (rest.empty())
        return ok(Cmd::Verify{std::nullopt, false});
    const auto [word, after] = first_word(rest);
    // A lone confirm word is taken as the confirmation, not as a nick. Someone whose nick is "yes"
    // is therefore confirmed with "yes yes", where the first word is the nick.
    if (after.empty() && is_confirm(word))
        return ok(Cmd::Verify{std::nullopt, true});
    if (after.empty())
        return ok(Cmd::Verify{std::string(word), false});
    // `after` is everything behind the first word, so "ann yes" confirms ann, but "ann yes now"
    // falls through to the error.
    if (is_confirm(after))
        return ok(Cmd::Verify{std::string(word), true});
    return usage_err(row.name, "Unexpected extra words.");
}

Parsed copy(const CommandSpec& row, std::string_view rest) {
    const auto [word_typed, second] = first_word(rest);
    const std::string word = ascii_lower(word_typed);
    auto wrap = [](CopyArg a) { return ok(Cmd::Copy{std::move(a)}); };
    if (word.empty())
        return wrap(CopyArg::Mode{});
    if (word == "ticket" || word == "invite")
        return wrap(CopyArg::Ticket{});
    if (word == "fingerprint" || word == "fp")
        return wrap(CopyArg::Fingerprint{maybe(first_word(second).first)});
    if (word == "path")
        return wrap(CopyArg::Path{});
    if (word == "line") {
        // A missing number means the newest line, but a wrong one such as "0" or "501" is refused
        // and does not fall back to 1.
        if (second.empty())
            return wrap(CopyArg::Line{1});
        if (auto n = bounded(first_word(second).first, 1, 500))
            return wrap(CopyArg::Line{*n});
        return usage_err(row.name, "Give a line number from 1 to 500 (1 is the newest).");
    }
    if (word == "search")
        return wrap(CopyArg::Search{});
    return usage_err(row.name, "Say what to copy: ticket, fingerprint, path, line or search.");
}

Parsed server(const CommandSpec& row, std::string_view rest) {
    if (rest.empty())
        return ok(Cmd::Server{ServerArg::Show{}});
    const std::string lower = ascii_lower(rest);
    // The off words are compared with the whole rest, before any white space is removed. "off now"
    // is therefore not a request to switch off and ends as a wrong code.
    for (std::string_view off : {"off", "none", "clear", "forget", "remove"})
        if (lower == off)
            return ok(Cmd::Server{ServerArg::Off{}});
    // Codes pasted across line breaks or with spaces still work.
    std::string code;
    // Walks code points rather than bytes, so white space outside ASCII is dropped too and the
    // other characters are copied with all their bytes. "pts1:ab cd" becomes "pts1:abcd".
    for (auto it = pt_text::code_points(rest).begin(); it != pt_text::code_points(rest).end(); ++it)
        if (!pt_text::is_white_space(*it))
            code.append(rest.substr(it.offset(), it.length()));
    // The prefix is five characters long, so more than five means something follows it. A bare
    // "pts1:" gets the last message below. The code keeps its typed letter case.
    if (pt_text::count_code_points(code) > 5 && starts_with_ci(code, "pts1:"))
        return ok(Cmd::Server{ServerArg::Set{std::move(code)}});
    if (starts_with_ci(code, "pt1:"))
        return usage_err(row.name,
                         "That is an invite (pt1:), not a server code. To use an invite, type "
                         "/join and paste it.");
    return usage_err(row.name,
                     "Server codes start with pts1: - ask whoever runs the server for theirs.");
}

Parsed publish(const CommandSpec& row, std::string_view rest) {
    const auto [word, after] = first_word(rest);
    const std::string_view room = strip_hashes(word);
    if (room.empty())
        return usage_err(row.name, "Pick the name people will type to find this room.");
    // `after` holds all the remaining text, so a name typed as two words is caught here: "book
    // club" leaves "club", which is not a known flag. Without a flag the room is unlisted.
    const std::string flag = ascii_lower(after);
    bool listed = false;
    if (flag == "list" || flag == "listed" || flag == "public")
        listed = true;
    else if (!(flag.empty() || flag == "private" || flag == "unlisted"))
        return usage_err(row.name,
                         "Room names are one word (try book-club). To also show it in /list, add "
                         "the word listed.");
    return ok(Cmd::Publish{std::string(room), listed});
}

Parsed forget(const CommandSpec& row, std::string_view rest) {
    // Only the first word counts. It is cut by code points, not bytes, so a long name cannot end
    // in the middle of a character.
    const std::string_view room = strip_hashes(first_word(rest).first);
    if (room.empty())
        return fail(row);
    return ok(Cmd::Forget{std::string(pt_text::take_code_points(room, 64))});
}

// ----- Files, transfers, settings and tools --------------------------------

Parsed unshare(const CommandSpec&, std::string_view rest) {
    // The whole rest is one name, spaces included, and is unescaped like a typed path.
    std::string share = rest.empty() ? std::string() : unescape_path(rest);
    return ok(Cmd::Unshare{maybe(share)});
}

// Never fails: text other than the two history words is ignored and shows the transfers.
Parsed transfers(const CommandSpec&, std::string_view rest) {
    const std::string lower = ascii_lower(rest);
    if (lower == "log" || lower == "history")
        return ok(Cmd::History{});
    return ok(Cmd::Transfers{});
}

// The old /dcc words, each read by the grammar of the command it stands
// for, so its errors name that command.
Parsed dcc(const CommandSpec& row, std::string_view rest) {
    // `second` goes unchanged to the other command's grammar, so "close 3" is read exactly as "3"
    // after /cancel. An empty or unknown first word fails with the message of this row.
    const auto [word_typed, second] = first_word(rest);
    const std::string word = ascii_lower(word_typed);
    if (word == "send")
        return parse_args("send", second);
    if (word == "get" || word == "accept")
        return parse_args("get", second);
    if (word == "list")
        return ok(Cmd::Transfers{});
    if (word == "close" || word == "cancel")
        return parse_args("cancel", second);
    return fail(row);
}

Parsed debug(const CommandSpec& row, std::string_view rest) {
    const auto [word_typed, second] = first_word(rest);
    const std::string word = ascii_lower(word_typed);
    auto wrap = [](DebugCmd d) { return ok(Cmd::Debug{std::move(d)}); };
    if (word.empty())
        return wrap(DebugCmd::Show{});
    if (word == "tail") {
        // Without a number the tail is 50 lines. A number outside 1 to 200 is refused, not
        // clamped.
        if (second.empty())
            return wrap(DebugCmd::Tail{50});
        if (auto n = bounded(first_word(second).first, 1, 200))
            return wrap(DebugCmd::Tail{*n});
        return usage_err(row.name, "Give a number of lines from 1 to 200.");
    }
    if (word == "level") {
        // A missing level becomes an empty text, which matches no entry and so gets the same error
        // as a wrong one. The stored level is lower case, so "WARN" gives "warn".
        const std::string level = ascii_lower(first_word(second).first);
        for (std::string_view l : {"error", "warn", "info", "debug", "trace"})
            if (level == l)
                return wrap(DebugCmd::Level{level});
        return usage_err(row.name, "The level must be one of error, warn, info, debug, trace.");
    }
    if (word == "report") {
        // This test comes first because an omitted path is valid here, while path_arg treats an
        // empty one as an error. The path is all of `second`, so it may contain spaces.
        if (second.empty())
            return wrap(DebugCmd::Report{std::nullopt});
        auto path =
            path_arg(second, "Give a file path for the report (or omit it for the default).");
        if (!path)
            return usage_err(row.name, path.error());
        return wrap(DebugCmd::Report{std::move(*path)});
    }
    return usage_err(row.name, "Unknown /debug option.");
}

Parsed relay(const CommandSpec& row, std::string_view rest) {
    if (rest.empty())
        return ok(Cmd::Relay{RelayArg::Show{}});
    const std::string lower = ascii_lower(rest);
    // These words and the next group must be tried before the rest is split into addresses, or
    // "off" would be refused as a bad address. They count only when they are the whole argument.
    for (std::string_view w : {"off", "none", "reset", "default", "defaults"})
        if (lower == w)
            return ok(Cmd::Relay{RelayArg::Off{}});
    for (std::string_view w : {"use", "yes", "accept"})
        if (lower == w)
            return ok(Cmd::Relay{RelayArg::Use{}});
    std::vector<std::string> urls = parse_relay(rest);
    if (urls.size() > 3)
        return usage_err(row.name, "Give at most 3 relay addresses, separated by spaces.");
    // One bad word refuses the whole list, and the first bad one chooses the message. Nothing is
    // set from a partly valid list.
    for (const auto& url : urls) {
        if (relay::looks_like_relay(url))
            continue;
        if ((url.size() >= 5 && starts_with_ci(url, "pts1:")) || starts_with_ci(url, "pt1:"))
            return usage_err(row.name,
                             "That is a Plumtrove code, not a relay address. Directory codes go to "
                             "/server, invites to /join.");
        return usage_err(row.name, std::string("A relay address is a web address such as ") +
                                       std::string(kRelayExample) +
                                       " (it starts with https:// or http://).");
    }
    return ok(Cmd::Relay{RelayArg::Set{std::move(urls)}});
}

Parsed help(const CommandSpec&, std::string_view rest) {
    if (rest.empty())
        return ok(Cmd::Help{std::nullopt});
    std::string_view topic = rest;
    // Removes every leading slash, so "//Kick" gives "kick". A lone "/" leaves an empty topic, not
    // an absent one; help_lines answers both with the quick start.
    while (topic.starts_with('/'))
        topic.remove_prefix(1);
    return ok(Cmd::Help{ascii_lower(topic)});
}

Parsed theme(const CommandSpec&, std::string_view rest) {
    if (rest.empty())
        return ok(Cmd::Theme{std::nullopt});
    // The name is not checked against the known themes here, so an unknown one still parses as a
    // command.
    return ok(Cmd::Theme{ascii_lower(rest)});
}

Parsed set(const CommandSpec&, std::string_view rest) {
    if (rest.empty())
        return ok(Cmd::Set{std::nullopt, std::nullopt});
    const auto [key, value] = first_word(rest);
    // Only the key is lower-cased. The value is all the remaining text as typed: "Color Dark Blue"
    // gives the key "color" and the value "Dark Blue".
    return ok(Cmd::Set{ascii_lower(key), maybe(value)});
}

Parsed win(const CommandSpec& row, std::string_view rest) {
    auto n = parse_num(rest);
    // parse_num accepts 0, but windows count from 1. No upper bound is checked here, so the number
    // may name a window that does not exist.
    if (!n || *n == 0)
        return fail(row);
    return ok(Cmd::Win{*n});
}

Parsed limit(const CommandSpec& row, std::string_view rest) {
    auto arg = limits::parse_limit_args(rest);
    // The limit parser words its own errors; this adds the command name.
    if (!arg)
        return usage_err(row.name, arg.error());
    return ok(Cmd::Limit{std::move(*arg)});
}

}  // namespace grammar

// The trim here is what lets the grammars use rest.empty() as the test for no argument. A grammar
// called directly with untrimmed text would take blanks for an argument.
Parsed parse_args(const CommandSpec& row, std::string_view rest) {
    return row.grammar.read(row, pt_text::trim_white_space(rest));
}

// Looks up the canonical name only, so an alias ends in the error below. dcc() comes through here
// to borrow the grammars of other commands.
Parsed parse_args(std::string_view name, std::string_view rest) {
    if (const CommandSpec* row = find_spec(name))
        return parse_args(*row, rest);
    return usage_err(name, "Unknown command.");
}

}  // namespace plumtrove::command
