#pragma once

// Tab completion of the input line. complete() decides which texts could
// replace the word before the cursor from what the command's row says its
// arguments complete to, and takes everything that depends on the
// application's state (people, themes, offers, ...) from a context the
// caller fills before each call. File names come from a path lister passed
// in, normally fs_list. Positions are byte offsets into the line.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumtrove::complete {

struct Completion {
    std::vector<std::string> candidates;  // never empty
    // Where the replaced text begins: on a character boundary, never past
    // the cursor.
    std::size_t start = 0;
    bool operator==(const Completion&) const = default;
};

// What the application knows right now; read only, filled per call.
struct CompletionContext {
    std::vector<std::string> people;     // nicknames the row's People asks for, or the window's
    std::vector<std::string> themes;     // all theme names, in theme order
    std::vector<std::string> shares;     // own share names in the current room
    std::vector<std::string> packs;      // open offer numbers, decimal
    std::vector<std::string> transfers;  // live queue and transfer numbers
    std::vector<std::string> requests;   // pending join request numbers
    std::vector<std::string> rooms;      // names of the last directory listing
    bool emoji = false;                  // shortcode completion is on
};

// Typed path text to candidate paths (possibly none).
using PathLister = std::function<std::vector<std::string>(std::string_view typed)>;

// The candidates for the word before `cursor`, or nothing when there are
// none (a cursor past the end or inside a character included).
std::optional<Completion> complete(std::string_view line, std::size_t cursor,
                                   const CompletionContext& ctx, const PathLister& lister);

// Entries of the typed folder whose names start with the typed partial
// name: the typed folder part, the name, and a separator after folders.
// At most 5000 entries are examined and 200 returned, sorted without regard
// to case. Reads the file system; an unreadable folder gives nothing.
std::vector<std::string> fs_list(std::string_view typed);

// The lister's answer, folders only (candidates ending in a separator).
std::vector<std::string> dir_only(const PathLister& lister, std::string_view typed);

// Whether the candidate starts with the prefix, both search-folded (plain
// lower case when folding leaves nothing of the prefix).
bool starts_ci(std::string_view candidate, std::string_view prefix);

// The items starting with the prefix, each with the suffix, order kept, a
// candidate equal to the one before it dropped.
template <class Range>
std::vector<std::string> pick(const Range& items, std::string_view prefix,
                              std::string_view suffix) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        if (!starts_ci(item, prefix))
            continue;
        std::string c(item);
        c += suffix;
        if (out.empty() || out.back() != c)
            out.push_back(std::move(c));
    }
    return out;
}

struct FirstArg {
    std::string_view first;
    std::string_view rest;
    std::size_t rest_start;  // line offset where `rest` begins
    bool operator==(const FirstArg&) const = default;
};
// The first word of argument text that begins at line offset `offset`, and
// what follows it; nothing when the text is empty or holds no white space.
std::optional<FirstArg> split_first_arg(std::string_view text, std::size_t offset);

}  // namespace plumtrove::complete
