// The one wait mechanism under every primitive of this library.
//
// A waiting coroutine owns a Waker and subscribes it to the sources it waits
// on (a channel, a notify, a timer...). A source calls wake() when it may have
// become ready; the coroutine then resumes and *takes* what it wants with a
// non-blocking attempt. Because nothing is handed over while the coroutine is
// suspended, a wait that is cancelled (it lost a race against a time limit, a
// select or an abort) never consumes the message, permit or value it was
// waiting for: that stays in the source for the next taker.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace pt_rt::detail {

class ParkedWaits;

class Waker : public std::enable_shared_from_this<Waker> {
  public:
    explicit Waker(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker();

    // Resumes the waiting coroutine, or makes its next wait() return at once.
    // Thread-safe; may be called under a source's lock (it never calls back
    // into a source).
    void wake();

    // Completes after the next wake() (or at once if one came since the last
    // wait). Throws boost::system::system_error(operation_aborted) when the
    // awaiting coroutine is cancelled.
    boost::asio::awaitable<void> wait();

    // The executor of the waiting coroutine; timers complete there.
    const boost::asio::any_io_executor& executor() const { return ex_; }

  private:
    friend class ParkedWaits;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    void start(Handler h);
    void cancel();
    // Takes the parked continuation out, if any (under mu_).
    std::optional<Handler> take_handler();

    boost::asio::any_io_executor ex_;
    std::mutex mu_;
    bool woken_ = false;
    std::optional<Handler> handler_;
    // While a continuation is parked here, the waker is listed with its
    // execution context, which destroys it when the context goes away.
    std::atomic<ParkedWaits*> parked_in_{nullptr};
    Waker* parked_prev_ = nullptr;
    Waker* parked_next_ = nullptr;
};

// The subscribers of one source. Not locked itself: the source guards it with
// its own mutex.
class WaitList {
  public:
    void add(Waker* w) { list_.push_back(w); }
    void remove(Waker* w) {
        auto it = std::find(list_.begin(), list_.end(), w);
        if (it != list_.end()) {
            *it = list_.back();
            list_.pop_back();
        }
    }
    void wake_all() {
        for (Waker* w : list_)
            w->wake();
    }
    bool empty() const { return list_.empty(); }

  private:
    std::vector<Waker*> list_;
};

// For sources whose shared state keeps a WaitList `waiters` under its mutex
// `mu` (channel, one-shot, watch, semaphore): a branch's subscribe and
// unsubscribe, and the sender's going away, which wakes every waiter to see
// the end.
template <typename State>
void subscribe_to(State& s, Waker* w) {
    std::lock_guard lk(s.mu);
    s.waiters.add(w);
}
template <typename State>
void unsubscribe_from(State& s, Waker* w) {
    std::lock_guard lk(s.mu);
    s.waiters.remove(w);
}
template <typename State>
void sender_gone(State& s) {
    std::lock_guard lk(s.mu);
    s.sender = false;
    s.waiters.wake_all();
}

// The sole owner of one end of such a source (a one-shot's sender or
// receiver, a watch's sender, a channel's receiver). Letting go of it, by
// destruction, by moving another end over it or by release(), runs `Gone` on
// the shared state once, so the other side sees this end go away.
template <typename State, void (*Gone)(State&)>
class End {
  public:
    End() = default;
    explicit End(std::shared_ptr<State> s) : s_(std::move(s)) {}
    End(End&&) noexcept = default;
    End& operator=(End&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~End() { release(); }

    void release() {
        if (!s_)
            return;
        Gone(*s_);
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }
    State* operator->() const { return s_.get(); }
    State* get() const { return s_.get(); }
    const std::shared_ptr<State>& shared() const { return s_; }

  private:
    std::shared_ptr<State> s_;
};

}  // namespace pt_rt::detail
