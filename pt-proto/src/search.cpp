/*
 * Turns a typed search into a Query and tests names against it. parse trims and splits the text
 * into tokens, then makes each one a filter, a wanted term or an excluded term; the first error
 * ends it and comes back as a QueryError whose plain() gives the user's message. Terms, folder
 * words and senders pass through fold, and the strings given to matches and from_ok have to be
 * folded the same way, or equal words will not meet. matches does not look at the from values, so
 * a caller needs from_ok as well.
 */
#include "search.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "names.hpp"
#include "props.hpp"
#include "transform.hpp"
#include "utf8.hpp"

namespace pt_proto::search {

namespace {

// Characters fold() drops before lower-casing. The combining marks here are
// the common accent blocks only: marks of other scripts carry meaning and
// stay searchable.
bool fold_drops(char32_t c) {
    if (names::is_hard_invisible(c))
        return true;
    return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x0300 && c <= 0x036F) ||
           (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

// Not every ASCII sign is listed: '+' and '$' stay part of a word, so "c++" keeps its signs while
// "c#" folds to "c".
bool ascii_separator(char c) {
    static constexpr std::string_view kSeparators = "!\"#%&'()*,-./:;?@[\\]_{}";
    return kSeparators.find(c) != std::string_view::npos;
}

// The range from 0x2000 to 0x206F also covers the joiners 0x200C and 0x200D that fold_drops
// accepts. fold asks fold_drops first, so those vanish without splitting a word.
bool separator(char32_t c) {
    if (c < 0x80)
        return ascii_separator(static_cast<char>(c)) || pt_text::is_white_space(c);
    // The cast to char above holds only below 0x80, so everything from there on is judged by code
    // point here.
    return pt_text::is_white_space(c) || c == 0xA1 || c == 0xA7 || c == 0xAB || c == 0xB6 ||
           c == 0xB7 || c == 0xBB || c == 0xBF || (c >= 0x2000 && c <= 0x206F) ||
           (c >= 0x2E00 && c <= 0x2E7F) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFE30 && c <= 0xFE6F);
}

// ASCII needs no decomposition and lowers byte by byte; most file names are
// ASCII, and the index folds every name it holds.
std::string fold_ascii(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A separator only sets this flag; the space is written when the next kept character arrives.
    // Runs therefore shrink to one space and none is left at either end: "My_File (1).PDF" gives
    // "my file 1 pdf". fold works the same way, and the two must stay in step, since a single
    // non-ASCII letter sends a name down the other path.
    bool pending = false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            continue;  // hard-invisible: dropped, not a separator
        if (c == ' ' || ascii_separator(c)) {
            pending = true;
            continue;
        }
        if (pending && !out.empty())
            out += ' ';
        pending = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return out;
}

// Splits a filter value at commas into views of the caller's text. Empty pieces are skipped and do
// not count, so "a,,b" gives two values; once kMaxFilterValues are collected the rest is ignored.
std::vector<std::string_view> split_values(std::string_view value) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= value.size() && out.size() < kMaxFilterValues) {
        std::size_t comma = value.find(',', start);
        std::size_t end = comma == std::string_view::npos ? value.size() : comma;
        if (end > start)
            out.push_back(value.substr(start, end - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// Both arrays are as long as the longest list needs; shorter lists leave empty entries at the end,
// which every loop over them has to skip. An extension may sit in several groups, as "pdf" and
// "ts" do.
struct TypeGroup {
    std::array<std::string_view, 6> words;
    std::array<std::string_view, 18> exts;
};

constexpr TypeGroup kTypes[] = {
    {{"image", "images", "photo", "photos", "picture", "pictures"},
     {"jpg", "jpeg", "png", "gif", "webp", "bmp", "tif", "tiff", "heic", "avif", "svg", "raw",
      "cr2", "nef"}},
    {{"video", "videos", "movie", "movies"},
     {"mp4", "mkv", "avi", "mov", "wmv", "webm", "m4v", "mpg", "mpeg", "flv", "ts"}},
    {{"audio", "music", "sound"},
     {"mp3", "flac", "wav", "ogg", "opus", "m4a", "aac", "wma", "aiff"}},
    {{"doc", "docs", "document", "documents"},
     {"pdf", "doc", "docx", "odt", "rtf", "txt", "md", "xls", "xlsx", "ods", "csv", "ppt", "pptx",
      "odp"}},
    {{"zip", "archive", "archives"}, {"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "zst", "iso"}},
    {{"book", "books", "ebook", "ebooks"}, {"epub", "mobi", "azw3", "pdf", "djvu", "cbz", "cbr"}},
    {{"code", "source"},
     {"rs", "py", "js", "ts", "c", "h", "cpp", "hpp", "java", "go", "rb", "php", "cs", "sh", "toml",
      "json", "yaml", "yml"}},
};

// Compares exactly, so the word must already be in lower case. The result points into the constant
// table and stays valid.
const TypeGroup* type_group(std::string_view word) {
    for (const TypeGroup& g : kTypes) {
        for (std::string_view w : g.words) {
            if (!w.empty() && w == word)
                return &g;
        }
    }
    return nullptr;
}

// The text is a view into the query, without the dash or the quotes, so the query has to outlive
// its tokens.
struct Token {
    bool exclude = false;
    bool quoted = false;
    std::string_view text;
};

bool white_at(std::string_view s, std::size_t i) {
    return pt_text::is_white_space(pt_text::decode_at(s, i).cp);
}

std::size_t char_len_at(std::string_view s, std::size_t i) {
    return pt_text::decode_at(s, i).len;
}

// Cuts the query at white space, with quoted text kept whole. A quote counts only at the start of
// a token or right after its dash: in:"my docs" becomes the two tokens in:"my and docs". An empty
// pair of quotes still yields a token, which parse later drops but counts towards kMaxTokens.
std::expected<std::vector<Token>, QueryError> tokenize(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (white_at(s, i)) {
            i += char_len_at(s, i);
            continue;
        }
        Token t;
        if (s[i] == '-') {
            // A lone dash is nobody's exclusion.
            if (i + 1 == s.size() || white_at(s, i + 1)) {
                ++i;
                continue;
            }
            t.exclude = true;
            ++i;
        }
        if (s[i] == '"') {
            // Searching for a single byte is enough, because an ASCII byte never occurs inside a
            // longer UTF-8 character.
            std::size_t close = s.find('"', i + 1);
            if (close == std::string_view::npos)
                return std::unexpected(QueryError::unclosed_quote());
            t.quoted = true;
            t.text = s.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            std::size_t j = i;
            while (j < s.size() && !white_at(s, j))
                j += char_len_at(s, j);
            t.text = s.substr(i, j - i);
            i = j;
        }
        out.push_back(t);
    }
    return out;
}

bool ascii_letters(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string bad_size_text(std::string_view s) {
    return std::string(pt_text::take_code_points(s, 20));
}

}  // namespace

// Gives the form in which texts are compared. Decomposing first splits an accented letter into its
// base and marks, so that fold_drops can remove the marks: "é" becomes "e".
std::string fold(std::string_view text) {
    if (pt_text::is_ascii(text))
        return fold_ascii(text);
    const std::string decomposed = pt_text::nfkd(text);
    std::string out;
    out.reserve(decomposed.size());
    std::string lowered;
    bool pending = false;
    for (char32_t c : pt_text::code_points(decomposed)) {
        // A dropped character leaves the pending flag alone, so it neither starts nor cancels a
        // word break.
        if (fold_drops(c))
            continue;
        if (separator(c)) {
            pending = true;
            continue;
        }
        if (pending && !out.empty())
            out += ' ';
        pending = false;
        lowered.clear();
        pt_text::append_lower(lowered, c);
        // Lower-casing can yield more than one code point, so each is mapped in turn. Sharp s
        // becomes "ss" and final sigma the ordinary one, so "Straße" and "STRASSE" both fold to
        // "strasse".
        for (char32_t l : pt_text::code_points(lowered)) {
            if (l == 0xDF)
                out += "ss";
            else if (l == 0x3C2)
                pt_text::append_utf8(out, 0x3C3);
            else
                pt_text::append_utf8(out, l);
        }
    }
    return out;
}

// The folded text after the last dot: "archive.tar.gz" gives "gz". It is empty without a dot, for
// a name whose only dot comes first, such as ".profile", and when the dot and what follows exceed
// kMaxExtBytes together.
std::string ext_of(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtBytes)
        return {};
    return fold(name.substr(dot + 1));
}

// A plain term may hit inside a word; a phrase must start and end at a space or at an end of the
// text.
bool term_hits(const Term& term, std::string_view folded) {
    if (!term.phrase)
        return folded.find(term.text) != std::string_view::npos;
    const std::size_t n = term.text.size();
    // A failed place does not settle it, so the search resumes one byte further on. For "new york"
    // in "renew york new york" the hit at 2 follows an 'e' and fails, and the one at 11 passes.
    for (std::size_t at = folded.find(term.text); at != std::string_view::npos;
         at = folded.find(term.text, at + 1)) {
        bool starts = at == 0 || folded[at - 1] == ' ';
        bool ends = at + n == folded.size() || folded[at + n] == ' ';
        if (starts && ends)
            return true;
    }
    return false;
}

std::string QueryError::plain() const {
    switch (kind_) {
        case Kind::Empty:
            return "Type a word to search for.";
        case Kind::TooLong:
            return "That search is too long (limit " + std::to_string(kMaxQueryBytes) +
                   " characters).";
        case Kind::TooManyParts:
            return "That search has too many parts (limit " + std::to_string(kMaxTokens) + ").";
        case Kind::BadSize:
            return "I could not understand the size \"" + text_ +
                   "\". Try size:>10MB or size:1MB..5MB.";
        case Kind::BadFilter:
            return "I do not know the filter \"" + text_ +
                   ":\". You can use ext:, type:, size:, from:, in:.";
        case Kind::NothingToMatch:
            return "Add at least one word or a filter such as ext:pdf.";
        case Kind::UnclosedQuote:
            return "There is an opening quote without a closing one.";
    }
    return "Type a word to search for.";
}

// Every kind of condition must hold. Within one kind the rules differ: one extension of the list
// is enough, but the folder must contain each of the within words, the text must hit each term,
// and no excluded term may hit.
bool Query::matches(std::string_view text, std::string_view folder, std::string_view ext,
                    std::uint64_t size) const {
    // Both bounds are inclusive; an absent one does not limit.
    if (size_min && size < *size_min)
        return false;
    if (size_max && size > *size_max)
        return false;
    // The binary search relies on parse having sorted exts; a Query filled by other means has to
    // sort them too.
    if (!exts.empty() && !std::binary_search(exts.begin(), exts.end(), ext))
        return false;
    for (const std::string& w : within) {
        if (folder.find(w) == std::string_view::npos)
            return false;
    }
    for (const Term& t : terms) {
        if (!term_hits(t, text))
            return false;
    }
    for (const Term& t : exclude) {
        if (term_hits(t, text))
            return false;
    }
    return true;
}

// One value found in either string is enough, unlike the folder words in matches. Without a from
// filter everything passes.
bool Query::from_ok(std::string_view a, std::string_view b) const {
    if (from.empty())
        return true;
    return std::any_of(from.begin(), from.end(), [&](const std::string& f) {
        return a.find(f) != std::string_view::npos || b.find(f) != std::string_view::npos;
    });
}

// Reads one size, a decimal number directly followed by a unit of kUnits in any case. "1.5MB" is
// 1.5 * 1e6 = 1500000 and "1.5KiB" is 1.5 * 1024 = 1536.
std::expected<std::uint64_t, QueryError> parse_size_one(std::string_view s) {
    const std::string t = pt_text::to_lower(pt_text::trim_white_space(s));
    std::size_t n = 0;
    while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.'))
        ++n;
    // Both views point into t, the lower-cased copy, which must stay alive and unchanged while
    // they are used.
    const std::string_view number(t.data(), n);
    const std::string_view unit = std::string_view(t).substr(n);
    auto bad = [&] { return std::unexpected(QueryError::bad_size(bad_size_text(s))); };
    // Refuses "1.2.3", a lone dot and a missing number, as in "MB".
    if (std::count(number.begin(), number.end(), '.') > 1 ||
        std::none_of(number.begin(), number.end(), [](char c) { return c != '.'; }))
        return bad();
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                     std::chars_format::fixed);
    if (ec != std::errc() || end != number.data() + number.size())
        return bad();
    struct Unit {
        std::string_view name;
        double mult;
    };
    static constexpr Unit kUnits[] = {
        {"", 1},
        {"b", 1},
        {"k", 1e3},
        {"kb", 1e3},
        {"m", 1e6},
        {"mb", 1e6},
        {"g", 1e9},
        {"gb", 1e9},
        {"t", 1e12},
        {"tb", 1e12},
        {"ki", 1024.0},
        {"kib", 1024.0},
        {"mi", 1048576.0},
        {"mib", 1048576.0},
        {"gi", 1073741824.0},
        {"gib", 1073741824.0},
        {"ti", 1099511627776.0},
        {"tib", 1099511627776.0},
    };
    const Unit* u = nullptr;
    for (const Unit& x : kUnits) {
        if (x.name == unit)
            u = &x;
    }
    if (!u)
        return bad();
    const double bytes = value * u->mult;
    // The range has to be checked before the cast, since converting a double that does not fit the
    // integer type is undefined. The cast then drops any fraction of a byte.
    if (!std::isfinite(bytes) || bytes < 0 || bytes > static_cast<double>(kMaxSize))
        return bad();
    return static_cast<std::uint64_t>(bytes);
}

// Sets only the bounds the value names, so "size:>1MB size:<5MB" adds up to a range, while a later
// filter on the same bound replaces the earlier one.
std::expected<void, QueryError> parse_size(std::string_view value, Query& q) {
    // Ranges come first. Both ends must parse before q is touched, so "1MB.." is an error, and
    // ends given in the wrong order are swapped: "5MB..1MB" gives 1000000 to 5000000.
    if (std::size_t dots = value.find(".."); dots != std::string_view::npos) {
        auto a = parse_size_one(value.substr(0, dots));
        if (!a)
            return std::unexpected(a.error());
        auto b = parse_size_one(value.substr(dots + 2));
        if (!b)
            return std::unexpected(b.error());
        q.size_min = std::min(*a, *b);
        q.size_max = std::max(*a, *b);
        return {};
    }
    auto one = [&](std::string_view rest,
                   std::optional<std::uint64_t>& bound) -> std::expected<void, QueryError> {
        auto v = parse_size_one(rest);
        if (!v)
            return std::unexpected(v.error());
        bound = *v;
        return {};
    };
    // The two-character signs must be tested before the one-character ones; otherwise "=10MB"
    // would be left over and refused as a size.
    if (value.starts_with(">="))
        return one(value.substr(2), q.size_min);
    if (value.starts_with(">"))
        return one(value.substr(1), q.size_min);
    if (value.starts_with("<="))
        return one(value.substr(2), q.size_max);
    if (value.starts_with("<"))
        return one(value.substr(1), q.size_max);
    // A bare size means exactly that many bytes: "10MB" matches 10000000 only.
    auto v = parse_size_one(value);
    if (!v)
        return std::unexpected(v.error());
    q.size_min = *v;
    q.size_max = *v;
    return {};
}

std::expected<Query, QueryError> parse(std::string_view text) {
    const std::string_view s = pt_text::trim_white_space(text);
    if (s.empty())
        return std::unexpected(QueryError::empty());
    if (s.size() > kMaxQueryBytes)
        return std::unexpected(QueryError::too_long());
    auto tokens = tokenize(s);
    if (!tokens)
        return std::unexpected(tokens.error());
    // Counts tokens as split, including those that later fold to nothing.
    if (tokens->size() > kMaxTokens)
        return std::unexpected(QueryError::too_many_parts());

    Query q;
    auto add_folded = [](std::string_view value, std::vector<std::string>& into) {
        for (std::string_view piece : split_values(value)) {
            std::string f = fold(piece);
            if (!f.empty())
                into.push_back(std::move(f));
        }
    };
    for (const Token& t : *tokens) {
        const std::size_t colon = t.text.find(':');
        // Only a bare token can be a filter. A leading dash or quotes make it ordinary text:
        // -ext:pdf excludes names containing "ext pdf".
        if (!t.exclude && !t.quoted && colon != std::string_view::npos) {
            const std::string_view raw_key = t.text.substr(0, colon);
            const std::string key = pt_text::to_lower(raw_key);
            const std::string_view value = t.text.substr(colon + 1);
            if (key == "ext") {
                for (std::string_view piece : split_values(value)) {
                    while (piece.starts_with('.'))
                        piece.remove_prefix(1);
                    std::string f = fold(piece);
                    if (!f.empty())
                        q.exts.push_back(std::move(f));
                }
                continue;
            }
            if (key == "type") {
                for (std::string_view piece : split_values(value)) {
                    // An unknown type is an error, not an ignored value. The group's extensions
                    // are stored as they stand in the table, so they must be written there in
                    // folded form to equal what ext_of returns.
                    const TypeGroup* g = type_group(pt_text::to_lower(piece));
                    if (!g)
                        return std::unexpected(
                            QueryError::bad_filter("type:" + std::string(piece)));
                    for (std::string_view e : g->exts) {
                        if (!e.empty())
                            q.exts.emplace_back(e);
                    }
                }
                continue;
            }
            if (key == "size") {
                if (auto r = parse_size(value, q); !r)
                    return std::unexpected(r.error());
                continue;
            }
            if (key == "from") {
                add_folded(value, q.from);
                continue;
            }
            if (key == "in") {
                add_folded(value, q.within);
                continue;
            }
            // Filters people guess at get a clear answer; other "word:word"
            // texts (times, "re:plan") stay searchable words.
            const bool looks_like_filter = raw_key.size() >= 2 && raw_key.size() <= 10 &&
                                           ascii_letters(raw_key) && !value.empty() &&
                                           pt_text::is_alphabetic(pt_text::decode_at(value, 0).cp);
            // "12:30" fails the letter test and "path:/usr" the test on the value, so both are
            // searched as text. "re:plan" passes but its key is not listed, so it becomes the term
            // "re plan"; "name:report" is refused.
            if (looks_like_filter) {
                static constexpr std::string_view kGuessed[] = {"by",   "dir",  "name",  "path",
                                                                "user", "hash", "folder"};
                if (std::find(std::begin(kGuessed), std::end(kGuessed), key) != std::end(kGuessed))
                    return std::unexpected(QueryError::bad_filter(key));
            }
        }
        // Text of nothing but separators or dropped characters folds to nothing. It is skipped
        // here because an empty term would be found in every name.
        std::string f = fold(t.text);
        if (f.empty())
            continue;
        // The phrase flag is worked out before f is moved, as members in braces are initialised in
        // order. Quotes around a single word make no phrase, so "cat" in quotes still hits
        // "category".
        Term term{.phrase = t.quoted && f.find(' ') != std::string::npos, .text = std::move(f)};
        (t.exclude ? q.exclude : q.terms).push_back(std::move(term));
    }
    // Sorted for the binary search in matches. Duplicates arise easily: type:doc,book adds "pdf"
    // twice.
    std::sort(q.exts.begin(), q.exts.end());
    q.exts.erase(std::unique(q.exts.begin(), q.exts.end()), q.exts.end());
    // Exclusions alone do not make a search, so "-draft" ends here, and so does "ext:" with no
    // value.
    if (q.terms.empty() && q.exts.empty() && q.from.empty() && q.within.empty() && !q.size_min &&
        !q.size_max)
        return std::unexpected(QueryError::nothing_to_match());
    return q;
}

}  // namespace pt_proto::search
