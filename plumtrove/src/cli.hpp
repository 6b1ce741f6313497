#pragma once

// The client's command line: options, the one-shot sub-commands, the
// version line and the usage text. Parsing reads nothing but the argument
// list (no files, no environment, no terminal).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace plumtrove::cli {

// The one-shot sub-commands.
namespace sub {
// plumtrove send <file>: the path exactly as typed.
struct Send {
    std::filesystem::path file = {};
    bool operator==(const Send&) const = default;
};
// plumtrove get <code> [--out <dir>]: `code` is "pt1:" followed by the rest
// of the code without any white space, or exactly "-" (read the code from
// standard input). The code is not decoded here.
struct Get {
    std::string code = {};
    std::optional<std::filesystem::path> out = {};
    bool operator==(const Get&) const = default;
};
}  // namespace sub

struct Sub {
    using Send = sub::Send;
    using Get = sub::Get;
    std::variant<Send, Get> value;

    template <typename K>
    const K* as() const {
        return std::get_if<K>(&value);
    }
    bool operator==(const Sub&) const = default;
};

struct Cli {
    std::optional<std::filesystem::path> data_dir = {};    // as typed
    std::optional<std::filesystem::path> config_dir = {};  // as typed
    std::optional<std::string> theme = {};                 // ASCII letters lower-cased
    std::optional<Sub> sub = {};
    bool demo = false;
    bool ascii = false;
    bool help = false;
    bool version = false;
    bool offline = false;
    bool relay_only = false;

    bool operator==(const Cli&) const = default;
};

// The arguments after the program name. The error is one sentence without
// a prefix; the caller prints "plumtrove: {}" and exits with status 2.
// With help or version set, the positional words are ignored and no other
// check runs.
std::expected<Cli, std::string> parse_args(std::span<const std::string> args);

// "plumtrove 0.1.0 (protocol 1)".
std::string version_line();

// The text -h/--help prints, every line ending in a line break.
std::string_view usage();

}  // namespace plumtrove::cli
