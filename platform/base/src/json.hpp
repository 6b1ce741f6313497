// Strict JSON documents on nlohmann-json.
//
// Writing: a record's keys come out in the order of its field table; byte
// arrays are arrays of integers, optional values are null, paths are strings.
// Reading: exactly one value (only whitespace may follow), a key repeated in
// one object is refused, a value of the wrong form is refused (a negative or
// fractional number where an unsigned integer is asked, a byte array of the
// wrong length, a string where a list is expected), a missing required key is
// refused; unknown keys are ignored and a missing optional key reads as its
// default. A record may also be given as a JSON array of its values in table
// order (nothing writes that form).
//
// A record type opts in by specialising Record<T> with a static fields()
// returning a std::tuple of req()/opt() entries:
//
//   template <> struct pt_base::json::Record<Pin> {
//       static const auto& fields() {
//           static const auto f = std::tuple{req("key", &Pin::key), opt("seq", &Pin::seq)};
//           return f;
//       }
//   };
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace pt_base::json {

// What the reader builds: members sorted by key, for quick lookup.
using Value = nlohmann::json;
// What writers build: members in insertion order.
using Ordered = nlohmann::ordered_json;

// Nesting allowed in a document: far above any document we write, low
// enough that walking a value recursively is always safe.
inline constexpr std::size_t max_depth = 512;

// Parses exactly one JSON value; only whitespace may follow it. A key that
// occurs twice in one object is refused, and so is nesting deeper than
// max_depth. The error's message is the reader's description ("duplicate
// field `nick` at rooms[0]", "nesting deeper than 512 levels", "parse error
// at line 1, column 1: ...").
Result<Value> parse(std::string_view text);
// The same, but every non-empty array of integers 0..255 comes out as one
// binary value (a state file is mostly such arrays: this reads it several
// times quicker). The readers below take either form and say the same of
// both; nothing else should see such a value. A well-formed document is read
// in one pass over its bytes (detail::scan_packed); any other goes through
// the full parser, whose error texts are the ones given.
Result<Value> parse_packed(std::string_view text);

// Two spaces per nesting level, one member or element per line, [] and {}
// for empty containers, no newline at the end. Fails on a string that is not
// valid UTF-8.
Result<std::string> dump_pretty(const Ordered& value);
// No spaces and no line breaks.
Result<std::string> dump_compact(const Ordered& value);

bool is_valid_utf8(std::string_view text);

// Where a value sits in a document, for error texts: "rooms[2].id". Built on
// the stack while reading; rendered only when something is wrong.
struct Where {
    const Where* parent = nullptr;
    std::string_view key;
    std::size_t index = 0;
    bool is_index = false;

    Where member(std::string_view k) const { return Where{this, k, 0, false}; }
    Where element(std::size_t i) const { return Where{this, {}, i, true}; }
    // Empty for the document itself.
    std::string str() const;
};

// "{where}: {what}", or just {what} at the top of the document.
Error error_at(const Where& where, std::string_view what);
// The kind of a value for "invalid type" texts: "null", "string", "integer `-3`", ...
std::string describe(const Value& value);

template <class R, class T>
struct Field {
    std::string_view key;
    T R::*member;
    bool required;
    T fallback;  // read when the key is missing and not required
};

template <class R, class T>
Field<R, T> req(std::string_view key, T R::*member) {
    return Field<R, T>{key, member, true, T{}};
}
template <class R, class T>
Field<R, T> opt(std::string_view key, T R::*member, T fallback = T{}) {
    return Field<R, T>{key, member, false, std::move(fallback)};
}

template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
    Record<T>::fields();
};

namespace detail {

template <class T>
struct IsStdArray : std::false_type {};
template <class E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
// std::array<uint8_t, N> and std::vector<uint8_t>: written as arrays of integers.
template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};
template <>
struct IsByteArray<std::vector<std::uint8_t>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

Status read_unsigned(const Value& v, std::uint64_t max, std::string_view what, const Where& w,
                     std::uint64_t& out);
Status read_bool(const Value& v, const Where& w, bool& out);
Status read_string(const Value& v, const Where& w, std::string& out);
Status read_path(const Value& v, const Where& w, std::filesystem::path& out);
Status read_bytes(const Value& v, const Where& w, std::size_t fixed_len, std::uint8_t* fixed,
                  std::vector<std::uint8_t>* var);
// A packed byte array (see parse_packed) as the list of integers it was.
Value unpacked(const Value& v);
// The quick reader that parse_packed tries first: the same value for every
// text it takes; nullopt for a text it leaves to the full parser (anything
// wrong, so that the error texts stay the full parser's, and the forms no
// file of ours holds: fractions, exponents, integers past 64 bits, a byte
// order mark).
std::optional<Value> scan_packed(std::string_view text);
// parse_packed with the full parser alone; for comparing the two.
Result<Value> parse_packed_full(std::string_view text);
Status write_path(Ordered& out, const std::filesystem::path& p, const Where& w);
Error wrong_type(const Value& v, const Where& w, std::string_view expected);
Error wrong_record_length(const Where& w, std::size_t found, std::size_t fields);
Error missing_field(const Where& w, std::string_view key);

}  // namespace detail

template <class T>
Status read(const Value& v, const Where& w, T& out);
template <class T>
Status write(Ordered& out, const T& v, const Where& w);

namespace detail {

template <class R, class F>
Status read_member(const Value& obj, const Where& w, R& out, const F& f) {
    auto it = obj.find(f.key);
    if (it == obj.end()) {
        if (f.required)
            return std::unexpected(missing_field(w, f.key));
        out.*f.member = f.fallback;
        return {};
    }
    return read(*it, w.member(f.key), out.*f.member);
}

template <class R, class F>
Status read_element(const Value& arr, std::size_t i, const Where& w, R& out, const F& f) {
    if (i >= arr.size()) {
        if (f.required)
            return std::unexpected(missing_field(w, f.key));
        out.*f.member = f.fallback;
        return {};
    }
    return read(arr[i], w.member(f.key), out.*f.member);
}

template <class R>
Status read_record(const Value& v, const Where& w, R& out) {
    const auto& fields = Record<R>::fields();
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    Status st;
    if (v.is_object()) {
        std::apply([&](const auto&... f) { (void)((st = read_member(v, w, out, f)) && ...); },
                   fields);
        return st;
    }
    if (v.is_array()) {
        if (v.size() > n)
            return std::unexpected(wrong_record_length(w, v.size(), n));
        std::size_t i = 0;
        std::apply([&](const auto&... f) { (void)((st = read_element(v, i++, w, out, f)) && ...); },
                   fields);
        return st;
    }
    return std::unexpected(wrong_type(v, w, "a record"));
}

template <class R>
Status write_record(Ordered& out, const R& r, const Where& w) {
    out = Ordered::object();
    Status st;
    std::apply(
        [&](const auto&... f) {
            (void)((st = [&]() -> Status {
                       Ordered child;
                       auto s = write(child, r.*f.member, w.member(f.key));
                       if (!s)
                           return s;
                       out.emplace(std::string(f.key), std::move(child));
                       return {};
                   }()) &&
                   ...);
        },
        Record<R>::fields());
    return st;
}

}  // namespace detail

template <class T>
Status read(const Value& v, const Where& w, T& out) {
    if constexpr (!detail::IsByteArray<T>::value) {
        // Anything but a byte array reads a packed list as the list it was.
        if (v.is_binary())
            return read(detail::unpacked(v), w, out);
    }
    if constexpr (std::is_same_v<T, bool>) {
        return detail::read_bool(v, w, out);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        constexpr std::string_view names[] = {"u8", "u16", "u32", "u64"};
        constexpr std::size_t which = sizeof(T) == 1   ? 0
                                      : sizeof(T) == 2 ? 1
                                      : sizeof(T) == 4 ? 2
                                                       : 3;
        std::uint64_t x = 0;
        auto st = detail::read_unsigned(v, std::numeric_limits<T>::max(), names[which], w, x);
        if (st)
            out = static_cast<T>(x);
        return st;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::read_string(v, w, out);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return detail::read_path(v, w, out);
    } else if constexpr (detail::IsByteArray<T>::value && detail::IsStdArray<T>::value) {
        return detail::read_bytes(v, w, out.size(), out.data(), nullptr);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return detail::read_bytes(v, w, 0, nullptr, &out);
    } else if constexpr (detail::IsVector<T>::value) {
        if (!v.is_array())
            return std::unexpected(detail::wrong_type(v, w, "a list"));
        out.clear();
        out.resize(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto st = read(v[i], w.element(i), out[i]);
            if (!st)
                return st;
        }
        return {};
    } else if constexpr (detail::IsOptional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        auto st = read(v, w, inner);
        if (st)
            out = std::move(inner);
        return st;
    } else if constexpr (detail::IsPair<T>::value) {
        if (!v.is_array())
            return std::unexpected(detail::wrong_type(v, w, "a pair"));
        if (v.size() != 2)
            return std::unexpected(error_at(
                w, "invalid length " + std::to_string(v.size()) + ", expected a pair of 2"));
        auto st = read(v[0], w.element(0), out.first);
        if (!st)
            return st;
        return read(v[1], w.element(1), out.second);
    } else if constexpr (IsRecord<T>) {
        return detail::read_record(v, w, out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

template <class T>
Status write(Ordered& out, const T& v, const Where& w) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        out = v;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        out = static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return detail::write_path(out, v, w);
    } else if constexpr (detail::IsByteArray<T>::value) {
        out = Ordered::array();
        auto& a = out.template get_ref<Ordered::array_t&>();
        a.reserve(v.size());
        for (std::uint8_t b : v)
            a.emplace_back(static_cast<std::uint64_t>(b));
    } else if constexpr (detail::IsVector<T>::value) {
        out = Ordered::array();
        auto& a = out.template get_ref<Ordered::array_t&>();
        a.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            a.emplace_back();
            auto st = write(a.back(), v[i], w.element(i));
            if (!st)
                return st;
        }
    } else if constexpr (detail::IsOptional<T>::value) {
        if (!v) {
            out = nullptr;
            return {};
        }
        return write(out, *v, w);
    } else if constexpr (detail::IsPair<T>::value) {
        out = Ordered::array();
        out.push_back(Ordered());
        out.push_back(Ordered());
        auto st = write(out[0], v.first, w.element(0));
        if (!st)
            return st;
        return write(out[1], v.second, w.element(1));
    } else if constexpr (IsRecord<T>) {
        return detail::write_record(out, v, w);
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
    return {};
}

// A whole document: parse and read, or write and dump.
template <class T>
Result<T> from_text(std::string_view text) {
    auto doc = parse_packed(text);
    if (!doc)
        return std::unexpected(std::move(doc.error()));
    T out{};
    Where root;
    auto st = read(*doc, root, out);
    if (!st)
        return std::unexpected(std::move(st.error()));
    return out;
}

template <class T>
Result<Ordered> to_value(const T& v) {
    Ordered out;
    Where root;
    auto st = write(out, v, root);
    if (!st)
        return std::unexpected(std::move(st.error()));
    return out;
}

template <class T>
Result<std::string> to_pretty(const T& v) {
    auto val = to_value(v);
    if (!val)
        return std::unexpected(std::move(val.error()));
    return dump_pretty(*val);
}

template <class T>
Result<std::string> to_compact(const T& v) {
    auto val = to_value(v);
    if (!val)
        return std::unexpected(std::move(val.error()));
    return dump_compact(*val);
}

}  // namespace pt_base::json
