/*
 * Turns untrusted text into nicknames, file names and display text that cannot hide or fake
 * characters. clean_pass does the filtering one code point at a time, remembering the last kept
 * character and the current runs of marks and tags. take_clusters then limits the length without
 * splitting a UTF-8 sequence. Nicknames and display text go through both steps, while
 * filename_pass uses the filter and cuts the stem itself. safe_filename repeats that pass, because
 * one repair can call for another.
 */
#include "names.hpp"

#include <array>
#include <cstdio>

#include "text.hpp"

namespace pt_proto::names {

namespace {

// Ends a tag sequence: clean_pass accepts no tag after it, and the trimming functions take text
// ending in it to hold a finished sequence.
constexpr char32_t kCancelTag = 0xE007F;
// The only character after which clean_pass lets a tag sequence begin.
constexpr char32_t kTagBase = 0x1F3F4;

bool in(char32_t c, char32_t lo, char32_t hi) {
    return c >= lo && c <= hi;
}

bool is_joiner(char32_t c) {
    return c == 0x200C || c == 0x200D;
}
bool is_tag(char32_t c) {
    return in(c, 0xE0020, 0xE007F);
}
bool is_variation_selector(char32_t c) {
    return in(c, 0xFE00, 0xFE0F) || in(c, 0xE0100, 0xE01EF);
}

bool is_combining_mark(char32_t c) {
    if (c < 0x0300)
        return false;
    return in(c, 0x0300, 0x036F) || in(c, 0x0483, 0x0489) || in(c, 0x0591, 0x05BD) ||
           in(c, 0x0610, 0x061A) || in(c, 0x064B, 0x065F) || c == 0x0670 || c == 0x0E31 ||
           in(c, 0x0E34, 0x0E3A) || in(c, 0x0E47, 0x0E4E) || in(c, 0x1AB0, 0x1AFF) ||
           in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20FF) || in(c, 0xFE20, 0xFE2F);
}

// Scripts whose letters never need a joiner: one beside them only hides a
// look-alike split.
bool is_alphabet_block(char32_t c) {
    // Together with the ASCII test in joinable, this drops joiners beside Latin, Greek and
    // Cyrillic letters, while emoji and scripts such as Arabic or Devanagari keep theirs.
    return in(c, 0x00C0, 0x024F) || in(c, 0x0370, 0x03FF) || in(c, 0x0400, 0x052F) ||
           in(c, 0x1C80, 0x1C8F) || in(c, 0x1E00, 0x1FFF) || in(c, 0x2DE0, 0x2DFF) ||
           in(c, 0xA640, 0xA69F);
}

bool is_reserved_filename_char(char32_t c) {
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return false;
    }
}

// A joiner may stand beside this character.
bool joinable(char32_t c) {
    return !is_joiner(c) && !pt_text::is_white_space(c) && c >= 0x80 && !is_alphabet_block(c);
}

// Removes characters from the end while `drop` says so.
template <typename Pred>
std::string_view trim_end_while(std::string_view s, Pred drop) {
    // Steps back by whole code points, so the shortened view never ends inside a UTF-8 sequence.
    while (!s.empty()) {
        pt_text::Decoded d = pt_text::decode_before(s, s.size());
        if (!drop(d.cp))
            break;
        s.remove_suffix(d.len);
    }
    return s;
}
template <typename Pred>
std::string_view trim_start_while(std::string_view s, Pred drop) {
    while (!s.empty()) {
        pt_text::Decoded d = pt_text::decode_at(s, 0);
        if (!drop(d.cp))
            break;
        s.remove_prefix(d.len);
    }
    return s;
}

bool space_or_dot(char32_t c) {
    return c == '.' || pt_text::is_white_space(c);
}

std::string_view trim_space_and_dots(std::string_view s) {
    return trim_end_while(trim_start_while(s, space_or_dot), space_or_dot);
}

bool ends_with_cancel_tag(std::string_view s) {
    return !s.empty() && pt_text::decode_before(s, s.size()).cp == kCancelTag;
}

bool is_reserved_device_name(std::string_view name) {
    // Only the part before the first dot counts: "com1.txt" gives "COM1" and is reserved, as is
    // "nul .txt" once the space is removed below.
    std::string_view head = name.substr(0, name.find('.'));
    std::string upper = pt_text::to_upper(head);
    while (!upper.empty() && (upper.back() == '.' || upper.back() == ' '))
        upper.pop_back();
    static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
    for (auto n : kNames) {
        if (upper == n)
            return true;
    }
    std::string_view u = upper;
    if (!u.starts_with("COM") && !u.starts_with("LPT"))
        return false;
    u.remove_prefix(3);
    if (u.empty())
        return false;
    pt_text::Decoded d = pt_text::decode_at(u, 0);
    // Exactly one character may follow COM or LPT, so "COM10" is an ordinary name.
    if (d.len != u.size())
        return false;
    // Windows also treats the superscript digits one, two and three as port numbers, hence the
    // three non-ASCII values.
    return (d.cp >= '0' && d.cp <= '9') || d.cp == 0xB9 || d.cp == 0xB2 || d.cp == 0xB3;
}

}  // namespace

// The early returns settle everything below U+00AD: control characters are invisible, the rest is
// not. Joiners, tags and variation selectors are absent from the list because clean_pass judges
// them by their neighbours. U+034F is also in the combining range, but clean_pass asks this
// function first, so it is removed and not counted as a mark.
bool is_hard_invisible(char32_t c) noexcept {
    if (c < 0x20)
        return true;
    if (c < 0x7F)
        return false;
    if (c <= 0x9F)
        return true;
    if (c < 0x00AD)
        return false;
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
           c == 0x17B5 || in(c, 0x180B, 0x180E) || c == 0x200B || c == 0x200E || c == 0x200F ||
           c == 0x2028 || c == 0x2029 || in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x2064) ||
           in(c, 0x2066, 0x206F) || c == 0x2800 || c == 0x3164 || c == 0xFEFF || c == 0xFFA0 ||
           in(c, 0xFFF9, 0xFFFD) || in(c, 0x1BCA0, 0x1BCA3) || in(c, 0x1D173, 0x1D17A) ||
           in(c, 0xE0000, 0xE001F);
}

namespace {

// "\u{200B}": the escape of visible_text.
void append_escape(std::string& out, char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(c));
    out += buf;
}

// The pass of clean_text. With `escape`, each character it drops is written
// as its escape instead, and the decisions about the others stay those of
// the plain pass (they look only at what the plain pass keeps).
std::string clean_pass(std::string_view text, std::optional<char32_t> replacement, bool escape) {
    std::string out;
    out.reserve(text.size());
    std::optional<char32_t> prev;
    std::size_t marks = 0;
    std::size_t tags = 0;
    const auto drop = [&](char32_t c) {
        if (escape)
            append_escape(out, c);
    };
    const auto cps = pt_text::code_points(text);
    for (auto it = cps.begin(); it != cps.end(); ++it) {
        const char32_t c = *it;
        if (escape && c == '\\') {
            // Escapes start with a backslash: a literal one is escaped too,
            // so that no text reads as the escape of another.
            append_escape(out, c);
            // The plain pass keeps a backslash as an ordinary character, so the state is updated
            // as in the last branch and later decisions stay the same.
            prev = c;
            marks = tags = 0;
        } else if (is_hard_invisible(c)) {
            // A replacement counts as a kept character and starts new runs. A dropped one leaves
            // prev and the counters alone, so it cannot be used to restart a run.
            if (replacement) {
                pt_text::append_utf8(out, *replacement);
                prev = *replacement;
                marks = tags = 0;
            } else {
                drop(c);
            }
        } else if (is_joiner(c)) {
            auto next = std::next(it);
            // Both neighbours must be joinable. Of two joiners in a row the first is dropped,
            // because its next character is a joiner, and the second is judged against the
            // character before the pair.
            const bool keep = prev && joinable(*prev) && next != cps.end() &&
                              !is_hard_invisible(*next) && joinable(*next);
            if (keep) {
                pt_text::append_utf8(out, c);
                // marks is left as it was, so putting joiners between combining marks does not
                // give a fresh allowance.
                prev = c;
                tags = 0;
            } else {
                drop(c);
            }
        } else if (is_tag(c)) {
            if (tags >= kMaxTagRun || !prev) {
                drop(c);
                continue;
            }
            // A run starts directly after kTagBase and goes on only after another tag. The second
            // range stops at 0xE007E, one short of the cancel tag, so nothing extends a finished
            // sequence.
            if ((tags == 0 && *prev == kTagBase) || in(*prev, 0xE0020, 0xE007E)) {
                pt_text::append_utf8(out, c);
                ++tags;
                prev = c;
            } else {
                drop(c);
            }
        } else if (is_variation_selector(c)) {
            // A selector needs a visible character to act on, so one at the start, after a space,
            // after a joiner or after another selector is dropped.
            if (!prev || is_variation_selector(*prev) || is_joiner(*prev) ||
                pt_text::is_white_space(*prev)) {
                drop(c);
                continue;
            }
            pt_text::append_utf8(out, c);
            prev = c;
        } else if (is_combining_mark(c)) {
            // Counted before the test, so the first kMaxCombiningRun marks stay and the rest of
            // the run goes.
            ++marks;
            tags = 0;
            if (marks > kMaxCombiningRun) {
                drop(c);
                continue;
            }
            pt_text::append_utf8(out, c);
            prev = c;
        } else {
            pt_text::append_utf8(out, c);
            prev = c;
            marks = tags = 0;
        }
    }
    // Joiners left at the end join nothing: dropped (escaped, in their order).
    const std::size_t kept = trim_end_while(out, is_joiner).size();
    if (escape && kept < out.size()) {
        // Copied first, because resize cuts these bytes off and the loop then appends to the same
        // string.
        const std::string tail = out.substr(kept);
        out.resize(kept);
        for (char32_t c : pt_text::code_points(tail))
            append_escape(out, c);
    } else {
        out.resize(kept);
    }
    return out;
}

// At most `max_clusters` clusters of cleaned text, each cut to 16
// characters, stopping before the first that would pass `max_bytes`.
std::string take_clusters(const std::string& t, std::size_t max_clusters, std::size_t max_bytes) {
    std::string out;
    std::size_t taken = 0;
    for (std::string_view cluster : pt_text::graphemes(t)) {
        // With a limit of 2, the clusters seen at counts 0 and 1 are taken and the third ends the
        // loop.
        if (taken++ == max_clusters)
            break;
        std::string_view piece = cluster;
        // Overlong clusters are cut to their first 16 characters, without
        // the half-made sequence the cut may leave.
        std::string_view head = pt_text::take_code_points(cluster, kMaxClusterChars);
        // A cut ending in the cancel tag holds a complete tag sequence, which is kept; otherwise a
        // trailing run of tags is unfinished and is removed.
        if (head.size() < cluster.size())
            piece = trim_dangling(head, ends_with_cancel_tag(head));
        // The subtraction cannot wrap, since each append leaves out within max_bytes. Stopping
        // here, not skipping, means no later and shorter cluster is moved up.
        if (piece.size() > max_bytes - out.size())
            break;
        out.append(piece);
    }
    return out;
}

}  // namespace

std::string clean_text(std::string_view text, std::optional<char32_t> replacement) {
    return clean_pass(text, replacement, false);
}

std::string_view trim_dangling(std::string_view text, bool ends_with_cancel) noexcept {
    // The caller says whether the text ends in the cancel tag. If so, the tags stay and only
    // joiners and the two selectors are trimmed.
    if (ends_with_cancel) {
        return trim_end_while(
            text, [](char32_t c) { return is_joiner(c) || c == 0xFE0E || c == 0xFE0F; });
    }
    return trim_end_while(
        text, [](char32_t c) { return is_tag(c) || c == 0xFE0E || c == 0xFE0F || is_joiner(c); });
}

// Unlike trim_dangling, leaves trailing variation selectors in place.
std::string_view trim_dangling_filename(std::string_view text, bool ends_with_cancel) noexcept {
    if (ends_with_cancel)
        return trim_end_while(text, is_joiner);
    return trim_end_while(text, [](char32_t c) { return is_joiner(c) || is_tag(c); });
}

std::string display_safe_bytes(std::string_view text, std::size_t max_clusters,
                               std::size_t max_bytes) {
    if (max_clusters == 0)
        return {};
    return take_clusters(clean_text(text), max_clusters, max_bytes);
}

std::string visible_text(std::string_view text, std::size_t max_clusters) {
    if (max_clusters == 0)
        return {};
    return take_clusters(clean_pass(text, std::nullopt, true), max_clusters, kNoByteLimit);
}

std::string sanitize_nick(std::string_view nick) {
    const std::string s = display_safe_bytes(nick, kNickClusters, kMaxNickBytes);
    std::string out;
    out.reserve(s.size());
    const auto cps = pt_text::code_points(s);
    for (auto it = cps.begin(); it != cps.end(); ++it) {
        if (*it == '#' || pt_text::is_white_space(*it)) {
            // "#Jo Li " becomes "_Jo_Li_" here and "Jo_Li" after the trim below. A space of
            // several bytes shrinks to one, so the byte limit still holds.
            out += '_';
        } else {
            out.append(s, it.offset(), it.length());
        }
    }
    const auto first = out.find_first_not_of('_');
    // Nothing but underscores, or nothing at all, was left.
    if (first == std::string::npos)
        return "anon";
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

std::string filename_pass(std::string_view name) {
    // Both separators count on every platform, so "dir/sub\a.txt" gives "a.txt". A name ending in
    // a separator becomes empty and ends up as "file".
    const auto sep = name.find_last_of("/\\");
    if (sep != std::string_view::npos)
        name.remove_prefix(sep + 1);

    const std::string cleaned = clean_text(name, U'_');
    std::string replaced;
    replaced.reserve(cleaned.size());
    for (char ch : cleaned) {
        // Every reserved character is ASCII, so a byte test is exact.
        replaced += is_reserved_filename_char(static_cast<unsigned char>(ch)) ? '_' : ch;
    }
    // This view, and stem and ext cut from it, point into replaced, which must stay unchanged
    // until joined is built.
    const std::string_view s = trim_space_and_dots(replaced);

    std::string_view stem = s;
    std::string_view ext;
    const auto dot = s.rfind('.');
    // The length compared includes the dot. "a.tar.gz" splits into "a.tar" and ".gz"; an extension
    // that is too long stays in the stem and is shortened with it.
    if (dot != std::string_view::npos && dot != 0 && s.size() - dot <= kMaxExtensionBytes) {
        stem = s.substr(0, dot);
        ext = s.substr(dot);
    }

    // The extension is kept whole and the stem gives way. The subtraction relies on
    // kMaxExtensionBytes being no larger than kMaxNameBytes.
    const std::size_t budget = kMaxNameBytes - ext.size();
    if (stem.size() > budget) {
        std::size_t keep = 0;
        for (std::string_view g : pt_text::graphemes(stem)) {
            // Whole clusters only: with a budget of 10 and clusters of 4 bytes, 8 bytes are kept.
            if (keep + g.size() > budget)
                break;
            keep += g.size();
        }
        stem = stem.substr(0, keep);
    }
    // The split or the cut can expose a new ending: "a .txt" has the stem "a ", which becomes "a"
    // and gives "a.txt".
    stem = trim_space_and_dots(trim_dangling_filename(stem, ends_with_cancel_tag(stem)));

    std::string joined;
    joined.reserve(stem.size() + ext.size());
    joined.append(stem).append(ext);
    // If the stem was trimmed to nothing, the extension's dot now leads and is removed, so ".txt"
    // becomes "txt".
    std::string result(trim_space_and_dots(joined));
    if (result.empty())
        return "file";
    if (is_reserved_device_name(result))
        return "_" + result;
    return result;
}

// Repeats the pass until the name stops changing, for example when the "_" put before a device
// name makes a full-length name one byte too long. After kMaxFilenamePasses passes the latest
// result is returned as it is.
std::string safe_filename(std::string_view name) {
    std::string cur = filename_pass(name);
    for (int pass = 1; pass < kMaxFilenamePasses; ++pass) {
        std::string next = filename_pass(cur);
        if (next == cur)
            break;
        cur = std::move(next);
    }
    return cur;
}

}  // namespace pt_proto::names
