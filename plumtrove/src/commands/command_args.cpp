// The argument grammar of every command, chosen by canonical name so that an
// alias gets exactly its command's grammar and messages.

// g++ 12 reports an optional inside a variant case as maybe uninitialized
// when the variant is moved (a known false positive of -O2 inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <charconv>
#include <string>

#include "commands/command.hpp"
#include "commands/relay.hpp"
#include "props.hpp"
#include "text/ascii_case.hpp"
#include "utf8.hpp"

namespace plumtrove::command {

namespace {

constexpr std::string_view kRelayExample = "https://relay.example.org";

std::optional<std::string> opt_text(std::string_view rest) {
    if (rest.empty())
        return std::nullopt;
    return std::string(rest);
}

Parsed ok(Cmd c) {
    return Parsed::Command{std::move(c)};
}

// A decimal number with an optional leading "+", within [lo, hi].
std::optional<std::uint64_t> bounded(std::string_view word, std::uint64_t lo, std::uint64_t hi) {
    if (word.starts_with('+'))
        word.remove_prefix(1);
    if (word.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc{} || ptr != word.data() + word.size() || v < lo || v > hi)
        return std::nullopt;
    return v;
}

// A path argument; a file:// URL of another computer gets its own sentence,
// since "which file?" would not tell the user what went wrong.
std::expected<std::string, std::string> path_arg(std::string_view rest,
                                                 std::string_view empty_message) {
    std::string path = unescape_path(rest);
    if (!path.empty())
        return path;
    if (is_remote_file_url(rest))
        return std::unexpected(
            std::string("That file:// address names another computer. Give a path on this one."));
    return std::unexpected(std::string(empty_message));
}

// ----- Chat and rooms -------------------------------------------------------

Parsed people(std::string_view name, std::string_view rest) {
    struct Row {
        std::string_view name;
        std::string_view error;
        Cmd (*make)(std::string);
    };
    static const Row rows[] = {
        {"kick", "Who do you want to remove from this room?",
         [](std::string n) { return Cmd(Cmd::Kick{std::move(n)}); }},
        {"ban", "Who do you want to ban from this room?",
         [](std::string n) { return Cmd(Cmd::Ban{std::move(n)}); }},
        {"unban", "Who do you want to unban? Type /bans to see banned people.",
         [](std::string n) { return Cmd(Cmd::Unban{std::move(n)}); }},
        {"admin", "Who do you want to make an admin?",
         [](std::string n) { return Cmd(Cmd::Admin{std::move(n)}); }},
        {"unadmin", "Which admin do you want to remove? Type /admins to see them.",
         [](std::string n) { return Cmd(Cmd::Unadmin{std::move(n)}); }},
        {"transfer-owner",
         "Which admin should become the new room owner? Type /admins to see them.",
         [](std::string n) { return Cmd(Cmd::TransferOwner{std::move(n)}); }},
        {"unignore", "Who do you want to hear from again? /ignore alone lists them.",
         [](std::string n) { return Cmd(Cmd::Unignore{std::move(n)}); }},
    };
    for (const auto& row : rows) {
        if (row.name != name)
            continue;
        auto nick = nick_arg(first_word(rest).first);
        if (!nick)
            return usage_err(name, row.error);
        return ok(row.make(std::move(*nick)));
    }
    return usage_err(name, "Unknown command.");
}

Parsed msg(std::string_view name, std::string_view rest) {
    const auto [word, text] = first_word(rest);
    auto nick = nick_arg(word);
    if (!nick)
        return usage_err(name, name == "query"
                                   ? "Who do you want to talk to?"
                                   : "Who is it for? Give their name, then the message.");
    return ok(Cmd::Msg{std::move(*nick), std::string(text)});
}

bool is_confirm(std::string_view w) {
    const std::string l = ascii_lower(w);
    return l == "y" || l == "yes" || l == "confirm";
}

Parsed verify(std::string_view name, std::string_view rest) {
    if (rest.empty())
        return ok(Cmd::Verify{std::nullopt, false});
    const auto [word, after] = first_word(rest);
    if (after.empty() && is_confirm(word))
        return ok(Cmd::Verify{std::nullopt, true});
    if (after.empty())
        return ok(Cmd::Verify{std::string(word), false});
    if (is_confirm(after))
        return ok(Cmd::Verify{std::string(word), true});
    return usage_err(name, "Unexpected extra words.");
}

Parsed copy(std::string_view name, std::string_view rest) {
    const auto [word_typed, second] = first_word(rest);
    const std::string word = ascii_lower(word_typed);
    auto wrap = [](CopyArg a) { return ok(Cmd::Copy{std::move(a)}); };
    if (word.empty())
        return wrap(CopyArg::Mode{});
    if (word == "ticket" || word == "invite")
        return wrap(CopyArg::Ticket{});
    if (word == "fingerprint" || word == "fp")
        return wrap(CopyArg::Fingerprint{opt_text(first_word(second).first)});
    if (word == "path")
        return wrap(CopyArg::Path{});
    if (word == "line") {
        if (second.empty())
            return wrap(CopyArg::Line{1});
        if (auto n = bounded(first_word(second).first, 1, 500))
            return wrap(CopyArg::Line{*n});
        return usage_err(name, "Give a line number from 1 to 500 (1 is the newest).");
    }
    if (word == "search")
        return wrap(CopyArg::Search{});
    return usage_err(name, "Say what to copy: ticket, fingerprint, path, line or search.");
}

Parsed server(std::string_view name, std::string_view rest) {
    if (rest.empty())
        return ok(Cmd::Server{ServerArg::Show{}});
    const std::string lower = ascii_lower(rest);
    for (std::string_view off : {"off", "none", "clear", "forget", "remove"})
        if (lower == off)
            return ok(Cmd::Server{ServerArg::Off{}});
    // Codes pasted across line breaks or with spaces still work.
    std::string code;
    for (auto it = pt_text::code_points(rest).begin(); it != pt_text::code_points(rest).end(); ++it)
        if (!pt_text::is_white_space(*it))
            code.append(rest.substr(it.offset(), it.length()));
    if (pt_text::count_code_points(code) > 5 && starts_with_ci(code, "pts1:"))
        return ok(Cmd::Server{ServerArg::Set{std::move(code)}});
    if (starts_with_ci(code, "pt1:"))
        return usage_err(name,
                         "That is an invite (pt1:), not a server code. To use an invite, type "
                         "/join and paste it.");
    return usage_err(name,
                     "Server codes start with pts1: - ask whoever runs the server for theirs.");
}

Parsed publish(std::string_view name, std::string_view rest) {
    const auto [word, after] = first_word(rest);
    const std::string_view room = strip_hashes(word);
    if (room.empty())
        return usage_err(name, "Pick the name people will type to find this room.");
    const std::string flag = ascii_lower(after);
    bool listed = false;
    if (flag == "list" || flag == "listed" || flag == "public")
        listed = true;
    else if (!(flag.empty() || flag == "private" || flag == "unlisted"))
        return usage_err(name,
                         "Room names are one word (try book-club). To also show it in /list, add "
                         "the word listed.");
    return ok(Cmd::Publish{std::string(room), listed});
}

Parsed chat_rooms(std::string_view name, std::string_view rest) {
    if (name == "leave")
        return ok(Cmd::Leave{});
    if (name == "close")
        return ok(Cmd::Close{});
    if (name == "bans")
        return ok(Cmd::Bans{});
    if (name == "admins")
        return ok(Cmd::Admins{});
    if (name == "names")
        return ok(Cmd::Names{});
    if (name == "requests")
        return ok(Cmd::Requests{});
    if (name == "unpublish")
        return ok(Cmd::Unpublish{});
    if (name == "create") {
        const std::string_view room = pt_text::trim_white_space(strip_hashes(rest));
        if (room.empty())
            return usage_err(name, "Give the room a name.");
        return ok(Cmd::Create{std::string(room)});
    }
    if (name == "join") {
        if (rest.empty())
            return usage_err(
                name, "Paste the invite line your friend sent you, or type the room's name.");
        return ok(Cmd::Join{std::string(rest)});
    }
    if (name == "invite") {
        if (rest.empty())
            return ok(Cmd::Invite{std::nullopt});
        if (auto secs = parse_lifetime(rest))
            return ok(Cmd::Invite{secs});
        return usage_err(name, "That lifetime is not valid (use 1m to 7d, like 15m or 2h).");
    }
    if (name == "topic")
        return ok(Cmd::Topic{opt_text(rest)});
    if (name == "find")
        return ok(Cmd::Find{opt_text(rest)});
    if (name == "ignore") {
        if (rest.empty())
            return ok(Cmd::Ignore{std::nullopt});
        auto nick = nick_arg(first_word(rest).first);
        if (!nick)
            return usage_err(name, "Who do you want to ignore?");
        return ok(Cmd::Ignore{std::move(nick)});
    }
    if (name == "whois")
        return ok(Cmd::Whois{opt_text(first_word(rest).first)});
    if (name == "msg" || name == "query")
        return msg(name, rest);
    if (name == "verify")
        return verify(name, rest);
    if (name == "me") {
        if (rest.empty())
            return usage_err(name, "Say what you are doing.");
        return ok(Cmd::Me{std::string(rest)});
    }
    if (name == "say") {
        if (rest.empty())
            return usage_err(name, "There is nothing to say.");
        return ok(Cmd::Say{std::string(rest)});
    }
    if (name == "reply") {
        if (rest.empty())
            return usage_err(name, "What do you want to reply?");
        return ok(Cmd::Reply{std::string(rest)});
    }
    if (name == "copy")
        return copy(name, rest);
    if (name == "accept-join" || name == "deny-join") {
        std::optional<std::uint64_t> n;
        if (!rest.empty()) {
            n = parse_num(rest);
            if (!n)
                return usage_err(name, "Give the request number.");
        }
        return name == "accept-join" ? ok(Cmd::AcceptJoin{n}) : ok(Cmd::DenyJoin{n});
    }
    if (name == "server")
        return server(name, rest);
    if (name == "publish")
        return publish(name, rest);
    if (name == "forget") {
        const std::string_view room = strip_hashes(first_word(rest).first);
        if (room.empty())
            return usage_err(name, "Say which room name to forget, for example /forget book-club.");
        return ok(Cmd::Forget{std::string(pt_text::take_code_points(room, 64))});
    }
    if (name == "list" || name == "rooms") {
        std::string start(pt_text::take_code_points(strip_hashes(first_word(rest).first), 32));
        return name == "list" ? ok(Cmd::List{std::move(start)}) : ok(Cmd::Rooms{std::move(start)});
    }
    return people(name, rest);
}

// ----- Files, transfers, settings and tools --------------------------------

Parsed send(std::string_view rest) {
    auto path = path_arg(rest, "Which file or folder?");
    if (!path)
        return usage_err("send", path.error());
    return ok(Cmd::Send{std::move(*path)});
}

Parsed get_or_reject(std::string_view name, std::string_view rest) {
    std::optional<Target> target;
    if (!rest.empty()) {
        auto t = parse_target(rest);
        if (!t)
            return usage_err(name, t.error());
        target = std::move(*t);
    }
    return name == "get" ? ok(Cmd::Get{std::move(target)}) : ok(Cmd::Reject{std::move(target)});
}

Parsed cancel(std::string_view rest) {
    if (auto n = parse_num(rest))
        return ok(Cmd::Cancel{*n});
    return usage_err("cancel", "Give the transfer number.");
}

Parsed dcc(std::string_view name, std::string_view rest) {
    const auto [word_typed, second] = first_word(rest);
    const std::string word = ascii_lower(word_typed);
    if (word == "send")
        return send(second);
    if (word == "get" || word == "accept")
        return get_or_reject("get", second);
    if (word == "list")
        return ok(Cmd::Transfers{});
    if (word == "close" || word == "cancel")
        return cancel(second);
    return usage_err(name, "Unknown /dcc subcommand.");
}

Parsed debug_cmd(std::string_view name, std::string_view rest) {
    const auto [word_typed, second] = first_word(rest);
    const std::string word = ascii_lower(word_typed);
    auto wrap = [](DebugCmd d) { return ok(Cmd::Debug{std::move(d)}); };
    if (word.empty())
        return wrap(DebugCmd::Show{});
    if (word == "tail") {
        if (second.empty())
            return wrap(DebugCmd::Tail{50});
        if (auto n = bounded(first_word(second).first, 1, 200))
            return wrap(DebugCmd::Tail{*n});
        return usage_err(name, "Give a number of lines from 1 to 200.");
    }
    if (word == "level") {
        const std::string level = ascii_lower(first_word(second).first);
        for (std::string_view l : {"error", "warn", "info", "debug", "trace"})
            if (level == l)
                return wrap(DebugCmd::Level{level});
        return usage_err(name, "The level must be one of error, warn, info, debug, trace.");
    }
    if (word == "report") {
        if (second.empty())
            return wrap(DebugCmd::Report{std::nullopt});
        auto path =
            path_arg(second, "Give a file path for the report (or omit it for the default).");
        if (!path)
            return usage_err(name, path.error());
        return wrap(DebugCmd::Report{std::move(*path)});
    }
    return usage_err(name, "Unknown /debug option.");
}

Parsed relay_cmd(std::string_view name, std::string_view rest) {
    if (rest.empty())
        return ok(Cmd::Relay{RelayArg::Show{}});
    const std::string lower = ascii_lower(rest);
    for (std::string_view w : {"off", "none", "reset", "default", "defaults"})
        if (lower == w)
            return ok(Cmd::Relay{RelayArg::Off{}});
    for (std::string_view w : {"use", "yes", "accept"})
        if (lower == w)
            return ok(Cmd::Relay{RelayArg::Use{}});
    std::vector<std::string> urls = parse_relay(rest);
    if (urls.size() > 3)
        return usage_err(name, "Give at most 3 relay addresses, separated by spaces.");
    for (const auto& url : urls) {
        if (relay::looks_like_relay(url))
            continue;
        if ((url.size() >= 5 && starts_with_ci(url, "pts1:")) || starts_with_ci(url, "pt1:"))
            return usage_err(name,
                             "That is a Plumtrove code, not a relay address. Directory codes go to "
                             "/server, invites to /join.");
        return usage_err(name, std::string("A relay address is a web address such as ") +
                                   std::string(kRelayExample) +
                                   " (it starts with https:// or http://).");
    }
    return ok(Cmd::Relay{RelayArg::Set{std::move(urls)}});
}

Parsed files_tools(std::string_view name, std::string_view rest) {
    if (name == "files")
        return ok(Cmd::Files{});
    if (name == "cart")
        return ok(Cmd::Cart{});
    if (name == "download")
        return ok(Cmd::Download{});
    if (name == "queue")
        return ok(Cmd::Queue{});
    if (name == "history")
        return ok(Cmd::History{});
    if (name == "packs")
        return ok(Cmd::Packs{});
    if (name == "open")
        return ok(Cmd::Open{});
    if (name == "clear")
        return ok(Cmd::Clear{});
    if (name == "status")
        return ok(Cmd::Status{});
    if (name == "netcheck")
        return ok(Cmd::NetCheck{});
    if (name == "tips")
        return ok(Cmd::Tips{});
    if (name == "quit")
        return ok(Cmd::Quit{});
    if (name == "send") {
        if (rest.empty())
            return usage_err(name, "Which file or folder?");
        return send(rest);
    }
    if (name == "share") {
        if (rest.empty())
            return ok(Cmd::Share{std::nullopt});
        auto path = path_arg(rest, "Which file or folder? (Or type /share alone to browse.)");
        if (!path)
            return usage_err(name, path.error());
        return ok(Cmd::Share{std::move(*path)});
    }
    if (name == "unshare") {
        std::string share = rest.empty() ? std::string() : unescape_path(rest);
        return ok(Cmd::Unshare{opt_text(share)});
    }
    if (name == "browse") {
        if (rest.empty())
            return usage_err(name, "Whose files? Give a name.");
        return ok(Cmd::Browse{std::string(first_word(rest).first)});
    }
    if (name == "search")
        return ok(Cmd::Search{opt_text(rest)});
    if (name == "get" || name == "reject")
        return get_or_reject(name, rest);
    if (name == "transfers") {
        const std::string lower = ascii_lower(rest);
        if (lower == "log" || lower == "history")
            return ok(Cmd::History{});
        return ok(Cmd::Transfers{});
    }
    if (name == "pause" || name == "resume" || name == "retry") {
        std::optional<std::uint64_t> n;
        if (!rest.empty()) {
            n = parse_num(rest);
            if (!n) {
                if (name == "pause")
                    return usage_err(name,
                                     "Give a transfer/queue number, or omit it to pause all.");
                if (name == "resume")
                    return usage_err(name,
                                     "Give a transfer/queue number, or omit it to resume all.");
                return usage_err(name,
                                 "Give a transfer/queue number, or omit it to retry all failed.");
            }
        }
        if (name == "pause")
            return ok(Cmd::Pause{n});
        if (name == "resume")
            return ok(Cmd::Resume{n});
        return ok(Cmd::Retry{n});
    }
    if (name == "cancel")
        return cancel(rest);
    if (name == "dcc")
        return dcc(name, rest);
    if (name == "help") {
        if (rest.empty())
            return ok(Cmd::Help{std::nullopt});
        std::string_view topic = rest;
        while (topic.starts_with('/'))
            topic.remove_prefix(1);
        return ok(Cmd::Help{ascii_lower(topic)});
    }
    if (name == "nick") {
        if (rest.empty())
            return usage_err(name, "Pick a name.");
        return ok(Cmd::Nick{std::string(rest)});
    }
    if (name == "theme") {
        if (rest.empty())
            return ok(Cmd::Theme{std::nullopt});
        return ok(Cmd::Theme{ascii_lower(rest)});
    }
    if (name == "set") {
        if (rest.empty())
            return ok(Cmd::Set{std::nullopt, std::nullopt});
        const auto [key, value] = first_word(rest);
        return ok(Cmd::Set{ascii_lower(key), opt_text(value)});
    }
    if (name == "win") {
        auto n = parse_num(rest);
        if (!n || *n == 0)
            return usage_err(name, "Give a window number, starting at 1.");
        return ok(Cmd::Win{*n});
    }
    if (name == "limit") {
        auto arg = limits::parse_limit_args(rest);
        if (!arg)
            return usage_err(name, arg.error());
        return ok(Cmd::Limit{std::move(*arg)});
    }
    if (name == "debug")
        return debug_cmd(name, rest);
    if (name == "relay")
        return relay_cmd(name, rest);
    return chat_rooms(name, rest);
}

}  // namespace

Parsed parse_args(std::string_view name, std::string_view rest) {
    rest = pt_text::trim_white_space(rest);
    return files_tools(name, rest);
}

}  // namespace plumtrove::command
