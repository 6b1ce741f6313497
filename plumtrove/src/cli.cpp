/*
 * Turns the words of the command line into a Cli value, or into a sentence that tells the user
 * what is wrong. One pass sorts the words into options and positional words, so options may stand
 * before or after the command. Help and version then return early; otherwise the positional words
 * choose send, get or the chat screen, and last come the checks on options that do not go
 * together. Nothing is printed and no file is touched here: errors, the version line and the usage
 * text all go back to the caller.
 */
#include "cli.hpp"

#include <array>
#include <vector>

#include "msg.hpp"
#include "names.hpp"
#include "props.hpp"
#include "utf8.hpp"

namespace plumtrove::cli {
namespace {

// Names and words from the command line are shown cut and cleaned: a
// terminal must never see control sequences typed (or pasted) into argv.
constexpr std::size_t kShownChars = 1664;
constexpr std::size_t kShownClusters = 40;

// Both limits count bytes after white space is removed and include the prefix, so at least 4 bytes
// must follow "pt1:".
constexpr std::size_t kMinCodeBytes = 8;
constexpr std::size_t kMaxCodeBytes = 4096;

// Cuts twice: first to a bounded number of decoded characters, so a huge argument costs little and
// no multi-byte character is split, then to the clusters that are shown.
std::string shown(std::string_view text) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < kShownChars && pos < text.size(); ++n)
        pos += pt_text::decode_at(text, pos).len;
    return pt_proto::names::display_safe(text.substr(0, pos), kShownClusters);
}

// Independent of the locale; bytes outside A to Z, those of UTF-8 sequences included, pass
// unchanged.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Accepts the prefix in either case, so "PT1:" matches too. The size test keeps the loop inside
// the text.
bool has_code_prefix(std::string_view text) {
    constexpr std::string_view kPrefix = "pt1:";
    if (text.size() < kPrefix.size())
        return false;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        if (ascii_lower(text[i]) != kPrefix[i])
            return false;
    }
    return true;
}

// Removes white space anywhere in the word and writes the prefix in lower case: "PT1:ab Cd"
// becomes "pt1:abCd", provided the result is long enough. The case of the rest is kept.
std::expected<std::string, std::string> normalise_code(std::string_view word) {
    std::string joined;
    joined.reserve(word.size());
    for (std::size_t pos = 0; pos < word.size();) {
        // Decoding whole characters lets white space outside ASCII be found as well.
        const auto d = pt_text::decode_at(word, pos);
        if (!pt_text::is_white_space(d.cp))
            joined.append(word.substr(pos, d.len));
        pos += d.len;
    }
    if (joined.size() < kMinCodeBytes || joined.size() > kMaxCodeBytes || !has_code_prefix(joined))
        return std::unexpected(
            "That does not look like a code: it should start with pt1: and have no spaces.");
    // has_code_prefix has passed, so the first 4 bytes exist and are the prefix in some mix of
    // cases.
    return "pt1:" + joined.substr(4);
}

enum class Kind { Flag, Value };

struct OptionRow {
    std::string_view name;
    Kind kind;
};

// The table settles only which names exist and whether they take a value. What they do is in the
// two chains in parse_args, whose last else branches stand for --relay-only and --out, so a new
// row needs a branch of its own there.
constexpr std::array kOptions = {
    OptionRow{"-h", Kind::Flag},          OptionRow{"--help", Kind::Flag},
    OptionRow{"-V", Kind::Flag},          OptionRow{"--version", Kind::Flag},
    OptionRow{"--demo", Kind::Flag},      OptionRow{"--ascii", Kind::Flag},
    OptionRow{"--offline", Kind::Flag},   OptionRow{"--relay-only", Kind::Flag},
    OptionRow{"--data-dir", Kind::Value}, OptionRow{"--config-dir", Kind::Value},
    OptionRow{"--theme", Kind::Value},    OptionRow{"--out", Kind::Value},
};

// The views are read only during the call, so a temporary such as the result of shown may be
// passed directly.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts)
        out += p;
    return out;
}

constexpr std::string_view kGetOne =
    "get takes ONE code. If the code has spaces, paste it as one piece.";

}  // namespace

std::expected<Cli, std::string> parse_args(std::span<const std::string> args) {
    Cli cli;
    std::vector<std::string_view> positional;
    std::optional<std::string> out;
    bool options_done = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" is a positional word because "get -" needs it. After "--" everything is
        // positional, so "send -- -x" names a file called "-x".
        if (options_done || arg.empty() || arg == "-" || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> inline_value;
        // Splits at the first "=", so "--out=a=b" gives the value "a=b". Short options are not
        // split: "-h=1" is looked up whole and is unknown.
        if (const auto eq = arg.find('=');
            eq != std::string_view::npos && eq >= 2 && arg.substr(0, 2) == "--") {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        const OptionRow* row = nullptr;
        for (const auto& r : kOptions) {
            if (r.name == name)
                row = &r;
        }
        if (!row)
            return std::unexpected(cat({"Unknown option \"", shown(name), "\". Try --help."}));

        if (row->kind == Kind::Flag) {
            // Tests whether a value was given, not whether it has text, so "--demo=" is refused
            // too.
            if (inline_value)
                return std::unexpected(
                    cat({name, " does not take a value. Remove =... or check --help."}));
            if (name == "-h" || name == "--help")
                cli.help = true;
            else if (name == "-V" || name == "--version")
                cli.version = true;
            else if (name == "--demo")
                cli.demo = true;
            else if (name == "--ascii")
                cli.ascii = true;
            else if (name == "--offline")
                cli.offline = true;
            else
                cli.relay_only = true;
            continue;
        }

        std::optional<std::string_view> value = inline_value;
        // The next word is taken as it stands, even if it starts with a dash; moving i on keeps it
        // from being read again as an option.
        if (!value && i + 1 < args.size())
            value = args[++i];
        // Catches a missing word as well as an empty one, written as "--out=" or as an empty
        // argument.
        if (!value || value->empty())
            return std::unexpected(
                cat({name, " needs a value, for example ", name, " <value>. Try --help."}));
        if (name == "--data-dir") {
            cli.data_dir = std::filesystem::path(std::string(*value));
        } else if (name == "--config-dir") {
            cli.config_dir = std::filesystem::path(std::string(*value));
        } else if (name == "--theme") {
            // Only the case is evened out ("Nord" becomes "nord"); whether such a theme exists is
            // not checked here.
            std::string t(*value);
            for (char& c : t)
                c = ascii_lower(c);
            cli.theme = std::move(t);
        } else {
            // Kept aside because --out may come before get, when there is no Sub::Get to hold it
            // yet. If it is repeated, the last one counts.
            out = std::string(*value);
        }
    }

    // Comes before the commands are checked, so "send --help" works without a file. An unknown
    // option has already failed in the loop above, even next to --help.
    if (cli.help || cli.version)
        return cli;

    if (!positional.empty()) {
        const std::string_view first = positional[0];
        if (first == "send") {
            if (positional.size() < 2)
                return std::unexpected("send needs a file: plumtrove send <file>");
            if (positional.size() > 2)
                return std::unexpected(
                    "send takes ONE file. For several files or folders, open Plumtrove and "
                    "use /share.");
            cli.sub = Sub{Sub::Send{std::filesystem::path(std::string(positional[1]))}};
        } else if (first == "get") {
            if (positional.size() < 2)
                return std::unexpected(
                    "get needs the code the sender gave you: plumtrove get pt1:...");
            if (positional.size() > 2)
                return std::unexpected(std::string(kGetOne));
            // Passed on as it is, since normalise_code would refuse it for lacking the prefix.
            if (positional[1] == "-") {
                cli.sub = Sub{Sub::Get{"-", std::nullopt}};
            } else {
                auto code = normalise_code(positional[1]);
                if (!code)
                    return std::unexpected(code.error());
                cli.sub = Sub{Sub::Get{std::move(*code), std::nullopt}};
            }
        } else if (has_code_prefix(pt_text::trim_white_space_start(first))) {
            // A code without "get" in front means the same as get. More than one word here usually
            // means that the shell split a code at its spaces, hence the hint.
            if (positional.size() > 1)
                return std::unexpected(std::string(kGetOne));
            auto code = normalise_code(first);
            if (!code)
                return std::unexpected(code.error());
            cli.sub = Sub{Sub::Get{std::move(*code), std::nullopt}};
        } else {
            return std::unexpected(cat({"Unknown command \"", shown(first), "\". Try --help."}));
        }
    }

    // Null both when there is no command and when it is send; either way --out is refused.
    const auto* get = cli.sub ? std::get_if<Sub::Get>(&cli.sub->value) : nullptr;
    if (out && !get)
        return std::unexpected("--out only works with get: plumtrove get <code> --out <folder>");
    // The check above guarantees that a Sub::Get is held, so std::get cannot throw.
    if (out)
        std::get<Sub::Get>(cli.sub->value).out = std::filesystem::path(*out);
    if (cli.demo && cli.sub)
        return std::unexpected("--demo only works with the chat screen, not with send or get.");
    if (cli.offline && cli.relay_only)
        return std::unexpected(
            "--offline and --relay-only cannot be used together (--offline disables relays).");
    return cli;
}

std::string version_line() {
    return "plumtrove 0.1.0 (protocol " + std::to_string(pt_proto::msg::kProtocolVersion) + ")";
}

// The text has static storage, so the returned view stays valid. It is written by hand apart from
// kOptions, and a changed option has to be changed in both.
std::string_view usage() {
    static constexpr std::string_view kText =
        "Plumtrove - private, end-to-end encrypted file sharing and chat between friends.\n"
        "\n"
        "USAGE:\n"
        "    plumtrove [OPTIONS]                        Open the chat-style app\n"
        "    plumtrove send <file> [OPTIONS]            Send ONE file to ONE person: prints a "
        "code to give them\n"
        "    plumtrove get <pt1:code> [--out <dir>]     Receive a file with the code the sender "
        "gave you\n"
        "\n"
        "OPTIONS:\n"
        "    --demo               Try the interface with fake friends and files (no network)\n"
        "    --data-dir <path>    Where Plumtrove keeps its identity, state and logs (default: "
        "the data folder next to the program)\n"
        "    --config-dir <path>  Where settings and custom themes (themes/*.toml) live "
        "(default: data/config)\n"
        "    --theme <name>       Colour theme: mocha, latte, nord, tokyo-night, gruvbox, "
        "clarity\n"
        "    --ascii              Use plain ASCII symbols (for old terminals and fonts)\n"
        "    --out <dir>          (get) Folder to save the file in (default: the incoming folder "
        "next to the program)\n"
        "    --offline            Do not use the internet or relays; same network only\n"
        "    --relay-only         Hide direct IP addresses by routing all traffic through relays "
        "only\n"
        "    -h, --help           Show this help\n"
        "    -V, --version        Show the version\n"
        "\n"
        "send and get never open the chat screen. Pass `-` to `plumtrove get -` to read the code "
        "from stdin.\n"
        "send shows the receiver's name and full fingerprint and asks `Accept? [y/N]` (the "
        "default is No).\n"
        "Ctrl-C cancels. Exit code 0 means success.\n"
        "Inside the chat app, type /help. Colours follow NO_COLOR, COLORTERM and TERM.\n";
    return kText;
}

}  // namespace plumtrove::cli
