// The compact binary encoding: the one byte format of every message body,
// signed record body and binary data file.
//
// A value is the plain concatenation of its parts; nothing in the bytes names
// a type or marks an end, so the reader must know what it expects. Each type
// provides two overloads found by argument-dependent lookup:
//     void put(Writer&, const T&);   // appends the encoding
//     void get(Reader&, T&);         // reads it; on a refusal marks the reader failed
// The basic kinds (u8, bool, u16/u32/u64, strings, byte strings, fixed byte
// arrays, lists, optionals) are defined here; records write their fields in
// declaration order with the same calls.
//
// The Reader is a cursor with a sticky failure flag: after the first refusal
// every read returns a zero value and consumes nothing, so a type's decoder
// may read all its fields and let the caller check ok() once. Decoders must
// still stop loops on failure (the list helper below does).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto_error.hpp"

namespace pt_proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Appends encodings to a growing buffer.
class Writer {
  public:
    Writer() = default;
    explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }

    void u8(std::uint8_t v) { buf_.push_back(v); }
    void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
    // Unsigned LEB128, always the shortest form.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            buf_.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        buf_.push_back(static_cast<std::uint8_t>(v));
    }
    void u16(std::uint16_t v) { varint(v); }
    void u32(std::uint32_t v) { varint(v); }
    void u64(std::uint64_t v) { varint(v); }
    // A length or element count.
    void len(std::size_t n) { varint(n); }
    // An enumeration's variant index.
    void index(std::uint32_t i) { varint(i); }
    // Bytes as they are, no length (fixed-size arrays, peer keys).
    void raw(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
    // Length, then the bytes.
    void bytes(ByteView b) {
        len(b.size());
        raw(b);
    }
    void str(std::string_view s) {
        len(s.size());
        buf_.insert(buf_.end(), s.begin(), s.end());
    }

    // For encoders of types with invariants: marks the output unusable
    // (to_body then answers Invalid "serialize").
    void fail() { ok_ = false; }
    bool ok() const { return ok_; }

    std::size_t size() const { return buf_.size(); }
    const Bytes& data() const { return buf_; }
    Bytes take() && { return std::move(buf_); }

  private:
    Bytes buf_;
    bool ok_ = true;
};

// Reads encodings from the front of a byte view it does not own.
class Reader {
  public:
    explicit Reader(ByteView in) : p_(in.data()), end_(in.data() + in.size()), begin_(in.data()) {}

    bool ok() const { return ok_; }
    // Marks the input refused: for decoders whose own rules fail (an unknown
    // variant index, a field out of range).
    void fail() {
        ok_ = false;
        p_ = end_;
    }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }
    bool at_end() const { return p_ == end_; }

    std::uint8_t u8() {
        if (p_ == end_) {
            fail();
            return 0;
        }
        return *p_++;
    }
    // Only 0 and 1 are booleans.
    bool boolean() {
        std::uint8_t b = u8();
        if (b > 1)
            fail();
        return b == 1;
    }
    // The tag of an optional value: true when a value follows. Only 0 and 1.
    bool tag() { return boolean(); }

    // Width limits: at most 3/5/10 bytes, and the byte at the last allowed
    // position bounded so the value fits the width. Longer-than-needed forms
    // within those limits are accepted.
    std::uint16_t u16() { return static_cast<std::uint16_t>(varint(3, 0x03)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(varint(5, 0x0F)); }
    std::uint64_t u64() { return varint(10, 0x01); }
    std::uint64_t len() { return u64(); }
    std::uint32_t index() { return u32(); }

    // A count of elements that take at least `min_elem` bytes each. Refuses
    // at once a count the remaining input could not hold, which is where
    // reading the elements would run out anyway; callers may then reserve
    // the count without trusting a forged length.
    std::uint64_t count(std::size_t min_elem = 1) {
        std::uint64_t n = len();
        if (ok_ && n > remaining() / (min_elem == 0 ? 1 : min_elem))
            fail();
        return ok_ ? n : 0;
    }

    // n bytes as a view into the input; empty (and failed) when fewer remain.
    ByteView raw(std::size_t n) {
        if (n > remaining()) {
            fail();
            return {};
        }
        ByteView v(p_, n);
        p_ += n;
        return v;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed() {
        std::array<std::uint8_t, N> a{};
        ByteView v = raw(N);
        if (ok_)
            std::memcpy(a.data(), v.data(), N);
        return a;
    }
    // A byte string (length, then bytes), as a view into the input.
    ByteView bytes_view() {
        std::uint64_t n = len();
        if (!ok_)
            return {};
        if (n > remaining()) {
            fail();
            return {};
        }
        return raw(static_cast<std::size_t>(n));
    }
    Bytes bytes() {
        ByteView v = bytes_view();
        return Bytes(v.begin(), v.end());
    }
    // A string; refuses bytes that are not valid UTF-8.
    std::string str();

  private:
    std::uint64_t varint(unsigned max_bytes, std::uint8_t last_max) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < max_bytes; ++i) {
            if (p_ == end_) {
                fail();
                return 0;
            }
            std::uint8_t b = *p_++;
            // last_max is below 0x80, so this also refuses a continuation
            // bit at the last allowed position; no further byte is read.
            if (i + 1 == max_bytes && b > last_max) {
                fail();
                return 0;
            }
            v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if ((b & 0x80) == 0)
                return v;
        }
        fail();
        return 0;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    const std::uint8_t* begin_;
    bool ok_ = true;
};

// The fewest bytes one encoded value of T can take; list decoders use it to
// refuse counts the input cannot hold before reserving anything. Every type
// of the system takes at least one byte.
template <typename T>
inline constexpr std::size_t kMinEncoded = 1;
template <std::size_t N>
inline constexpr std::size_t kMinEncoded<std::array<std::uint8_t, N>> = N == 0 ? 1 : N;

// Growth beyond this comes from the elements actually read.
inline constexpr std::size_t kMaxListReserve = 4096;

// ---- basic kinds ----

inline void put(Writer& w, std::uint8_t v) {
    w.u8(v);
}
inline void put(Writer& w, bool v) {
    w.boolean(v);
}
inline void put(Writer& w, std::uint16_t v) {
    w.u16(v);
}
inline void put(Writer& w, std::uint32_t v) {
    w.u32(v);
}
inline void put(Writer& w, std::uint64_t v) {
    w.u64(v);
}
inline void put(Writer& w, const std::string& v) {
    w.str(v);
}
// A byte string; the same bytes as a list of u8.
inline void put(Writer& w, const Bytes& v) {
    w.bytes(v);
}
template <std::size_t N>
void put(Writer& w, const std::array<std::uint8_t, N>& v) {
    w.raw(v);
}

inline void get(Reader& r, std::uint8_t& v) {
    v = r.u8();
}
inline void get(Reader& r, bool& v) {
    v = r.boolean();
}
inline void get(Reader& r, std::uint16_t& v) {
    v = r.u16();
}
inline void get(Reader& r, std::uint32_t& v) {
    v = r.u32();
}
inline void get(Reader& r, std::uint64_t& v) {
    v = r.u64();
}
inline void get(Reader& r, std::string& v) {
    v = r.str();
}
inline void get(Reader& r, Bytes& v) {
    v = r.bytes();
}
template <std::size_t N>
void get(Reader& r, std::array<std::uint8_t, N>& v) {
    v = r.fixed<N>();
}

template <typename T>
void put(Writer& w, const std::vector<T>& v) {
    w.len(v.size());
    for (const T& x : v)
        put(w, x);
}
template <typename T>
void put(Writer& w, const std::optional<T>& v) {
    w.boolean(v.has_value());
    if (v)
        put(w, *v);
}

template <typename T>
void get(Reader& r, std::vector<T>& v) {
    v.clear();
    std::uint64_t n = r.count(kMinEncoded<T>);
    if (!r.ok())
        return;
    v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxListReserve)));
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
        v.emplace_back();
        get(r, v.back());
    }
    if (!r.ok())
        v.clear();
}
template <typename T>
void get(Reader& r, std::optional<T>& v) {
    v.reset();
    if (!r.tag() || !r.ok())
        return;
    v.emplace();
    get(r, *v);
    if (!r.ok())
        v.reset();
}

// Reads one T; a zero/default value when the reader failed.
template <typename T>
T read(Reader& r) {
    T v{};
    get(r, v);
    return v;
}

namespace msg {

// The compact encoding of a value, or Invalid "serialize" when its encoder
// refused it.
template <typename T>
ProtoResult<Bytes> to_body(const T& value) {
    Writer w;
    put(w, value);
    if (!w.ok())
        return fail(ProtoError::invalid("serialize"));
    return std::move(w).take();
}

// Decodes a whole body: any refusal, and any byte left after the value, is
// Decode. No partial value is returned.
template <typename T>
ProtoResult<T> from_body(ByteView body) {
    Reader r(body);
    T v{};
    get(r, v);
    if (!r.ok() || !r.at_end())
        return fail(ProtoError::decode());
    return v;
}

// Decodes one value from the front of `bytes` and ignores what follows (for
// data files whose readers tolerate trailing bytes). `used`, when given,
// receives the number of bytes the value took.
template <typename T>
ProtoResult<T> from_front(ByteView bytes, std::size_t* used = nullptr) {
    Reader r(bytes);
    T v{};
    get(r, v);
    if (!r.ok())
        return fail(ProtoError::decode());
    if (used)
        *used = r.position();
    return v;
}

}  // namespace msg

}  // namespace pt_proto
