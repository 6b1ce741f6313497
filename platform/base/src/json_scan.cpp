// The quick reader behind parse_packed. A state file is some megabytes of
// small integers, and nlohmann's lexer, which copies every token into a
// string and converts it with strtoull, spent nearly all of a start's read
// time on them. This reader walks the bytes once and builds the value
// directly, byte arrays straight into their binary form.
//
// It takes only what the full parser takes and gives the same value for it.
// Anything it does not take it leaves to the full parser, which then gives
// the error text (or, for the rare forms this reader skips, the value).
#include <cstring>

#include "hex_digit.hpp"
#include "json.hpp"

namespace pt_base::json::detail {

namespace {

class Scanner {
  public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<Value> document() {
        // A byte order mark is rare enough to leave to the full parser.
        if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF)
            return std::nullopt;
        Value out;
        if (!value(out, 0))
            return std::nullopt;
        skip_ws();
        if (p_ != end_)
            return std::nullopt;
        return out;
    }

  private:
    // A number as the full parser reads it, for the forms taken here:
    // integers that fit 64 bits, unsigned unless written with a minus.
    struct Number {
        bool negative = false;
        std::uint64_t magnitude = 0;
    };

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    // After an integer's digits: the number goes on (more digits, a
    // fraction or an exponent).
    static bool continues_number(char c) { return is_digit(c) || c == '.' || c == 'e' || c == 'E'; }

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // `-`? (`0` | [1-9][0-9]*), with no fraction or exponent after it.
    bool number(Number& n) {
        if (*p_ == '-') {
            n.negative = true;
            ++p_;
        }
        if (p_ == end_ || *p_ < '0' || *p_ > '9')
            return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            std::uint64_t v = 0;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                const auto d = static_cast<std::uint64_t>(*p_ - '0');
                // Past 64 bits the full parser reads a floating point value.
                if (v > (UINT64_MAX - d) / 10)
                    return false;
                v = v * 10 + d;
                ++p_;
            }
            n.magnitude = v;
        }
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))
            return false;
        // The most negative 64-bit integer is the largest magnitude a minus takes.
        if (n.negative && n.magnitude > std::uint64_t{1} << 63)
            return false;
        return true;
    }

    static Value number_value(const Number& n) {
        if (!n.negative)
            return Value(static_cast<Value::number_unsigned_t>(n.magnitude));
        // Negated in unsigned arithmetic: the most negative value has no
        // positive counterpart.
        return Value(static_cast<Value::number_integer_t>(0 - n.magnitude));
    }

    // Four hex digits after `\u`.
    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = pt_base::hex_digit(p_[i]);
            if (d < 0)
                return false;
            out = out << 4 | static_cast<std::uint32_t>(d);
        }
        p_ += 4;
        return true;
    }

    static void put_utf8(std::string& s, std::uint32_t cp) {
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s.push_back(static_cast<char>(0xC0 | cp >> 6));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | cp >> 12));
            s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | cp >> 18));
            s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // One escape after its backslash.
    bool escape(std::string& s) {
        if (p_ == end_)
            return false;
        const char c = *p_++;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                s.push_back(c);
                return true;
            case 'b':
                s.push_back('\b');
                return true;
            case 'f':
                s.push_back('\f');
                return true;
            case 'n':
                s.push_back('\n');
                return true;
            case 'r':
                s.push_back('\r');
                return true;
            case 't':
                s.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        std::uint32_t cp = 0;
        if (!hex4(cp))
            return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false;  // a low surrogate without its high one
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        put_utf8(s, cp);
        return true;
    }

    // The length of the well-formed UTF-8 sequence at p_ (a lead byte of
    // 0x80 or more), or 0.
    std::size_t utf8_length() const {
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const auto left = static_cast<std::size_t>(end_ - p_);
        const auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
            return i < left && u[i] >= lo && u[i] <= hi;
        };
        const unsigned char c = u[0];
        if (c >= 0xC2 && c <= 0xDF)
            return cont(1, 0x80, 0xBF) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            // No overlong forms (E0) and no surrogates (ED).
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
            return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            // No overlong forms (F0) and nothing past U+10FFFF (F4).
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
            return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
        }
        return 0;
    }

    // A string after its opening quote.
    bool string(std::string& s) {
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    break;
                ++p_;
            }
            s.append(run, p_);
            if (p_ == end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c == '\\') {
                ++p_;
                if (!escape(s))
                    return false;
                continue;
            }
            const std::size_t n = utf8_length();
            if (n == 0)
                return false;
            s.append(p_, n);
            p_ += n;
        }
    }

    bool value(Value& out, std::size_t depth) {
        skip_ws();
        if (p_ == end_)
            return false;
        switch (*p_) {
            case '{':
                ++p_;
                return object(out, depth);
            case '[':
                ++p_;
                return array(out, depth);
            case '"': {
                ++p_;
                std::string s;
                if (!string(s))
                    return false;
                out = std::move(s);
                return true;
            }
            case 't':
                out = true;
                return literal("true");
            case 'f':
                out = false;
                return literal("false");
            case 'n':
                out = nullptr;
                return literal("null");
            default: {
                Number n;
                if (!number(n))
                    return false;
                out = number_value(n);
                return true;
            }
        }
    }

    // After `{`; `depth` containers are open around it.
    bool object(Value& out, std::size_t depth) {
        if (depth >= max_depth)
            return false;
        out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (p_ == end_ || *p_ != '"')
                return false;
            ++p_;
            std::string key;
            if (!string(key))
                return false;
            skip_ws();
            if (p_ == end_ || *p_ != ':')
                return false;
            ++p_;
            // A repeated key is refused; the full parser says where.
            auto [it, inserted] = members.emplace(std::move(key), Value());
            if (!inserted || !value(it->second, depth + 1))
                return false;
            skip_ws();
            if (p_ == end_)
                return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_++ != ',')
                return false;
        }
    }

    // After `[`. A non-empty array of integers 0..255 becomes one binary
    // value: its bytes are gathered until an element of another kind comes,
    // which turns them into ordinary elements.
    bool array(Value& out, std::size_t depth) {
        if (depth >= max_depth)
            return false;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out = Value::array();
            return true;
        }
        bytes_.clear();
        for (;;) {
            skip_ws();
            if (p_ == end_)
                return false;
            // One to three digits, then no further part of a number. Any
            // other element (a fourth digit, "01", "1.5") is read again by
            // the general path.
            const char* q = p_;
            unsigned v = 0;
            if (is_digit(*q)) {
                v = static_cast<unsigned>(*q++ - '0');
                if (v != 0)
                    for (int i = 0; i < 2 && q != end_ && is_digit(*q); ++i)
                        v = v * 10 + static_cast<unsigned>(*q++ - '0');
            }
            if (q == p_ || v > 255 || (q != end_ && continues_number(*q)))
                return rest_of_array(out, depth);
            p_ = q;
            bytes_.push_back(static_cast<std::uint8_t>(v));
            skip_ws();
            if (p_ == end_)
                return false;
            if (*p_ == ']') {
                ++p_;
                out = Value::binary(std::vector<std::uint8_t>(bytes_.begin(), bytes_.end()));
                return true;
            }
            if (*p_++ != ',')
                return false;
        }
    }

    // The rest of an array that is not all bytes, from its first element
    // that is no byte: the bytes gathered before it become elements first.
    bool rest_of_array(Value& out, std::size_t depth) {
        out = Value::array();
        auto& a = out.get_ref<Value::array_t&>();
        a.reserve(bytes_.size() + 1);
        for (std::uint8_t b : bytes_)
            a.emplace_back(static_cast<Value::number_unsigned_t>(b));
        for (;;) {
            a.emplace_back();
            if (!value(a.back(), depth + 1))
                return false;
            skip_ws();
            if (p_ == end_)
                return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_++ != ',')
                return false;
        }
    }

    const char* p_;
    const char* end_;
    // The bytes of the array being gathered; reused, as arrays of bytes
    // never nest in one another.
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::optional<Value> scan_packed(std::string_view text) {
    return Scanner(text).document();
}

}  // namespace pt_base::json::detail
