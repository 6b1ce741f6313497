#pragma once

// The argument grammars that rows of the command table name. Each reads the
// trimmed text after the command word and gives the row's parsed command,
// or a usage error with the row's name and message. The shapes that many
// commands share are templates over the parsed case; the rest are one
// function per command.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "utf8.hpp"

namespace plumtrove::command::grammar {

inline Parsed ok(Cmd c) {
    return Parsed::Command{std::move(c)};
}
inline Parsed fail(const CommandSpec& row) {
    return usage_err(row.name, row.grammar.message);
}
inline std::optional<std::string> maybe(std::string_view rest) {
    if (rest.empty())
        return std::nullopt;
    return std::string(rest);
}

// A path argument; a file:// URL of another computer gets its own sentence,
// since "which file?" would not tell the user what went wrong.
std::expected<std::string, std::string> path_arg(std::string_view rest,
                                                 std::string_view empty_message);

// No arguments: whatever follows is ignored.
template <class C>
Parsed none(const CommandSpec&, std::string_view) {
    return ok(C{});
}
// The whole text, which must be there.
template <class C>
Parsed text(const CommandSpec& row, std::string_view rest) {
    if (rest.empty())
        return fail(row);
    return ok(C{std::string(rest)});
}
// The whole text, if any.
template <class C>
Parsed opt_text(const CommandSpec&, std::string_view rest) {
    return ok(C{maybe(rest)});
}
// The first word, which must be there.
template <class C>
Parsed word(const CommandSpec& row, std::string_view rest) {
    if (rest.empty())
        return fail(row);
    return ok(C{std::string(first_word(rest).first)});
}
// The first word, if any.
template <class C>
Parsed opt_word(const CommandSpec&, std::string_view rest) {
    return ok(C{maybe(first_word(rest).first)});
}
// A nick as the first word, which must be there.
template <class C>
Parsed nick(const CommandSpec& row, std::string_view rest) {
    auto n = nick_arg(first_word(rest).first);
    if (!n)
        return fail(row);
    return ok(C{std::move(*n)});
}
// A nick as the first word, if any text is there.
template <class C>
Parsed opt_nick(const CommandSpec& row, std::string_view rest) {
    if (rest.empty())
        return ok(C{std::nullopt});
    auto n = nick_arg(first_word(rest).first);
    if (!n)
        return fail(row);
    return ok(C{std::move(n)});
}
// A number ("#3" or "3"), which must be there.
template <class C>
Parsed number(const CommandSpec& row, std::string_view rest) {
    if (auto n = parse_num(rest))
        return ok(C{*n});
    return fail(row);
}
// A number, if any text is there.
template <class C>
Parsed opt_number(const CommandSpec& row, std::string_view rest) {
    std::optional<std::uint64_t> n;
    if (!rest.empty()) {
        n = parse_num(rest);
        if (!n)
            return fail(row);
    }
    return ok(C{n});
}
// An offer number or id, if any text is there; the reader words the error.
template <class C>
Parsed opt_target(const CommandSpec& row, std::string_view rest) {
    std::optional<Target> target;
    if (!rest.empty()) {
        auto t = parse_target(rest);
        if (!t)
            return usage_err(row.name, t.error());
        target = std::move(*t);
    }
    return ok(C{std::move(target)});
}
// A path, which must be there.
template <class C>
Parsed path(const CommandSpec& row, std::string_view rest) {
    auto p = path_arg(rest, row.grammar.message);
    if (!p)
        return usage_err(row.name, p.error());
    return ok(C{std::move(*p)});
}
// A path, if any text is there.
template <class C>
Parsed opt_path(const CommandSpec& row, std::string_view rest) {
    if (rest.empty())
        return ok(C{std::nullopt});
    return path<C>(row, rest);
}
// The start of a room name: the first word without "#"s, 32 characters.
template <class C>
Parsed room_start(const CommandSpec&, std::string_view rest) {
    return ok(C{std::string(pt_text::take_code_points(strip_hashes(first_word(rest).first), 32))});
}

// The commands whose arguments have a shape of their own.
Parsed help(const CommandSpec& row, std::string_view rest);
Parsed create(const CommandSpec& row, std::string_view rest);
Parsed invite(const CommandSpec& row, std::string_view rest);
Parsed msg(const CommandSpec& row, std::string_view rest);
Parsed verify(const CommandSpec& row, std::string_view rest);
Parsed copy(const CommandSpec& row, std::string_view rest);
Parsed server(const CommandSpec& row, std::string_view rest);
Parsed publish(const CommandSpec& row, std::string_view rest);
Parsed forget(const CommandSpec& row, std::string_view rest);
Parsed unshare(const CommandSpec& row, std::string_view rest);
Parsed transfers(const CommandSpec& row, std::string_view rest);
Parsed dcc(const CommandSpec& row, std::string_view rest);
Parsed debug(const CommandSpec& row, std::string_view rest);
Parsed relay(const CommandSpec& row, std::string_view rest);
Parsed limit(const CommandSpec& row, std::string_view rest);
Parsed set(const CommandSpec& row, std::string_view rest);
Parsed theme(const CommandSpec& row, std::string_view rest);
Parsed win(const CommandSpec& row, std::string_view rest);

}  // namespace plumtrove::command::grammar
