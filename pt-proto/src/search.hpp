// The search language of room file lists: words, quoted phrases, -exclusions
// and the filters ext:, type:, size:, from: and in:. parse() turns what the
// user typed into a Query; Query::matches and Query::from_ok test one file.
// All comparison happens on fold()ed text, which the directory's room-name
// keys and the client's filters use as well.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pt_proto::search {

inline constexpr std::size_t kMaxQueryBytes = 256;
inline constexpr std::size_t kMaxTokens = 16;
inline constexpr std::size_t kMaxFilterValues = 8;
inline constexpr std::uint64_t kMaxSize = 1'000'000'000'000'000ull;  // 10^15
inline constexpr std::size_t kMaxExtBytes = 12;                      // the dot included

// The normal form of all searching: NFKD; invisible characters, joiners,
// variation selectors, common combining marks, skin tones and tags dropped;
// full lower case (sharp s as "ss", final sigma as sigma); separators and
// white space as single spaces between words, none at the ends.
std::string fold(std::string_view text);

// The folded extension of a file name without its dot, or empty text when
// the name has no dot, starts with its only dot or has a longer extension
// than 11 bytes.
std::string ext_of(std::string_view name);

struct Term {
    // A quoted term whose text holds a space: matches whole words only.
    bool phrase = false;
    std::string text{};  // folded, never empty
    bool operator==(const Term&) const = default;
};

// Whether the term occurs in a folded text.
bool term_hits(const Term& term, std::string_view folded);

class QueryError {
  public:
    enum class Kind : std::uint8_t {
        Empty,
        TooLong,
        TooManyParts,
        BadSize,
        BadFilter,
        NothingToMatch,
        UnclosedQuote
    };
    static QueryError empty() { return {Kind::Empty, {}}; }
    static QueryError too_long() { return {Kind::TooLong, {}}; }
    static QueryError too_many_parts() { return {Kind::TooManyParts, {}}; }
    static QueryError bad_size(std::string text) { return {Kind::BadSize, std::move(text)}; }
    static QueryError bad_filter(std::string text) { return {Kind::BadFilter, std::move(text)}; }
    static QueryError nothing_to_match() { return {Kind::NothingToMatch, {}}; }
    static QueryError unclosed_quote() { return {Kind::UnclosedQuote, {}}; }

    Kind kind() const { return kind_; }
    // The size text or filter name the error is about (empty for the rest).
    const std::string& text() const { return text_; }
    // The sentence shown to the user.
    std::string plain() const;

    bool operator==(const QueryError&) const = default;

  private:
    QueryError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

struct Query {
    std::optional<std::uint64_t> size_min{};  // inclusive
    std::optional<std::uint64_t> size_max{};  // inclusive
    std::vector<Term> terms{};                // all must hit
    std::vector<Term> exclude{};              // none may hit
    std::vector<std::string> exts{};          // folded, sorted, unique
    std::vector<std::string> from{};          // one must occur in the sharer's names
    std::vector<std::string> within{};        // each must occur in the folder text

    // The candidate's folded full path, folded folder path, ext_of its name
    // and size. Callers also test from_ok().
    bool matches(std::string_view text, std::string_view folder, std::string_view ext,
                 std::uint64_t size) const;
    // The sharer's folded nickname and folded "nick#tag".
    bool from_ok(std::string_view a, std::string_view b) const;

    bool operator==(const Query&) const = default;
};

// The query, or the first problem met: length, then tokens, then filters in
// token order, then the empty-query check.
std::expected<Query, QueryError> parse(std::string_view text);

// The value of a size: token: "a..b" (either order), ">x", ">=x", "<x",
// "<=x" or an exact size; sets the bounds it names on `q`.
std::expected<void, QueryError> parse_size(std::string_view value, Query& q);
// One size: a decimal number and an optional unit (b, k/kb, m/mb, g/gb,
// t/tb, ki/kib, mi/mib, gi/gib, ti/tib), at most 10^15 bytes.
std::expected<std::uint64_t, QueryError> parse_size_one(std::string_view s);

}  // namespace pt_proto::search
