/*
 * Works out what Tab-style completion can offer for the text left of a cursor. Text that opens
 * with a slash is completed as a command word, or, once a space follows that word, as arguments by
 * the rules in that command's row; other text has just its last word completed, as a :shortcode or
 * a person. A result pairs the candidates with the byte offset in the line where the text they
 * complete begins, so helpers that see a slice must add the slice's own offset back. Paths come
 * from a PathLister passed in by the caller, and fs_list has that shape and reads the real file
 * system. Nothing is kept between calls.
 */
#include "commands/complete.hpp"

#include <algorithm>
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

// Counts every directory entry looked at, hidden and non-matching ones too, so it bounds the time
// spent in a huge folder. kMaxCandidates bounds only what is returned.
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
    // Walks back a whole character at a time, so the offset never lands inside a multi-byte one.
    // Text that ends in a space gives text.size(), which callers see as an empty last word.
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

// Turns an empty list into nullopt, so a Completion built here has at least one candidate.
std::optional<Completion> done(std::vector<std::string> candidates, std::size_t start) {
    if (candidates.empty())
        return std::nullopt;
    return Completion{std::move(candidates), start};
}

// Sources that complete the whole text, spaces included: names and paths
// may hold spaces.
bool whole_text(command::Source s) {
    using command::Source;
    return s == Source::Paths || s == Source::Folders || s == Source::Shares;
}

// The candidates one source gives for the typed text.
std::vector<std::string> candidates(const command::ArgSource& source, std::string_view typed,
                                    std::string_view suffix, const CompletionContext& ctx,
                                    const PathLister& lister) {
    using command::Source;
    switch (source.kind) {
        case Source::Nothing:
            return {};
        case Source::Words:
            return pick(source.words, typed, suffix);
        case Source::HelpTopics: {
            Words words(command::all_words().begin(), command::all_words().end());
            // "all" is added to the command words here, so it is offered as a help topic but not
            // as a command.
            words.push_back("all");
            return pick(words, typed, suffix);
        }
        case Source::People:
            return pick(ctx.people, typed, suffix);
        case Source::Packs:
            return pick(ctx.packs, typed, suffix);
        case Source::Transfers:
            return pick(ctx.transfers, typed, suffix);
        case Source::Requests:
            return pick(ctx.requests, typed, suffix);
        case Source::Themes:
            return pick(ctx.themes, typed, suffix);
        case Source::Rooms:
            return pick(ctx.rooms, typed, suffix);
        case Source::Shares:
            return pick(ctx.shares, typed, suffix);
        case Source::Paths:
            return lister(typed);
        case Source::Folders:
            return dir_only(lister, typed);
        case Source::Emoji:
            return emoji::complete_shortcode(typed);
    }
    return {};
}

// The completion of the arguments of one command, as its row describes
// them. `args` runs from `args_start` to the cursor.
std::optional<Completion> complete_args(const command::CommandSpec& row, std::string_view args,
                                        std::size_t args_start, const CompletionContext& ctx,
                                        const PathLister& lister) {
    const command::ArgCompletion& spec = row.completion;
    if (spec.first.kind == command::Source::Emoji) {
        // Free text: only a :shortcode as its last word.
        if (!ctx.emoji || args.empty())
            return std::nullopt;
        const std::size_t at = after_last_space(args);
        const std::string_view word = args.substr(at);
        if (!word.starts_with(':'))
            return std::nullopt;
        // `at` counts from the start of the arguments, so args_start is added to get a line
        // offset. For "/x hi :sm", args_start is 3 and `at` is 3, so the result starts at 6, on
        // the colon.
        return done(emoji::complete_shortcode(word), args_start + at);
    }
    // With no space typed yet the cursor is still in the first argument. A whole-text source stays
    // here even with spaces, so a row whose first source is one never reaches its `next` entries.
    if (whole_text(spec.first.kind) || !has_space(args))
        return done(candidates(spec.first, args, spec.first_suffix, ctx, lister), args_start);

    const auto split = split_first_arg(args, args_start);
    if (!split)
        return std::nullopt;
    // Only the typed word is lowered, so the words in `after` must be lower case to match.
    const std::string first = ascii_lower(split->first);
    for (const command::NextArg& next : spec.next) {
        // An empty `after` accepts any first word. The first entry that fits decides the result,
        // even when it yields nothing, so the order of entries in the row matters.
        if (!next.after.empty() && std::ranges::find(next.after, first) == next.after.end())
            continue;
        // A space in the rest means a further argument has begun, and this source completes only
        // one word.
        if (!whole_text(next.source.kind) && has_space(split->rest))
            return std::nullopt;
        return done(candidates(next.source, split->rest, "", ctx, lister), split->rest_start);
    }
    return std::nullopt;
}

}  // namespace

bool starts_ci(std::string_view candidate, std::string_view prefix) {
    const std::string folded_prefix = pt_proto::search::fold(prefix);
    // Folding can leave nothing of a prefix such as ".", and an empty prefix would match every
    // candidate. The plain lower-case comparison then decides instead. A prefix that was empty to
    // begin with still matches everything.
    if (!folded_prefix.empty())
        return pt_proto::search::fold(candidate).starts_with(folded_prefix);
    return pt_text::to_lower(candidate).starts_with(pt_text::to_lower(prefix));
}

// Splits at the first space and skips the whole run after it. "bob  fi" with offset 5 gives "bob",
// "fi" and 10. "bob " gives an empty rest, which lets the second argument be completed before any
// of it is typed.
std::optional<FirstArg> split_first_arg(std::string_view text, std::size_t offset) {
    const std::size_t space = find_space(text);
    if (text.empty() || space == std::string_view::npos)
        return std::nullopt;
    const std::size_t rest_at = skip_space(text, space);
    return FirstArg{text.substr(0, space), text.substr(rest_at), offset + rest_at};
}

std::vector<std::string> dir_only(const PathLister& lister, std::string_view typed) {
    std::vector<std::string> out;
    // Relies on the lister ending folder names with a separator, as fs_list does. The empty check
    // must come first because back() on an empty string is undefined.
    for (auto& c : lister(typed))
        if (!c.empty() && kSeparators.find(c.back()) != std::string_view::npos)
            out.push_back(std::move(c));
    return out;
}

std::optional<Completion> complete(std::string_view line, std::size_t cursor,
                                   const CompletionContext& ctx, const PathLister& lister) {
    if (cursor > line.size())
        return std::nullopt;
    // Bytes 0x80 to 0xBF continue a UTF-8 character, so a cursor on one would cut that character
    // in half.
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
            // The slash is part of each candidate because the start offset, `lead`, points at the
            // slash.
            return done(std::move(out), lead);
        }
        const command::CommandSpec* row = command::resolve(head.substr(word_at, space - word_at));
        if (row == nullptr)
            return std::nullopt;
        const std::size_t args_start = skip_space(head, space);
        return complete_args(*row, head.substr(args_start), args_start, ctx, lister);
    }

    if (cursor == 0)
        return std::nullopt;
    const std::size_t start = after_last_space(head);
    const std::string_view word = head.substr(start);
    if (word.empty())
        return std::nullopt;
    if (ctx.emoji && word.starts_with(':'))
        return done(emoji::complete_shortcode(word), start);
    // A name that opens the line gets ": " as its suffix, and one further along gets a plain
    // space.
    const bool line_start = pt_text::is_blank(head.substr(0, start));
    return done(pick(ctx.people, word, line_start ? ": " : " "), start);
}

std::vector<std::string> fs_list(std::string_view typed) {
    // An opening quote is dropped before the split, so the candidates come back without it.
    while (!typed.empty() && (typed.front() == '"' || typed.front() == '\''))
        typed.remove_prefix(1);
    // A lone "~" becomes the home folder prefix, and the next completion can then list what is
    // inside.
    if (typed == "~")
        return {std::string("~") + kNativeSeparator};

    const std::size_t last_sep = typed.find_last_of(kSeparators);
    std::string_view folder_part;
    std::string_view partial = typed;
    char sep = kNativeSeparator;
    fs::path folder = ".";
    if (last_sep != std::string_view::npos) {
        // "docs/re" splits into the folder "docs/" and the partial name "re". With no separator,
        // the whole text is a partial name in the current folder.
        folder_part = typed.substr(0, last_sep + 1);
        partial = typed.substr(last_sep + 1);
        sep = folder_part.find('\\') != std::string_view::npos ? '\\' : '/';
        if (folder_part.size() >= 2 && folder_part[0] == '~' &&
            kSeparators.find(folder_part[1]) != std::string_view::npos) {
            const auto home = pt_base::home_folder();
            if (!home)
                return {};
            // All leading separators must go: joining a path that starts with one would discard
            // the home folder and begin at the root.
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
        // A name that safe::safe would alter is left out rather than offered altered, since the
        // altered text would not name the file on disk.
        if (!starts_ci(name, partial) || safe::safe(name, safe::kComponentClusters) != name)
            continue;
        std::error_code sec;
        // symlink_status does not follow links, so a link to a folder gets no separator and
        // dir_only drops it. If the status can't be read, the entry is still listed, as a plain
        // name.
        const auto st = it->symlink_status(sec);
        const bool is_dir = !sec && fs::is_directory(st);
        // Uses the folder as typed, not as resolved, so "~/" stays "~/" in the candidate.
        std::string c(folder_part);
        c += name;
        if (is_dir)
            c += sep;
        out.push_back(std::move(c));
    }
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(out.size());
    // std::move is only a cast here; the string is moved when the pair is built, after the
    // lower-case key has been made from it.
    for (auto& c : out)
        keyed.emplace_back(pt_text::to_lower(c), std::move(c));
    std::ranges::stable_sort(keyed, {}, &std::pair<std::string, std::string>::first);
    out.clear();
    // The cap applies after sorting, so the 200 kept are the first in order, not the first the
    // directory happened to return.
    for (auto& [key, c] : keyed) {
        if (out.size() == kMaxCandidates)
            break;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace plumtrove::complete
