#include "json.hpp"

#include <algorithm>
#include <string>

namespace pt_base::json {

namespace {

// Appends the parts; plain operator+ chains trip a false -Wrestrict in g++ 12
// at -O3.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts)
        out.append(p);
    return out;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; users get
// the sentence after it.
std::string strip_prefix(const char* what) {
    std::string s(what);
    if (s.starts_with("[json.exception.")) {
        auto end = s.find("] ");
        if (end != std::string::npos)
            s.erase(0, end + 2);
    }
    return s;
}

// Builds the document like nlohmann's own DOM parser, but stops at a key
// that the object being built already has, and at nesting deeper than
// max_depth. nlohmann's parser is iterative, and so is this builder; the
// depth limit still matters, since every later walk over a value (reading
// records, dumping, comparing) may recurse once per level.
//
// With `pack_bytes`, a non-empty array whose elements are all unsigned
// integers 0..255 becomes one binary value: a state file is mostly such
// arrays, and one value per byte cost most of the time of reading it. Bytes
// are gathered while the array holds nothing else; the first element of
// another kind turns what was gathered back into ordinary elements.
class StrictBuilder {
  public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    StrictBuilder(Value& root, bool pack_bytes) : root_(root), pack_bytes_(pack_bytes) {}

    bool null() { return put(nullptr); }
    bool boolean(bool b) { return put(b); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) {
        if (v <= 255 && !bytes_.empty() && bytes_.back().open) {
            bytes_.back().gathered.push_back(static_cast<std::uint8_t>(v));
            return true;
        }
        return put(v);
    }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& s) { return put(std::move(s)); }
    bool binary(binary_t&) {
        error_ = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) {
        if (!deeper())
            return false;
        Value* v = place(Value::object());
        stack_.push_back(v);
        keys_.push_back(nullptr);
        if (pack_bytes_)
            bytes_.push_back(Gathering{false, {}});
        return true;
    }
    bool key(string_t& k) {
        Value& obj = *stack_.back();
        auto [it, inserted] = obj.get_ref<Value::object_t&>().emplace(std::move(k), Value());
        if (!inserted) {
            error_ = cat({"duplicate field `", it->first, "`"});
            std::string where = path();
            if (!where.empty())
                error_.append(" at ").append(where);
            return false;
        }
        member_ = &it->second;
        keys_.back() = &it->first;
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        keys_.pop_back();
        if (pack_bytes_)
            bytes_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!deeper())
            return false;
        Value* v = place(Value::array());
        stack_.push_back(v);
        keys_.push_back(nullptr);
        if (pack_bytes_)
            bytes_.push_back(Gathering{true, {}});
        return true;
    }
    bool end_array() {
        if (pack_bytes_) {
            Gathering& g = bytes_.back();
            if (g.open && !g.gathered.empty())
                *stack_.back() = Value::binary(std::move(g.gathered));
            bytes_.pop_back();
        }
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = strip_prefix(ex.what());
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    bool deeper() {
        if (stack_.size() < max_depth)
            return true;
        error_ = cat({"nesting deeper than ", std::to_string(max_depth), " levels"});
        return false;
    }

    template <class V>
    bool put(V&& v) {
        place(Value(std::forward<V>(v)));
        return true;
    }

    Value* place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& top = *stack_.back();
        if (top.is_array()) {
            auto& a = top.get_ref<Value::array_t&>();
            if (!bytes_.empty() && bytes_.back().open)
                unpack_gathered(a);
            a.push_back(std::move(v));
            return &a.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    // The path of the object being built, for the duplicate-key text: each
    // open container below it is being filled at its last element or its
    // current key.
    std::string path() const {
        std::vector<Where> chain(1);
        chain.reserve(stack_.size());
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            const Value& c = *stack_[i];
            if (c.is_array())
                chain.push_back(chain.back().element(c.size() - 1));
            else if (keys_[i])
                chain.push_back(chain.back().member(*keys_[i]));
        }
        return chain.back().str();
    }

    // The array being filled holds something other than bytes: the bytes
    // gathered so far become its first elements.
    void unpack_gathered(Value::array_t& a) {
        Gathering& g = bytes_.back();
        a.reserve(g.gathered.size() + 1);
        for (std::uint8_t b : g.gathered)
            a.emplace_back(static_cast<number_unsigned_t>(b));
        g.gathered.clear();
        g.open = false;
    }

    // Per open container with `pack_bytes`: whether it is an array that has
    // held only bytes so far, and those bytes.
    struct Gathering {
        bool open = false;
        std::vector<std::uint8_t> gathered;
    };

    Value& root_;
    const bool pack_bytes_;
    std::vector<Gathering> bytes_;
    std::vector<Value*> stack_;
    std::vector<const std::string*> keys_;  // per open object: the key being filled
    Value* member_ = nullptr;
    std::string error_;
};

}  // namespace

namespace {
// nlohmann's lexer takes a NUL byte for the end of the input, so a value
// followed by a NUL and anything at all reads as that value alone. No JSON
// text holds a NUL (not even inside a string), so one that is still there
// after a value was read follows it.
Error nul_after_value(std::string_view text, std::size_t at) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return Error("parse error at line " + std::to_string(line) + ", column " +
                 std::to_string(column) + ": a NUL byte after the value; expected end of input");
}

Result<Value> parse_with(std::string_view text, bool pack_bytes) {
    Value root;
    StrictBuilder builder(root, pack_bytes);
    try {
        bool ok = Value::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::detail::input_format_t::json, true);
        if (!ok)
            return fail(builder.error().empty() ? "invalid JSON" : builder.error());
    } catch (const std::exception& e) {
        return fail(strip_prefix(e.what()));
    }
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(nul_after_value(text, nul));
    return root;
}
}  // namespace

Result<Value> parse(std::string_view text) {
    return parse_with(text, false);
}

Result<Value> parse_packed(std::string_view text) {
    if (auto quick = detail::scan_packed(text))
        return std::move(*quick);
    return parse_with(text, true);
}

Result<Value> detail::parse_packed_full(std::string_view text) {
    return parse_with(text, true);
}

namespace {
Result<std::string> dump(const Ordered& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const std::exception& e) {
        return fail(strip_prefix(e.what()));
    }
}
}  // namespace

Result<std::string> dump_pretty(const Ordered& value) {
    return dump(value, 2);
}
Result<std::string> dump_compact(const Ordered& value) {
    return dump(value, -1);
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string Where::str() const {
    // Walked from the leaf up, written from the root down: one pass each,
    // no recursion, whatever the depth.
    std::vector<const Where*> chain;
    for (const Where* w = this; w->parent; w = w->parent)
        chain.push_back(w);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const Where& w = **it;
        if (w.is_index) {
            out.append("[").append(std::to_string(w.index)).append("]");
        } else {
            if (!out.empty())
                out.push_back('.');
            out.append(w.key);
        }
    }
    return out;
}

Error error_at(const Where& where, std::string_view what) {
    std::string at = where.str();
    if (at.empty())
        return Error(std::string(what));
    return Error(cat({at, ": ", what}));
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Value::value_t::number_integer:
            return cat({"integer `", std::to_string(v.get<std::int64_t>()), "`"});
        case Value::value_t::number_unsigned:
            return cat({"integer `", std::to_string(v.get<std::uint64_t>()), "`"});
        case Value::value_t::number_float:
            return cat({"floating point `", v.dump(), "`"});
        case Value::value_t::string:
            return "string";
        case Value::value_t::array:
        case Value::value_t::binary:
            return "list";
        case Value::value_t::object:
            return "map";
        default:
            return "value";
    }
}

namespace detail {

Error wrong_type(const Value& v, const Where& w, std::string_view expected) {
    return error_at(w, cat({"invalid type: ", describe(v), ", expected ", expected}));
}

Error wrong_record_length(const Where& w, std::size_t found, std::size_t fields) {
    return error_at(w, cat({"invalid length ", std::to_string(found), ", expected a record of ",
                            std::to_string(fields), " fields"}));
}

Error missing_field(const Where& w, std::string_view key) {
    return error_at(w, cat({"missing field `", key, "`"}));
}

Status read_unsigned(const Value& v, std::uint64_t max, std::string_view what, const Where& w,
                     std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        std::uint64_t x = v.get<std::uint64_t>();
        if (x > max)
            return std::unexpected(error_at(
                w, cat({"invalid value: integer `", std::to_string(x), "`, expected ", what})));
        out = x;
        return {};
    }
    if (v.is_number_integer()) {
        // The parser gives "-0" as a signed zero; it is still zero.
        std::int64_t x = v.get<std::int64_t>();
        if (x == 0) {
            out = 0;
            return {};
        }
        return std::unexpected(error_at(
            w, cat({"invalid value: integer `", std::to_string(x), "`, expected ", what})));
    }
    return std::unexpected(wrong_type(v, w, what));
}

Status read_bool(const Value& v, const Where& w, bool& out) {
    if (!v.is_boolean())
        return std::unexpected(wrong_type(v, w, "a boolean"));
    out = v.get<bool>();
    return {};
}

Status read_string(const Value& v, const Where& w, std::string& out) {
    if (!v.is_string())
        return std::unexpected(wrong_type(v, w, "a string"));
    out = v.get_ref<const Value::string_t&>();
    return {};
}

Status read_path(const Value& v, const Where& w, std::filesystem::path& out) {
    if (!v.is_string())
        return std::unexpected(wrong_type(v, w, "a path string"));
    out = std::filesystem::path(v.get_ref<const Value::string_t&>());
    return {};
}

Value unpacked(const Value& v) {
    Value out = Value::array();
    auto& a = out.get_ref<Value::array_t&>();
    const auto& b = v.get_binary();
    a.reserve(b.size());
    for (std::uint8_t x : b)
        a.emplace_back(static_cast<std::uint64_t>(x));
    return out;
}

Status read_bytes(const Value& v, const Where& w, std::size_t fixed_len, std::uint8_t* fixed,
                  std::vector<std::uint8_t>* var) {
    if (v.is_binary()) {
        const auto& b = v.get_binary();
        if (fixed && b.size() != fixed_len)
            return std::unexpected(
                error_at(w, cat({"invalid length ", std::to_string(b.size()), ", expected ",
                                 std::to_string(fixed_len), " bytes"})));
        if (var)
            var->assign(b.begin(), b.end());
        else
            std::copy(b.begin(), b.end(), fixed);
        return {};
    }
    if (!v.is_array())
        return std::unexpected(wrong_type(v, w, "a byte array"));
    const auto& a = v.get_ref<const Value::array_t&>();
    if (fixed && a.size() != fixed_len)
        return std::unexpected(
            error_at(w, cat({"invalid length ", std::to_string(a.size()), ", expected ",
                             std::to_string(fixed_len), " bytes"})));
    if (var)
        var->resize(a.size());
    std::uint8_t* dst = fixed ? fixed : var->data();
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Fast path: the common case is a small unsigned integer.
        if (a[i].is_number_unsigned()) {
            std::uint64_t x = a[i].get<std::uint64_t>();
            if (x <= 255) {
                dst[i] = static_cast<std::uint8_t>(x);
                continue;
            }
        }
        std::uint64_t x = 0;
        auto st = read_unsigned(a[i], 255, "a byte (0 to 255)", w.element(i), x);
        if (!st)
            return st;
        dst[i] = static_cast<std::uint8_t>(x);
    }
    return {};
}

Status write_path(Ordered& out, const std::filesystem::path& p, const Where& w) {
    const std::string& s = p.native();
    if (!is_valid_utf8(s))
        return std::unexpected(error_at(w, "path is not valid Unicode"));
    out = s;
    return {};
}

}  // namespace detail

}  // namespace pt_base::json
