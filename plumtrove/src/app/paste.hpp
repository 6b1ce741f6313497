#pragma once

// Cleaning pasted text before it goes into an input, and recognising a
// pasted local path. Pure functions of their text, except that the path
// test asks the file system whether the path exists.

#include <cstddef>
#include <string>
#include <string_view>

namespace plumtrove::paste {

// Pastes are cut to this many bytes, at a character boundary.
inline constexpr std::size_t kMaxPasteBytes = 8192;

struct SanitizedPaste {
    std::string text;        // one display-safe line; empty when nothing was left
    bool truncated = false;  // the paste was longer than kMaxPasteBytes
    bool multiline = false;  // the trimmed paste held a line break
    bool operator==(const SanitizedPaste&) const = default;
};

// Cut, trimmed, an invite or server code broken over lines joined back
// without white space, other lines joined with single spaces (tabs as
// spaces, blank lines dropped), then display-safe. Never fails.
SanitizedPaste sanitize_paste(std::string_view raw);

// True for "file://..." in any case, and for an existing file or folder
// written as "/...", "~/...", "~\..." or a drive path, at most 1024 bytes.
// A slash command ("/share x") is not a path. A text beginning with two
// slashes or backslashes is never a path and is not looked up: on other
// systems that would reach another computer.
bool looks_like_local_path(std::string_view text);

}  // namespace plumtrove::paste
