// Unbounded multi-producer, single-consumer channel. send() never blocks or
// waits; order is kept per sender (one queue under one lock).
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "select.hpp"
#include "time.hpp"
#include "waker.hpp"

namespace pt_rt {

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mu;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver = true;  // the receiver still exists
    bool closed = false;   // the receiver closed the channel
    WaitList waiters;
};

// Values still queued are destroyed outside the lock.
template <typename T>
void channel_receiver_gone(ChannelState<T>& s) {
    std::deque<T> rest;
    std::lock_guard lk(s.mu);
    s.receiver = false;
    rest.swap(s.queue);
}
}  // namespace detail

template <typename T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lk(s_->mu);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        close();
        s_ = std::move(o.s_);
        return *this;
    }
    ~Sender() { close(); }

    // Queues the value. Fails, giving the value back, when the receiver is
    // gone or has closed the channel (or this handle was closed).
    std::expected<void, T> send(T v) {
        if (!s_)
            return std::unexpected(std::move(v));
        std::lock_guard lk(s_->mu);
        if (!s_->receiver || s_->closed)
            return std::unexpected(std::move(v));
        s_->queue.push_back(std::move(v));
        s_->waiters.wake_all();
        return {};
    }

    // True once sending can no longer succeed.
    bool is_closed() const {
        if (!s_)
            return true;
        std::lock_guard lk(s_->mu);
        return !s_->receiver || s_->closed;
    }

    // Releases this sending handle (as destroying it does). When it was the
    // last one, the receiver drains the queue and then sees the end.
    void close() {
        if (!s_)
            return;
        {
            std::lock_guard lk(s_->mu);
            if (--s_->senders == 0)
                s_->waiters.wake_all();
        }
        s_.reset();
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

    // Branch: the next value, or nullopt once every sender is gone (or the
    // channel was closed) and the queue is empty.
    class Recv {
      public:
        using value_type = std::optional<T>;
        explicit Recv(detail::ChannelState<T>* s) : s_(s) {}
        std::optional<value_type> try_take() {
            std::lock_guard lk(s_->mu);
            if (!s_->queue.empty()) {
                std::optional<value_type> v(std::in_place, std::move(s_->queue.front()));
                s_->queue.pop_front();
                return v;
            }
            if (s_->senders == 0 || s_->closed)
                return value_type{};
            return std::nullopt;
        }
        void subscribe(const std::shared_ptr<detail::Waker>& w) {
            detail::subscribe_to(*s_, w.get());
        }
        void unsubscribe(detail::Waker* w) { detail::unsubscribe_from(*s_, w); }

      private:
        detail::ChannelState<T>* s_;
    };

    Recv on_recv() { return Recv(s_.get()); }
    boost::asio::awaitable<std::optional<T>> recv() { co_return co_await wait_one(on_recv()); }
    // The next value, the end (nullopt), or TimedOut; a time-out takes nothing.
    boost::asio::awaitable<Timed<std::optional<T>>> recv_for(Duration d,
                                                             Clock& clock = steady_clock()) {
        co_return co_await timeout(d, on_recv(), clock);
    }
    // The next value if one is queued; never waits.
    std::optional<T> try_recv() {
        std::lock_guard lk(s_->mu);
        if (s_->queue.empty())
            return std::nullopt;
        std::optional<T> v(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return v;
    }
    // Refuses further sends; what is queued can still be received.
    void close() {
        std::lock_guard lk(s_->mu);
        s_->closed = true;
        s_->waiters.wake_all();
    }
    std::size_t size() const {
        std::lock_guard lk(s_->mu);
        return s_->queue.size();
    }

  private:
    using State = detail::ChannelState<T>;
    detail::End<State, &detail::channel_receiver_gone<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto s = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace pt_rt
