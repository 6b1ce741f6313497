// UTF-8 without ICU: strict validation, lossy decoding and code-point
// iteration. Every text function of this library reads ill-formed input the
// same way: each maximal ill-formed subpart (the longest start of a valid
// sequence, or one stray byte) is one U+FFFD, as the Unicode standard
// recommends and as the lossy decoder writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pt_text {

inline constexpr char32_t kReplacement = U'\uFFFD';
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

// True for a Unicode scalar value: at most U+10FFFF and not a surrogate.
constexpr bool is_scalar(char32_t c) noexcept {
    return c <= kMaxCodePoint && (c < 0xD800 || c > 0xDFFF);
}

// --- Validation -----------------------------------------------------------

// True when every byte is below 0x80; checks eight bytes at a time, so
// callers can skip segmentation for plain ASCII.
bool is_ascii(std::string_view bytes) noexcept;

bool is_valid_utf8(std::string_view bytes) noexcept;
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

// The byte offset of the first ill-formed sequence, or nothing when the
// whole input is well-formed UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) noexcept;

// The bytes as text when they are well-formed UTF-8; otherwise the error
// "invalid UTF-8 at byte {offset}".
pt_base::Result<std::string> utf8_strict(std::span<const std::uint8_t> bytes);

// The bytes as text, each maximal ill-formed subpart replaced by U+FFFD.
// Well-formed input comes back byte for byte.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// --- Code points ----------------------------------------------------------

// One decoded character and the number of bytes it took (1 to 4). An
// ill-formed subpart decodes to U+FFFD with the subpart's length.
struct Decoded {
    char32_t cp;
    std::size_t len;
};

// Decodes the character that starts at byte `pos`; requires pos < size.
Decoded decode_at(std::string_view text, std::size_t pos) noexcept;
// Decodes the character that ends at byte `end`; requires 0 < end <= size
// and `end` to be a character boundary. Agrees with decode_at on every input.
Decoded decode_before(std::string_view text, std::size_t end) noexcept;

// Appends the UTF-8 form of `c`; a non-scalar value appends U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(char32_t c);
std::string to_utf8(std::u32string_view chars);
std::u32string to_utf32(std::string_view text);

// Number of characters in the text.
std::size_t count_code_points(std::string_view text) noexcept;
// The longest prefix of `text` that holds at most `n` characters.
std::string_view take_code_points(std::string_view text, std::size_t n) noexcept;

// A forward range over the characters of a text:
//   for (char32_t c : code_points(s)) ...
// The iterator also tells the byte offset of the current character.
class CodePoints {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = char32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = char32_t;

        iterator() = default;
        iterator(std::string_view text, std::size_t pos) noexcept : text_(text), pos_(pos) {
            load();
        }
        char32_t operator*() const noexcept { return cur_.cp; }
        // Byte offset and length of the current character.
        std::size_t offset() const noexcept { return pos_; }
        std::size_t length() const noexcept { return cur_.len; }
        iterator& operator++() noexcept {
            pos_ += cur_.len;
            load();
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const noexcept { return pos_ == o.pos_; }

      private:
        void load() noexcept {
            cur_ = pos_ < text_.size() ? decode_at(text_, pos_) : Decoded{0, 0};
        }
        std::string_view text_;
        std::size_t pos_ = 0;
        Decoded cur_{0, 0};
    };

    explicit CodePoints(std::string_view text) noexcept : text_(text) {}
    iterator begin() const noexcept { return {text_, 0}; }
    iterator end() const noexcept { return {text_, text_.size()}; }

  private:
    std::string_view text_;
};

inline CodePoints code_points(std::string_view text) noexcept {
    return CodePoints(text);
}

}  // namespace pt_text
