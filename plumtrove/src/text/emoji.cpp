/*
 * Turns colon-wrapped names into emoji and offers names for a word being typed, both from one
 * constant table sorted by name. Expansion walks the text once from left to right, copying
 * characters until a colon outside backticks may open a name, then folds that name to lower case
 * and finds it by binary search. What surrounds a colon decides whether it can open or close a
 * name, so the walk remembers the previous character and whether an emoji was just written.
 * Completion instead scans the whole table, because it also accepts matches inside a name.
 */
#include "text/emoji.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "props.hpp"
#include "text/ascii_case.hpp"
#include "utf8.hpp"

namespace plumtrove::emoji {
namespace {

// Both views point at string literals, so entries and the views handed out from them stay valid
// for the whole run.
struct Entry {
    std::string_view name;
    // May hold more than one code point: some symbols carry U+FE0F, which asks for the emoji form
    // instead of the text form.
    std::string_view emoji;
};

// Sorted by name in byte order, for binary search.
constexpr std::array<Entry, 104> kTable{{
    {"+1", "\U0001F44D"},
    {"-1", "\U0001F44E"},
    {"100", "\U0001F4AF"},
    {"airplane", "\u2708\uFE0F"},
    {"alien", "\U0001F47D"},
    {"apple", "\U0001F34E"},
    {"balloon", "\U0001F388"},
    {"bee", "\U0001F41D"},
    {"beer", "\U0001F37A"},
    {"bell", "\U0001F514"},
    {"bike", "\U0001F6B2"},
    {"blush", "\U0001F60A"},
    {"book", "\U0001F4D6"},
    {"bulb", "\U0001F4A1"},
    {"butterfly", "\U0001F98B"},
    {"cake", "\U0001F382"},
    {"camera", "\U0001F4F7"},
    {"car", "\U0001F697"},
    {"cat", "\U0001F431"},
    {"check", "\u2705"},
    {"clap", "\U0001F44F"},
    {"clock", "\U0001F552"},
    {"cloud", "\u2601\uFE0F"},
    {"coffee", "\u2615"},
    {"confetti", "\U0001F38A"},
    {"cookie", "\U0001F36A"},
    {"cry", "\U0001F622"},
    {"dog", "\U0001F436"},
    {"duck", "\U0001F986"},
    {"eyes", "\U0001F440"},
    {"file", "\U0001F4C4"},
    {"film", "\U0001F3AC"},
    {"fire", "\U0001F525"},
    {"folder", "\U0001F4C1"},
    {"fox", "\U0001F98A"},
    {"gear", "\u2699\uFE0F"},
    {"ghost", "\U0001F47B"},
    {"gift", "\U0001F381"},
    {"globe", "\U0001F30D"},
    {"green_circle", "\U0001F7E2"},
    {"grin", "\U0001F604"},
    {"guitar", "\U0001F3B8"},
    {"headphones", "\U0001F3A7"},
    {"heart", "\u2764\uFE0F"},
    {"heart_eyes", "\U0001F60D"},
    {"hourglass", "\u23F3"},
    {"house", "\U0001F3E0"},
    {"hug", "\U0001F917"},
    {"joy", "\U0001F602"},
    {"key", "\U0001F511"},
    {"laugh", "\U0001F606"},
    {"link", "\U0001F517"},
    {"lock", "\U0001F512"},
    {"medal", "\U0001F3C5"},
    {"melting", "\U0001FAE0"},
    {"memo", "\U0001F4DD"},
    {"mind_blown", "\U0001F92F"},
    {"moon", "\U0001F319"},
    {"muscle", "\U0001F4AA"},
    {"music", "\U0001F3B5"},
    {"notes", "\U0001F3B6"},
    {"ok", "\U0001F44C"},
    {"package", "\U0001F4E6"},
    {"panda", "\U0001F43C"},
    {"party", "\U0001F973"},
    {"peace", "\u270C\uFE0F"},
    {"pin", "\U0001F4CC"},
    {"pizza", "\U0001F355"},
    {"pray", "\U0001F64F"},
    {"rain", "\U0001F327\uFE0F"},
    {"rainbow", "\U0001F308"},
    {"raised_hands", "\U0001F64C"},
    {"red_circle", "\U0001F534"},
    {"robot", "\U0001F916"},
    {"rocket", "\U0001F680"},
    {"salute", "\U0001FAE1"},
    {"shield", "\U0001F6E1\uFE0F"},
    {"shrug", "\U0001F937"},
    {"skull", "\U0001F480"},
    {"smile", "\U0001F642"},
    {"snow", "\u2744\uFE0F"},
    {"sob", "\U0001F62D"},
    {"sparkles", "\u2728"},
    {"star", "\u2B50"},
    {"sun", "\u2600\uFE0F"},
    {"sunglasses", "\U0001F60E"},
    {"sweat_smile", "\U0001F605"},
    {"taco", "\U0001F32E"},
    {"tada", "\U0001F389"},
    {"tea", "\U0001F375"},
    {"thinking", "\U0001F914"},
    {"thumbsdown", "\U0001F44E"},
    {"thumbsup", "\U0001F44D"},
    {"trophy", "\U0001F3C6"},
    {"umbrella", "\u2602\uFE0F"},
    {"unicorn", "\U0001F984"},
    {"video", "\U0001F4F9"},
    {"warning", "\u26A0\uFE0F"},
    {"wave", "\U0001F44B"},
    {"wink", "\U0001F609"},
    {"wrench", "\U0001F527"},
    {"x", "\u274C"},
    {"yellow_circle", "\U0001F7E1"},
    {"zap", "\u26A1"},
}};

// Runs at compile time. The strict comparison rejects a repeated name as well as a misplaced one,
// so a bad table edit stops the build.
constexpr bool table_sorted() {
    for (std::size_t i = 1; i < kTable.size(); ++i)
        if (!(kTable[i - 1].name < kTable[i].name))
            return false;
    return true;
}
static_assert(table_sorted(), "the shortcode table must stay sorted for binary search");

// Names longer than this are never looked up.
constexpr std::size_t kMaxName = 24;
constexpr std::size_t kMaxCandidates = 24;

// Capitals are accepted here because both callers of is_name fold to lower case before they search
// the table.
constexpr bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '_';
}

// An empty string passes, so callers must rule it out themselves.
bool is_name(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_name_byte);
}

// Uses Unicode properties rather than ASCII ranges, so a colon after an accented or non-Latin
// letter also counts as glued to a word.
bool is_alnum(char32_t c) {
    return pt_text::is_alphabetic(c) || pt_text::is_numeric(c);
}

// A character that glues a colon to a word on its left or right, so the
// colon belongs to a time, a path, an address or a "key:value" word.
bool joins_word(char32_t c) {
    return is_alnum(c) || c == '/' || c == '\\' || c == '_';
}

}  // namespace

// The match is exact and case-sensitive. An unknown name gives an empty view, which expand takes
// to mean that the text stays as typed.
std::string_view lookup(std::string_view name) {
    const auto it = std::lower_bound(kTable.begin(), kTable.end(), name,
                                     [](const Entry& e, std::string_view n) { return e.name < n; });
    // lower_bound gives the first name not less than the one sought, which may be a different name
    // or the end of the table.
    if (it != kTable.end() && it->name == name)
        return it->emoji;
    return {};
}

std::string expand(std::string_view text) {
    if (text.find(':') == std::string_view::npos)
        return std::string(text);

    std::string out;
    out.reserve(text.size());
    bool in_code = false;
    bool just_expanded = false;
    char32_t prev = 0;  // the character before `pos`; only read when pos > 0
    std::size_t pos = 0;

    // Copies one whole decoded character and returns the position after it. Clearing just_expanded
    // here limits that exception to a colon directly after an emoji.
    auto copy_char = [&](std::size_t at) {
        const auto d = pt_text::decode_at(text, at);
        out.append(text.substr(at, d.len));
        prev = d.cp;
        just_expanded = false;
        return at + d.len;
    };

    while (pos < text.size()) {
        const char ch = text[pos];
        // Each backtick flips the state, so one without a partner shields the rest of the text
        // from expansion.
        if (ch == '`') {
            in_code = !in_code;
            pos = copy_char(pos);
            continue;
        }
        if (ch != ':' || in_code) {
            pos = copy_char(pos);
            continue;
        }
        // A colon outside code: does it open a shortcode?
        if (pos > 0 && !just_expanded && (joins_word(prev) || prev == ':')) {
            // In "12:30" the colon follows a digit, so it is copied and cannot open a name.
            pos = copy_char(pos);
            continue;
        }
        // The nearest later colon is the only closing one considered. In ":a b:fire:" the first
        // try yields "a b", which fails the name check, and its closing colon is then refused
        // because it follows a letter.
        const std::size_t close = text.find(':', pos + 1);
        if (close == std::string_view::npos) {
            pos = copy_char(pos);
            continue;
        }
        const std::string_view name = text.substr(pos + 1, close - pos - 1);
        bool is_code = true;
        // A closing colon at the very end of the text has no follower to check.
        if (close + 1 < text.size()) {
            const char32_t next = pt_text::decode_at(text, close + 1).cp;
            // In ":fire::smile:" the first name closes at offset 5 and another colon follows at 6.
            // The search from 7 finds the one at 12, so "fire" is accepted.
            if (next == ':')
                // "::" only closes when a further colon follows, as in
                // ":fire::smile:"; otherwise it reads as a scope or a typo.
                is_code = text.find(':', close + 2) != std::string_view::npos;
            else if (joins_word(next))
                is_code = false;
        }
        if (is_code && !name.empty() && name.size() <= kMaxName && is_name(name)) {
            const std::string_view e = lookup(ascii_lower(name));
            if (!e.empty()) {
                out.append(e);
                pos = close + 1;
                // The emoji's closing colon counts as the previous character, which would normally
                // stop the next colon from opening a name; just_expanded lifts that for adjacent
                // shortcodes.
                prev = ':';
                just_expanded = true;
                continue;
            }
        }
        // Not a shortcode: the name is copied as text and its closing colon
        // gets its own chance to open one.
        pos = copy_char(pos);
    }
    return out;
}

// For ":he" this gives headphones, heart and heart_eyes, then check, which holds "he" further in.
std::vector<std::string> complete_shortcode(std::string_view word) {
    if (word.size() < 2 || word[0] != ':')
        return {};
    const std::string_view rest = word.substr(1);
    if (!is_name(rest))  // also refuses a further colon
        return {};
    const std::string prefix = ascii_lower(rest);
    std::vector<std::string> starts, contains;
    for (const Entry& e : kTable) {
        // Finds the first occurrence, so position 0 means the name begins with the typed part.
        const std::size_t at = e.name.find(prefix);
        if (at == std::string_view::npos)
            continue;
        // The trailing space is part of the candidate, so typing can go on right after the emoji
        // name.
        std::string cand = ":" + std::string(e.name) + ": ";
        (at == 0 ? starts : contains).push_back(std::move(cand));
    }
    starts.insert(starts.end(), std::make_move_iterator(contains.begin()),
                  std::make_move_iterator(contains.end()));
    // Names that merely contain the typed part come last, so the cut drops them before any that
    // start with it.
    if (starts.size() > kMaxCandidates)
        starts.resize(kMaxCandidates);
    return starts;
}

}  // namespace plumtrove::emoji
