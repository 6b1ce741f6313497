// Bandwidth limits: a token bucket per direction shared by every transfer
// in it, and stream wrappers that charge it.
//
// The node holds one Limiter for uploads and one for downloads (Xfer); the
// serving side writes through ThrottledW, the downloader and file-list
// fetches read through ThrottledR. A rate of 0 means unlimited.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>

#include "conn/io.hpp"
#include "time.hpp"

namespace pt_node::conn::limit {

using io::StreamResult;
using io::Task;

// The bucket's size for a rate: a quarter of a second of traffic, at least
// 16 KiB, so a stream catches up after a pause.
double burst(std::uint64_t rate);
// The least a waiting stream waits for: 1 byte below 4 B/s, a quarter of a
// second of traffic below 16 KiB/s, else 4 KiB. Slow rates still move data
// in small pieces, fast ones in pieces of at least 4 KiB.
std::uint64_t step(std::uint64_t rate);

// A grant of `bytes` (at least 1 when anything was asked of a limited bucket).
struct Granted {
    std::uint64_t bytes = 0;
    bool operator==(const Granted&) const = default;
};
// Nothing now; ask again after `wait` (at least 1 ms, which avoids busy polling).
struct Wait {
    std::chrono::nanoseconds wait{0};
    bool operator==(const Wait&) const = default;
};
using Answer = std::variant<Granted, Wait>;

// A handle to one shared bucket: copies share it. Every operation holds the
// bucket's mutex for a few arithmetic steps and never across a wait, so it
// may be called from any thread. The clock must outlive every copy.
class Limiter {
  public:
    // Full bucket (burst(rate) tokens), refilled from now.
    Limiter(std::uint64_t rate, pt_rt::Clock& clock);

    std::uint64_t rate() const;
    // Replaces the rate. The tokens are cut to the new burst and the refill
    // starts now: time since the last refill is not credited at either rate,
    // and a rate change never tops the bucket up.
    void set_rate(std::uint64_t rate);
    // Up to n bytes. With rate 0 or n 0: granted n, state untouched.
    // Otherwise refills, then grants anything from min(step, n) up to the
    // whole bucket, or answers how long until min(step, n) tokens are there.
    Answer take(std::uint64_t n);
    // Gives granted but unused bytes back (capped at the burst; nothing with
    // rate 0). Grants are taken before a stream operation and the unused part
    // refunded after it, so bytes a stream could not take are not lost to the
    // other transfers.
    void refund(std::uint64_t n);

    pt_rt::Clock& clock() const { return *clock_; }
    // The bucket's content now, without a refill; for tests.
    double tokens() const;

  private:
    struct Inner {
        std::mutex mu;
        std::uint64_t rate = 0;
        double tokens = 0;  // never negative; at most burst(rate) after an update
        pt_rt::Instant last;
    };
    std::shared_ptr<Inner> inner_;
    pt_rt::Clock* clock_;
};

// The longest single sleep of a throttled stream: a waiting stream asks its
// limiter again at least this often, so a raised or removed limit reaches it
// within a second.
inline constexpr std::chrono::seconds kMaxSleep{1};

// Sleeps as the limiter asks (at most kMaxSleep at a time) until it grants
// something; returns the grant.
Task<std::uint64_t> grant(Limiter& limiter, std::uint64_t n);

// A send half charged to a limiter. Each write takes a grant first and
// writes at most that much (the caller writes the rest in later calls); the
// unused part of the grant is refunded, all of it when the write fails.
// Errors of the wrapped stream are returned unchanged. Borrows the stream.
template <io::Writer W>
class ThrottledW {
  public:
    ThrottledW(W& inner, Limiter limiter) : inner_(&inner), limiter_(std::move(limiter)) {}

    Task<StreamResult<std::size_t>> write(io::ByteView data) {
        const std::uint64_t k = co_await grant(limiter_, data.size());
        auto n = co_await inner_->write(data.first(static_cast<std::size_t>(k)));
        limiter_.refund(n ? k - *n : k);
        co_return n;
    }
    // Takes no tokens.
    StreamResult<void> finish() requires requires(W& w) { w.finish(); }
    { return inner_->finish(); }

    W& inner() { return *inner_; }

  private:
    W* inner_;
    Limiter limiter_;
};

// A receive half charged to a limiter: each read is cut to the grant and
// the part the read did not fill is refunded.
template <io::Reader R>
class ThrottledR {
  public:
    ThrottledR(R& inner, Limiter limiter) : inner_(&inner), limiter_(std::move(limiter)) {}

    Task<StreamResult<std::size_t>> read(std::span<std::uint8_t> buf) {
        const std::uint64_t k = co_await grant(limiter_, buf.size());
        auto n = co_await inner_->read(buf.first(static_cast<std::size_t>(k)));
        limiter_.refund(n ? k - *n : k);
        co_return n;
    }

    R& inner() { return *inner_; }

  private:
    R* inner_;
    Limiter limiter_;
};

}  // namespace pt_node::conn::limit
