// Extended grapheme clusters (Unicode Standard Annex #29, the Unicode version
// of the linked ICU): the unit the user sees as one character. Segmentation
// is a pure function of the text; ill-formed bytes read as U+FFFD (utf8.hpp),
// so every byte belongs to exactly one cluster.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace pt_text {

// The byte offset where the cluster that starts at `pos` ends. `pos` must be
// a cluster boundary (0, or an end returned before) and below text.size().
std::size_t next_grapheme_end(std::string_view text, std::size_t pos) noexcept;

// The start of the cluster that ends at `pos` (0 < pos <= size, a boundary).
// Walks from the start of the text, so it costs O(pos); meant for cursor
// movement on short texts.
std::size_t prev_grapheme_start(std::string_view text, std::size_t pos) noexcept;

// True when `pos` (0 to size) lies between two clusters. O(pos).
bool is_grapheme_boundary(std::string_view text, std::size_t pos) noexcept;

// Number of clusters, counting stops at `limit`.
std::size_t count_graphemes(std::string_view text,
                            std::size_t limit = static_cast<std::size_t>(-1)) noexcept;

// The longest prefix of `text` made of at most `n` whole clusters.
std::string_view take_graphemes(std::string_view text, std::size_t n) noexcept;

// A forward range over the clusters of a text, each a view into it:
//   for (std::string_view g : graphemes(s)) ...
class Graphemes {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        iterator() = default;
        iterator(std::string_view text, std::size_t pos) noexcept : text_(text), pos_(pos) {
            end_ = pos_ < text_.size() ? next_grapheme_end(text_, pos_) : pos_;
        }
        std::string_view operator*() const noexcept { return text_.substr(pos_, end_ - pos_); }
        // Byte offset of the current cluster.
        std::size_t offset() const noexcept { return pos_; }
        iterator& operator++() noexcept {
            pos_ = end_;
            end_ = pos_ < text_.size() ? next_grapheme_end(text_, pos_) : pos_;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const noexcept { return pos_ == o.pos_; }

      private:
        std::string_view text_;
        std::size_t pos_ = 0;
        std::size_t end_ = 0;
    };

    explicit Graphemes(std::string_view text) noexcept : text_(text) {}
    iterator begin() const noexcept { return {text_, 0}; }
    iterator end() const noexcept { return {text_, text_.size()}; }

  private:
    std::string_view text_;
};

inline Graphemes graphemes(std::string_view text) noexcept {
    return Graphemes(text);
}

}  // namespace pt_text
