// Frames on QUIC streams, and byte-counting stream wrappers.
//
// Every request, reply and notification between nodes is one frame (see
// pt_proto::wire): a big-endian u32 length covering kind, reserved field and
// body, a u16 kind, a u16 reserved field and the body. Bodies are opaque
// here. The operations work on any stream half that has the shape of
// pt_net::SendStream / RecvStream (the Writer and Reader concepts), so the
// counting and throttling wrappers can sit underneath.
//
// Errors are pt_base::Error values with exactly the texts below; nothing is
// logged here and the stream is left to the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "endpoint.hpp"
#include "error.hpp"
#include "time.hpp"
#include "wire.hpp"

namespace pt_node::conn::io {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
template <typename T>
using Task = boost::asio::awaitable<T>;
using pt_net::StreamError;
using pt_net::StreamResult;

// A send half: write() takes some of the bytes (at least one of a non-empty
// span) and says how many.
template <typename W>
concept Writer = requires(W& w, ByteView data) {
    { w.write(data) } -> std::same_as<Task<StreamResult<std::size_t>>>;
};
// A receive half: read() fills some of the buffer and says how much; 0 means
// the stream has ended.
template <typename R>
concept Reader = requires(R& r, std::span<std::uint8_t> buf) {
    { r.read(buf) } -> std::same_as<Task<StreamResult<std::size_t>>>;
};

// Writes every byte, repeating partial writes. Bytes accepted before an
// error stay sent.
template <Writer W>
Task<StreamResult<void>> write_all(W& w, ByteView data) {
    while (!data.empty()) {
        auto n = co_await w.write(data);
        if (!n)
            co_return std::unexpected(n.error());
        data = data.subspan(*n);
    }
    co_return StreamResult<void>{};
}

// Fills the whole buffer, or fails with StreamError::finished_early when the
// stream ends first.
template <Reader R>
Task<StreamResult<void>> read_exact(R& r, std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        auto n = co_await r.read(buf);
        if (!n)
            co_return std::unexpected(n.error());
        if (*n == 0)
            co_return std::unexpected(StreamError{StreamError::finished_early, 0, {}});
        buf = buf.subspan(*n);
    }
    co_return StreamResult<void>{};
}

// What a read gives: the frame's kind and its body (owned by the caller).
struct Frame {
    std::uint16_t kind = 0;
    Bytes body;
    bool operator==(const Frame&) const = default;
};

// The largest body allowed for a frame kind, in bytes. A constant cap is a
// function returning it (cap_of).
using CapFn = std::function<std::uint64_t(std::uint16_t kind)>;
inline CapFn cap_of(std::uint64_t bytes) {
    return [bytes](std::uint16_t) { return bytes; };
}

namespace detail {
// The header of a frame with this kind and body length (at most kMaxBody).
std::array<std::uint8_t, pt_proto::wire::kHeaderLen> header(std::uint16_t kind,
                                                            std::size_t body_len);
// Bodies up to this size are encoded whole and written at once; larger ones
// go as header and body, without a copy.
inline constexpr std::size_t kCopyLimit = 64 * 1024;
pt_base::Error too_large();
pt_base::Error write_error(const StreamError& e);
pt_base::Error header_error(const StreamError& e);
pt_base::Error body_error(const StreamError& e);
// The length field's checks (pt_proto::wire::decode on the first four bytes):
// "invalid input: frame shorter than header" or "too large: frame".
pt_base::Status check_length(std::span<const std::uint8_t, 4> len_bytes);
std::uint32_t length_of(std::span<const std::uint8_t, 4> len_bytes);
// "a message of kind 0x0014 is larger than allowed (1 bytes)".
pt_base::Error over_cap(std::uint16_t kind, std::uint64_t body_len);
// Decodes a whole frame read by read_frame: its codec error, or "malformed
// frame" when it is incomplete or longer than it says.
pt_base::Result<Frame> decode_whole(const Bytes& buf);
}  // namespace detail

// Writes one frame with this kind, reserved field 0 and the body. Does not
// finish the stream and has no time limit of its own (callers that need one
// run it under theirs). Errors: "too large: frame" for a body over 1,048,572
// bytes (nothing written); "write: {}" with the transport's description.
template <Writer W>
Task<pt_base::Status> write_frame(W& w, std::uint16_t kind, ByteView body) {
    if (body.size() > pt_proto::wire::kMaxBody)
        co_return std::unexpected(detail::too_large());
    if (body.size() <= detail::kCopyLimit) {
        auto bytes = pt_proto::wire::encode(
            pt_proto::WireFrame{kind, 0, pt_proto::Bytes(body.begin(), body.end())});
        if (!bytes)
            co_return std::unexpected(bytes.error().to_error());
        auto r = co_await write_all(w, *bytes);
        if (!r)
            co_return std::unexpected(detail::write_error(r.error()));
        co_return pt_base::Status{};
    }
    const auto head = detail::header(kind, body.size());
    auto r = co_await write_all(w, head);
    if (r)
        r = co_await write_all(w, body);
    if (!r)
        co_return std::unexpected(detail::write_error(r.error()));
    co_return pt_base::Status{};
}

// Reads exactly one frame, asking `cap` about the kind in the header before
// any body byte is read; a body exactly as long as the cap is accepted.
// Reads nothing after the frame, and at most the 8 header bytes of a frame
// it refuses. No time limit of its own: callers run it under theirs.
// Errors: "read header: {}" (the stream ended or failed within the 8 header
// bytes), the length's codec texts, "a message of kind 0x{:04x} is larger
// than allowed ({} bytes)" (the announced body length), "read body: {}".
template <Reader R>
Task<pt_base::Result<Frame>> read_frame_capped(R& r, const CapFn& cap) {
    std::array<std::uint8_t, pt_proto::wire::kHeaderLen> head{};
    auto got = co_await read_exact(r, std::span(head).first(4));
    if (!got)
        co_return std::unexpected(detail::header_error(got.error()));
    const auto len_bytes = std::span<const std::uint8_t, 4>(head.data(), 4);
    if (auto ok = detail::check_length(len_bytes); !ok)
        co_return std::unexpected(std::move(ok.error()));
    got = co_await read_exact(r, std::span(head).subspan(4));
    if (!got)
        co_return std::unexpected(detail::header_error(got.error()));
    Frame f;
    f.kind = static_cast<std::uint16_t>((head[4] << 8) | head[5]);
    const std::uint64_t body_len = detail::length_of(len_bytes) - 4;
    if (body_len > cap(f.kind))
        co_return std::unexpected(detail::over_cap(f.kind, body_len));
    // The length is checked and the header read: the body buffer is made
    // once at its final size and nothing else needs decoding.
    f.body.resize(body_len);
    got = co_await read_exact(r, std::span(f.body));
    if (!got)
        co_return std::unexpected(detail::body_error(got.error()));
    co_return f;
}

namespace detail {
template <Reader R>
Task<pt_base::Result<Frame>> read_frame_unlimited(R& r) {
    std::array<std::uint8_t, 4> len{};
    auto got = co_await read_exact(r, std::span(len));
    if (!got)
        co_return std::unexpected(header_error(got.error()));
    const auto len_bytes = std::span<const std::uint8_t, 4>(len);
    if (auto ok = check_length(len_bytes); !ok)
        co_return std::unexpected(std::move(ok.error()));
    Bytes buf(static_cast<std::size_t>(length_of(len_bytes)) + 4);
    std::copy(len.begin(), len.end(), buf.begin());
    got = co_await read_exact(r, std::span(buf).subspan(4));
    if (!got)
        co_return std::unexpected(body_error(got.error()));
    co_return decode_whole(buf);
}
}  // namespace detail

// Reads exactly one frame within `limit` on `clock`, with only the format's
// own 1 MiB bound: for replies on streams this node opened itself. Errors:
// "read header: {}" (within the 4 length bytes), the length's codec texts,
// "read body: {}", "malformed frame", and "timed out waiting for peer" when
// the limit passes first (the partial frame is dropped).
template <Reader R>
Task<pt_base::Result<Frame>> read_frame(R& r, pt_rt::Duration limit,
                                        pt_rt::Clock& clock = pt_rt::steady_clock()) {
    const auto deadline = clock.now() + limit;
    auto out = co_await pt_rt::deadline(deadline, detail::read_frame_unlimited(r), clock);
    // A stream read that the limit cancels ends with an error value of its
    // own rather than as cancelled: past the deadline, an error is the limit's.
    if (!out || (!*out && clock.now() >= deadline))
        co_return pt_base::fail("timed out waiting for peer");
    co_return std::move(*out);
}

// A shared byte counter: the owner of a transfer reads it while the stream
// is in use.
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
inline Counter make_counter() {
    return std::make_shared<std::atomic<std::uint64_t>>(0);
}

// Counts the bytes each completed write accepted; failed writes add nothing.
// Borrows the stream, which must outlive it.
template <Writer W>
class CountW {
  public:
    CountW(W& inner, Counter counter) : inner_(&inner), counter_(std::move(counter)) {}

    Task<StreamResult<std::size_t>> write(ByteView data) {
        auto n = co_await inner_->write(data);
        if (n)
            counter_->fetch_add(*n, std::memory_order_relaxed);
        co_return n;
    }
    // Counts nothing.
    StreamResult<void> finish() requires requires(W& w) { w.finish(); }
    { return inner_->finish(); }

    W& inner() { return *inner_; }
    const Counter& counter() const { return counter_; }

  private:
    W* inner_;
    Counter counter_;
};

// Counts the bytes each completed read delivered; failed reads add nothing.
template <Reader R>
class CountR {
  public:
    CountR(R& inner, Counter counter) : inner_(&inner), counter_(std::move(counter)) {}

    Task<StreamResult<std::size_t>> read(std::span<std::uint8_t> buf) {
        auto n = co_await inner_->read(buf);
        if (n)
            counter_->fetch_add(*n, std::memory_order_relaxed);
        co_return n;
    }

    R& inner() { return *inner_; }
    const Counter& counter() const { return counter_; }

  private:
    R* inner_;
    Counter counter_;
};

}  // namespace pt_node::conn::io
