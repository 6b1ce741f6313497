/*
 * Implements a one-line text editor whose cursor is a byte offset kept on grapheme-cluster
 * boundaries. Edits change the UTF-8 text directly and then snap the cursor forward, because
 * joining two pieces of text can merge the clusters around it. Text changes other than cycling
 * itself end an active completion, since its stored byte range would no longer fit. History
 * browsing works on copies of the entries and sets the unsent line aside until the user comes back
 * down to it. Drawing picks a window of whole clusters around the cursor.
 */
#include "text/input.hpp"

#include <utility>

#include "grapheme.hpp"
#include "props.hpp"
#include "text/safe.hpp"
#include "utf8.hpp"

namespace plumtrove::input {
namespace {

// A cluster is white space when every character in it is.
bool is_space_cluster(std::string_view g) {
    // An empty cluster would count as white space, but the callers here pass at least one
    // character.
    for (char32_t c : pt_text::code_points(g))
        if (!pt_text::is_white_space(c))
            return false;
    return true;
}

// The cluster starts of text[0, upto), in order. Walking backwards over a
// long line with prev_grapheme_start would rescan from the start each step.
std::vector<std::size_t> starts_before(std::string_view text, std::size_t upto) {
    std::vector<std::size_t> starts;
    std::size_t pos = 0;
    while (pos < upto) {
        starts.push_back(pos);
        pos = pt_text::next_grapheme_end(text, pos);
    }
    return starts;
}

// Tests for a UTF-8 continuation byte (10xxxxxx). This is weaker than a cluster boundary: a
// position before a combining mark passes.
bool is_char_boundary(std::string_view text, std::size_t pos) {
    if (pos > text.size())
        return false;
    if (pos == 0 || pos == text.size())
        return true;
    return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

bool is_bad_char(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
        return true;
    switch (c) {
        case 0x00AD:   // soft hyphen
        case 0x034F:   // combining grapheme joiner
        case 0x061C:   // Arabic letter mark
        case 0x200B:   // zero-width space
        case 0x200E:   // left-to-right mark
        case 0x200F:   // right-to-left mark
        case 0xFEFF:   // zero-width no-break space
        case 0xFFFC:   // object replacement character
        case 0xE0001:  // language tag
            return true;
        default:
            break;
    }
    // These ranges cover line and paragraph separators with the bidirectional embeddings and
    // overrides, then the word joiner and invisible operators, then the bidirectional isolates.
    return (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Walks from the start of the text, because where a cluster ends can depend on what precedes it.
// The cost grows with the offset.
std::size_t InputLine::snap(std::size_t pos) const {
    if (pos >= text_.size())
        return text_.size();
    std::size_t b = 0;
    while (b < pos)
        b = pt_text::next_grapheme_end(text_, b);
    return b;
}

// Leaves the cursor and the completion alone; callers must put both right afterwards.
void InputLine::replace(std::size_t from, std::size_t to, std::string_view with) {
    text_.replace(from, to - from, with);
}

void InputLine::insert_char(char32_t c) {
    if (is_bad_char(c))
        return;
    // The byte limit is checked before inserting, so a line of exactly 32767 bytes still takes one
    // more character.
    if (text_.size() > kMaxTypedBytes ||
        pt_text::count_graphemes(text_, kMaxClusters) >= kMaxClusters)
        return;
    completion_.reset();
    const std::string enc = pt_text::to_utf8(c);
    text_.insert(cursor_, enc);
    // The new character may fuse its neighbours. U+200D typed between two four-byte emoji that it
    // joins puts the raw offset at 7, and the snap moves it to 11, the end of the joined cluster.
    cursor_ = snap(cursor_ + enc.size());
}

void InputLine::insert_str(std::string_view s) {
    completion_.reset();
    const std::size_t have = pt_text::count_graphemes(text_, kMaxClusters);
    const std::size_t allowance = have >= kMaxClusters ? 0 : kMaxClusters - have;
    if (allowance == 0 || s.empty())
        return;
    // Tabs are replaced before the cleaning so that the words they separate stay apart.
    std::string tabless(s);
    for (char& ch : tabless)
        if (ch == '\t')
            ch = ' ';
    const std::string clean = safe::safe(tabless, allowance);
    text_.insert(cursor_, clean);
    cursor_ = snap(cursor_ + clean.size());
}

void InputLine::left() {
    cursor_ = prev_boundary();
}

void InputLine::right() {
    cursor_ = next_boundary();
}

std::size_t InputLine::prev_boundary() const {
    return cursor_ == 0 ? 0 : pt_text::prev_grapheme_start(text_, cursor_);
}

std::size_t InputLine::next_boundary() const {
    return cursor_ >= text_.size() ? text_.size() : pt_text::next_grapheme_end(text_, cursor_);
}

// Skips white space, then the word after it: in "ab  cd" the cursor goes from 2 to 6.
void InputLine::word_right() {
    std::size_t pos = cursor_;
    const std::string_view t = text_;
    while (pos < t.size()) {
        const std::size_t e = pt_text::next_grapheme_end(t, pos);
        if (!is_space_cluster(t.substr(pos, e - pos)))
            break;
        pos = e;
    }
    while (pos < t.size()) {
        const std::size_t e = pt_text::next_grapheme_end(t, pos);
        if (is_space_cluster(t.substr(pos, e - pos)))
            break;
        pos = e;
    }
    cursor_ = pos;
}

void InputLine::word_left() {
    if (cursor_ == 0)
        return;
    const std::string_view t = text_;
    const auto starts = starts_before(t, cursor_);
    std::size_t i = starts.size();  // clusters [0, i) lie before the walk's position
    std::size_t pos = cursor_;
    // pos is the end of cluster i - 1 at each step, so the slice is exactly that cluster. In "ab
    // cd" the two loops take the cursor from 6 to 4, and the next call from 4 to 0.
    while (i > 0 && is_space_cluster(t.substr(starts[i - 1], pos - starts[i - 1]))) {
        pos = starts[--i];
    }
    while (i > 0 && !is_space_cluster(t.substr(starts[i - 1], pos - starts[i - 1]))) {
        pos = starts[--i];
    }
    cursor_ = pos;
}

void InputLine::backspace() {
    completion_.reset();
    if (cursor_ == 0)
        return;
    const std::size_t from = prev_boundary();
    replace(from, cursor_, "");
    // Removing a letter between two regional indicators can join them into one flag, leaving the
    // old offset inside it.
    cursor_ = snap(from);
}

void InputLine::del() {
    completion_.reset();
    if (cursor_ >= text_.size())
        return;
    replace(cursor_, next_boundary(), "");
    cursor_ = snap(cursor_);
}

void InputLine::kill_to_start() {
    completion_.reset();
    text_.erase(0, cursor_);
    cursor_ = 0;
}

void InputLine::kill_to_end() {
    completion_.reset();
    text_.resize(cursor_);
}

// With the cursor at the end of "one two  ", the head is trimmed to 7 bytes, the scan stops at 4,
// and bytes 4 to 9 go, leaving "one ".
void InputLine::kill_word_back() {
    completion_.reset();
    const std::string_view head =
        pt_text::trim_white_space_end(std::string_view(text_).substr(0, cursor_));
    // The deletion starts just after the last white-space character of the
    // trimmed head: the word and the spaces after it go, earlier spaces stay.
    std::size_t from = head.size();
    while (from > 0) {
        const auto d = pt_text::decode_before(head, from);
        if (pt_text::is_white_space(d.cp))
            break;
        from -= d.len;
    }
    replace(from, cursor_, "");
    cursor_ = snap(from);
}

void InputLine::kill_word_forward() {
    completion_.reset();
    const std::size_t from = cursor_;
    // Moves the cursor only to find the end of the deletion; it is set back to the start below.
    word_right();
    replace(from, cursor_, "");
    cursor_ = snap(from);
}

// Needs a valid index. The entry is copied, so editing it leaves the history unchanged, and moving
// to another entry drops the edits.
void InputLine::show_entry(std::size_t pos) {
    hist_pos_ = pos;
    text_ = history_[pos];
    cursor_ = text_.size();
    completion_.reset();
}

void InputLine::history_prev() {
    if (history_.empty())
        return;
    if (hist_pos_) {
        show_entry(*hist_pos_ > 0 ? *hist_pos_ - 1 : 0);
    } else {
        // Saved only when browsing begins; saving on later steps would overwrite the unsent line
        // with a history entry.
        saved_ = text_;
        show_entry(history_.size() - 1);
    }
}

void InputLine::history_next() {
    if (!hist_pos_)
        return;
    if (*hist_pos_ + 1 < history_.size()) {
        show_entry(*hist_pos_ + 1);
        return;
    }
    hist_pos_.reset();
    text_ = std::exchange(saved_, std::string());
    cursor_ = text_.size();
    completion_.reset();
}

std::string InputLine::submit() {
    std::string taken = std::exchange(text_, std::string());
    cursor_ = 0;
    // Browsing must end here, as dropping the oldest entry below shifts the indices.
    hist_pos_.reset();
    completion_.reset();
    if (!pt_text::is_blank(taken) && (history_.empty() || history_.back() != taken)) {
        history_.push_back(taken);
        if (history_.size() > kMaxHistory)
            history_.pop_front();
    }
    return taken;
}

void InputLine::load(std::string_view s) {
    text_.assign(s);
    cursor_ = text_.size();
    completion_.reset();
}

void InputLine::clear() {
    text_.clear();
    cursor_ = 0;
    hist_pos_.reset();
    completion_.reset();
}

void InputLine::start_completion(std::size_t start, std::vector<std::string> cands) {
    if (cursor_ < start || cands.empty() || !is_char_boundary(text_, start))
        return;
    const bool single = cands.size() == 1;
    // The range ends at the cursor, and the missing index makes the cycle call below pick the
    // first candidate.
    completion_ = Completion{std::move(cands), start, cursor_, std::nullopt};
    cycle(false);
    // With one candidate there is nothing to cycle: the next Tab starts over.
    if (single)
        completion_.reset();
}

// Moving the cursor does not end a completion: the stored range stays valid while the text is
// unchanged, and cycling brings the cursor back.
void InputLine::cycle(bool backwards) {
    if (!completion_)
        return;
    Completion& c = *completion_;
    const std::size_t n = c.cands.size();
    std::size_t i;
    if (!c.index)
        i = backwards ? n - 1 : 0;
    else
        i = backwards ? (*c.index + n - 1) % n : (*c.index + 1) % n;
    c.index = i;
    replace(c.start, c.end, c.cands[i]);
    // The range now covers the candidate just written, so the next step replaces it whole.
    // Replacing ":fi" at 0 with ":file: " moves the end from 3 to 7.
    c.end = c.start + c.cands[i].size();
    cursor_ = snap(c.end);
}

View InputLine::view(std::size_t w) const {
    if (w == 0)
        return {};
    const std::string_view t = text_;
    // Strictly less, so that a column is left for the cursor after the last character.
    if (safe::width(t) < w)
        return {text_, safe::width(t.substr(0, cursor_))};

    // Keep a little of the text after the cursor in view, plus the cursor cell.
    const std::size_t after = safe::width(t.substr(cursor_));
    // With 100 one-column characters, width 20 and the cursor at 50, the margin is 5 + 1 and 14
    // columns remain before the cursor, so the window shows 36 to 56. With the cursor at the end
    // the margin is 1, and the cursor sits in the last column.
    const std::size_t margin = std::min(after, w / 4) + 1;
    const std::size_t before_budget = w > margin ? w - margin : 0;

    const auto starts = starts_before(t, cursor_);
    std::size_t from = cursor_, col = 0;
    for (std::size_t i = starts.size(); i > 0; --i) {
        const std::size_t gw = safe::gwidth(t.substr(starts[i - 1], from - starts[i - 1]));
        if (col + gw > before_budget)
            break;
        col += gw;
        from = starts[i - 1];
    }

    // Uses the columns really taken on the left, so space lost to a wide cluster that did not fit
    // goes to the right side.
    const std::size_t after_budget = w > col ? w - col : 0;
    std::size_t to = cursor_, used = 0;
    while (to < t.size()) {
        const std::size_t e = pt_text::next_grapheme_end(t, to);
        const std::size_t gw = safe::gwidth(t.substr(to, e - to));
        if (used + gw > after_budget)
            break;
        used += gw;
        to = e;
    }
    return {std::string(t.substr(from, to - from)), col};
}

}  // namespace plumtrove::input
