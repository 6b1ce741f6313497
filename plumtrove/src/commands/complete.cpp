#include "commands/complete.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "commands/command.hpp"
#include "home.hpp"
#include "props.hpp"
#include "search.hpp"
#include "text/ascii_case.hpp"
#include "text/emoji.hpp"
#include "text/safe.hpp"
#include "transform.hpp"
#include "utf8.hpp"

namespace plumtrove::complete {

namespace {

namespace fs = std::filesystem;

using Words = std::vector<std::string_view>;

// Path separators as this system reads them. Windows takes both; elsewhere
// a backslash is an ordinary file-name character, so completing "games\"
// would name a file that does not exist.
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
constexpr char kNativeSeparator = '\\';
#else
constexpr std::string_view kSeparators = "/";
constexpr char kNativeSeparator = '/';
#endif

constexpr std::size_t kMaxListed = 5000;
constexpr std::size_t kMaxCandidates = 200;

// Byte offset of the first White_Space character at or after `from`.
std::size_t find_space(std::string_view text, std::size_t from = 0) {
    while (from < text.size()) {
        const auto d = pt_text::decode_at(text, from);
        if (pt_text::is_white_space(d.cp))
            return from;
        from += d.len;
    }
    return std::string_view::npos;
}

// Byte offset just past the last White_Space character, or 0.
std::size_t after_last_space(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const auto d = pt_text::decode_before(text, end);
        if (pt_text::is_white_space(d.cp))
            return end;
        end -= d.len;
    }
    return 0;
}

std::size_t skip_space(std::string_view text, std::size_t from) {
    while (from < text.size()) {
        const auto d = pt_text::decode_at(text, from);
        if (!pt_text::is_white_space(d.cp))
            break;
        from += d.len;
    }
    return from;
}

bool has_space(std::string_view text) {
    return find_space(text) != std::string_view::npos;
}

std::optional<Completion> done(std::vector<std::string> candidates, std::size_t start) {
    if (candidates.empty())
        return std::nullopt;
    return Completion{std::move(candidates), start};
}

std::vector<std::string> with_suffix(const Words& items, std::string_view prefix,
                                     std::string_view suffix) {
    return pick(items, prefix, suffix);
}

// A keyword list for the second word after one of the given first words.
struct SecondWord {
    Words after;
    Words items;
};

const Words kOnOff{"on", "off"};

// The completion of the arguments of one command. `args` runs from
// `args_start` to the cursor.
std::optional<Completion> complete_args(std::string_view name, std::string_view args,
                                        std::size_t args_start, const CompletionContext& ctx,
                                        const PathLister& lister) {
    const bool one_word = !has_space(args);
    auto one = [&](const auto& items) -> std::optional<Completion> {
        if (!one_word)
            return std::nullopt;
        return done(pick(items, args, ""), args_start);
    };
    // The first word in lower case and the rest as the prefix; a rest with
    // white space completes nothing unless `spaces` allows it.
    auto second = [&](auto&& make, bool spaces = false) -> std::optional<Completion> {
        const auto split = split_first_arg(args, args_start);
        if (!split || (!spaces && has_space(split->rest)))
            return std::nullopt;
        return done(make(ascii_lower(split->first), split->rest), split->rest_start);
    };
    auto in = [](const std::string& w, std::initializer_list<std::string_view> list) {
        return std::ranges::find(list, w) != list.end();
    };

    if (name == "me" || name == "say" || name == "reply") {
        if (!ctx.emoji || args.empty())
            return std::nullopt;
        const std::size_t at = after_last_space(args);
        const std::string_view word = args.substr(at);
        if (!word.starts_with(':'))
            return std::nullopt;
        return done(emoji::complete_shortcode(word), args_start + at);
    }
    static constexpr std::array kPeopleCommands{"msg",    "query",    "ban",    "kick",
                                                "unban",  "whois",    "admin",  "unadmin",
                                                "ignore", "unignore", "browse", "transfer-owner"};
    if (std::ranges::find(kPeopleCommands, name) != kPeopleCommands.end())
        return one(ctx.people);
    if (name == "get" || name == "reject")
        return one(ctx.packs);
    if (name == "pause" || name == "resume" || name == "retry" || name == "cancel")
        return one(ctx.transfers);
    if (name == "theme")
        return one(ctx.themes);
    if (name == "join" || name == "list" || name == "rooms")
        return one(ctx.rooms);
    if (name == "accept-join" || name == "deny-join")
        return one(ctx.requests);
    if (name == "unshare")
        return done(pick(ctx.shares, args, ""), args_start);
    if (name == "send" || name == "share")
        return done(lister(args), args_start);
    if (name == "server")
        return one(Words{"off"});
    if (name == "relay")
        return one(Words{"off", "use", "default"});
    if (name == "help") {
        if (!one_word)
            return std::nullopt;
        Words words(command::all_words().begin(), command::all_words().end());
        words.push_back("all");
        return done(pick(words, args, ""), args_start);
    }
    if (name == "verify") {
        if (one_word)
            return one(ctx.people);
        return second(
            [](const std::string&, std::string_view rest) { return pick(Words{"yes"}, rest, ""); });
    }
    if (name == "publish")
        return second([](const std::string&, std::string_view rest) {
            return pick(Words{"listed"}, rest, "");
        });
    if (name == "copy") {
        if (one_word)
            return one(Words{"ticket", "fingerprint", "path", "line", "search"});
        return second([&](const std::string& first, std::string_view rest) {
            return in(first, {"fp", "fingerprint"}) ? pick(ctx.people, rest, "")
                                                    : std::vector<std::string>{};
        });
    }
    if (name == "dcc") {
        if (one_word)
            return done(with_suffix(Words{"send", "get", "list", "close"}, args, " "), args_start);
        const auto split = split_first_arg(args, args_start);
        if (split && ascii_lower(split->first) == "send")
            return done(lister(split->rest), split->rest_start);
        return second([&](const std::string& first, std::string_view rest) {
            if (in(first, {"get", "accept"}))
                return pick(ctx.packs, rest, "");
            if (in(first, {"close", "cancel"}))
                return pick(ctx.transfers, rest, "");
            return std::vector<std::string>{};
        });
    }
    if (name == "debug") {
        if (one_word)
            return done(with_suffix(Words{"level", "tail", "report"}, args, " "), args_start);
        const auto split = split_first_arg(args, args_start);
        if (split && ascii_lower(split->first) == "report")
            return done(lister(split->rest), split->rest_start);
        return second([](const std::string& first, std::string_view rest) {
            if (first == "level")
                return pick(Words{"error", "warn", "info", "debug", "trace"}, rest, "");
            return std::vector<std::string>{};
        });
    }
    if (name == "limit") {
        if (one_word)
            return done(
                with_suffix(Words{"up", "down", "both", "unlimited", "light", "medium", "turtle"},
                            args, " "),
                args_start);
        return second([](const std::string& first, std::string_view rest) {
            if (first == "up" || first == "down" || first == "both")
                return pick(Words{"off", "500KB", "2MB", "10MB"}, rest, "");
            return std::vector<std::string>{};
        });
    }
    if (name == "set") {
        if (one_word)
            return done(with_suffix(Words{"theme", "download.dir", "ascii", "mouse", "bell",
                                          "title", "emoji", "relay-only", "limits",
                                          "copy-timestamps", "autocopy-invite"},
                                    args, " "),
                        args_start);
        const auto split = split_first_arg(args, args_start);
        if (split && ascii_lower(split->first) == "download.dir")
            return done(dir_only(lister, split->rest), split->rest_start);
        return second([&](const std::string& first, std::string_view rest) {
            if (first == "bell")
                return pick(Words{"on", "mentions", "off"}, rest, "");
            if (first == "theme")
                return pick(ctx.themes, rest, "");
            if (in(first, {"ascii", "mouse", "title", "emoji", "relay-only", "copy-timestamps",
                           "autocopy-invite"}))
                return pick(kOnOff, rest, "");
            if (first == "limits")
                return pick(Words{"unlimited", "light", "medium", "turtle", "up", "down", "both"},
                            rest, "");
            return std::vector<std::string>{};
        });
    }
    return std::nullopt;
}

}  // namespace

bool starts_ci(std::string_view candidate, std::string_view prefix) {
    const std::string folded_prefix = pt_proto::search::fold(prefix);
    if (!folded_prefix.empty())
        return pt_proto::search::fold(candidate).starts_with(folded_prefix);
    return pt_text::to_lower(candidate).starts_with(pt_text::to_lower(prefix));
}

std::optional<FirstArg> split_first_arg(std::string_view text, std::size_t offset) {
    const std::size_t space = find_space(text);
    if (text.empty() || space == std::string_view::npos)
        return std::nullopt;
    const std::size_t rest_at = skip_space(text, space);
    return FirstArg{text.substr(0, space), text.substr(rest_at), offset + rest_at};
}

std::vector<std::string> dir_only(const PathLister& lister, std::string_view typed) {
    std::vector<std::string> out;
    for (auto& c : lister(typed))
        if (!c.empty() && kSeparators.find(c.back()) != std::string_view::npos)
            out.push_back(std::move(c));
    return out;
}

std::optional<Completion> complete(std::string_view line, std::size_t cursor,
                                   const CompletionContext& ctx, const PathLister& lister) {
    if (cursor > line.size())
        return std::nullopt;
    if (cursor < line.size() && (static_cast<unsigned char>(line[cursor]) & 0xC0) == 0x80)
        return std::nullopt;
    const std::string_view head = line.substr(0, cursor);
    const std::size_t lead = skip_space(head, 0);

    if (head.substr(lead).starts_with('/')) {
        const std::size_t word_at = lead + 1;
        const std::size_t space = find_space(head, word_at);
        if (space == std::string_view::npos) {
            const std::string_view typed = head.substr(word_at);
            std::vector<std::string> out;
            for (auto w : command::all_words())
                if (starts_ci(w, typed))
                    out.push_back("/" + std::string(w) + " ");
            return done(std::move(out), lead);
        }
        const command::CommandSpec* row = command::resolve(head.substr(word_at, space - word_at));
        if (row == nullptr)
            return std::nullopt;
        const std::size_t args_start = skip_space(head, space);
        return complete_args(row->name, head.substr(args_start), args_start, ctx, lister);
    }

    if (cursor == 0)
        return std::nullopt;
    const std::size_t start = after_last_space(head);
    const std::string_view word = head.substr(start);
    if (word.empty())
        return std::nullopt;
    if (ctx.emoji && word.starts_with(':'))
        return done(emoji::complete_shortcode(word), start);
    const bool line_start = pt_text::is_blank(head.substr(0, start));
    return done(pick(ctx.people, word, line_start ? ": " : " "), start);
}

std::vector<std::string> fs_list(std::string_view typed) {
    while (!typed.empty() && (typed.front() == '"' || typed.front() == '\''))
        typed.remove_prefix(1);
    if (typed == "~")
        return {std::string("~") + kNativeSeparator};

    const std::size_t last_sep = typed.find_last_of(kSeparators);
    std::string_view folder_part;
    std::string_view partial = typed;
    char sep = kNativeSeparator;
    fs::path folder = ".";
    if (last_sep != std::string_view::npos) {
        folder_part = typed.substr(0, last_sep + 1);
        partial = typed.substr(last_sep + 1);
        sep = folder_part.find('\\') != std::string_view::npos ? '\\' : '/';
        if (folder_part.size() >= 2 && folder_part[0] == '~' &&
            kSeparators.find(folder_part[1]) != std::string_view::npos) {
            const auto home = pt_base::home_folder();
            if (!home)
                return {};
            std::string_view under = folder_part.substr(1);
            while (!under.empty() && kSeparators.find(under.front()) != std::string_view::npos)
                under.remove_prefix(1);
            folder = *home / std::string(under);
        } else {
            folder = fs::path(std::string(folder_part));
        }
    }

    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return {};
    std::vector<std::string> out;
    std::size_t examined = 0;
    for (; it != fs::directory_iterator() && examined < kMaxListed; it.increment(ec)) {
        ++examined;
        if (ec)
            break;
        const std::string name = pt_text::utf8_lossy(it->path().filename().native());
        // Hidden names only when asked for, and then only them: folding
        // turns the dot into a separator, so ".g" alone would also match
        // "game.txt".
        if (name.starts_with('.') != partial.starts_with('.'))
            continue;
        if (!starts_ci(name, partial) || safe::safe(name, 255) != name)
            continue;
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        const bool is_dir = !sec && fs::is_directory(st);
        std::string c(folder_part);
        c += name;
        if (is_dir)
            c += sep;
        out.push_back(std::move(c));
    }
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(out.size());
    for (auto& c : out)
        keyed.emplace_back(pt_text::to_lower(c), std::move(c));
    std::ranges::stable_sort(keyed, {}, &std::pair<std::string, std::string>::first);
    out.clear();
    for (auto& [key, c] : keyed) {
        if (out.size() == kMaxCandidates)
            break;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace plumtrove::complete
