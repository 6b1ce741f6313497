#pragma once

// The one-line editor behind the chat and command input and the overlays'
// fields. The cursor is a byte offset that always sits on a grapheme-cluster
// boundary; invisible and control characters are refused; the line is capped
// at 4096 clusters. No operation fails: what cannot be done is ignored and
// leaves the line as it was.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msg.hpp"

namespace plumtrove::input {

// The active completion: the candidates replace text[start, end).
struct Completion {
    std::vector<std::string> cands;  // never empty
    std::size_t start = 0;           // byte offsets into the text
    std::size_t end = 0;
    std::optional<std::size_t> index;  // the candidate shown; none before the first
};

// What the screen draws: the visible part of the line and the cursor's
// column within it.
struct View {
    std::string text;
    std::size_t cursor_col = 0;
    bool operator==(const View&) const = default;
};

// True for a character that may never be typed into a line: controls,
// invisible formatting characters and bidirectional controls. The joiners
// U+200C and U+200D are allowed.
bool is_bad_char(char32_t c);

class InputLine {
  public:
    // A line holds no more than one chat message may carry.
    static constexpr std::size_t kMaxClusters = pt_proto::msg::kMaxChatTextBytes;
    static constexpr std::size_t kMaxTypedBytes = 32767;
    static constexpr std::size_t kMaxHistory = 200;

    // The line being edited. Read freely; change only through the
    // operations below.
    const std::string& text() const { return text_; }
    std::size_t cursor() const { return cursor_; }
    // Home and End: the cursor straight to the start or the end.
    void home() { cursor_ = 0; }
    void end() { cursor_ = text_.size(); }
    bool completing() const { return completion_.has_value(); }
    const std::optional<Completion>& completion() const { return completion_; }
    const std::deque<std::string>& history() const { return history_; }
    bool browsing() const { return hist_pos_.has_value(); }

    // One typed character at the cursor; refused characters and typing into
    // a full line (4096 clusters, or more than 32767 bytes) are ignored.
    void insert_char(char32_t c);
    // Pasted or preset text at the cursor: tabs become spaces, the text is
    // cleaned for display (line feeds and invisible characters go) and cut
    // to what the line still allows.
    void insert_str(std::string_view s);

    void left();
    void right();
    // The start of the cluster before the cursor (0 at the start) and the
    // end of the cluster after it (the cursor at the end).
    std::size_t prev_boundary() const;
    std::size_t next_boundary() const;
    void word_left();
    void word_right();

    void backspace();
    void del();
    void kill_to_start();
    void kill_to_end();
    void kill_word_back();
    void kill_word_forward();

    // Up and Down: the first Up saves the unsent line and shows the newest
    // entry; Down past the newest puts the unsent line back.
    void history_prev();
    void history_next();

    // The whole text, leaving the line empty; a non-blank line that differs
    // from the newest entry is recorded (200 newest kept).
    std::string submit();
    // Replaces the text; the cursor goes to the end.
    void load(std::string_view s);
    void clear();

    // Offers candidates for text[start, cursor) and shows the first. Ignored
    // when start lies after the cursor or off a character boundary, or the
    // list is empty. A single candidate is applied and the completion ends.
    void start_completion(std::size_t start, std::vector<std::string> cands);
    // Tab and Shift-Tab while completing: the next or previous candidate,
    // wrapping around.
    void cycle(bool backwards);

    // The horizontally scrolled window for `width` columns: the whole line
    // when it fits, else a window that keeps the cursor in view with some
    // text after it. Wide clusters that do not fit are left out, never cut.
    View view(std::size_t width) const;

  private:
    // The next cluster start at or after `pos`, or the end of the text.
    std::size_t snap(std::size_t pos) const;
    void replace(std::size_t from, std::size_t to, std::string_view with);
    void show_entry(std::size_t pos);

    std::string text_;
    std::size_t cursor_ = 0;
    std::deque<std::string> history_;  // oldest first
    std::optional<std::size_t> hist_pos_;
    std::string saved_;
    std::optional<Completion> completion_;
};

}  // namespace plumtrove::input
