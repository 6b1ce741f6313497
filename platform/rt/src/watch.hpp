// Watch: one sender publishes a value; each subscriber waits for the next
// change. Values are not queued: a subscriber sees the latest one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "select.hpp"
#include "waker.hpp"

namespace pt_rt {

namespace detail {
template <typename T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool sender = true;
    WaitList waiters;
};
}  // namespace detail

template <typename T>
class WatchReceiver {
  public:
    WatchReceiver() = default;
    // Starts out having seen the current value.
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
        std::lock_guard lk(s_->mu);
        ++s_->receivers;
        seen_ = s_->version;
    }
    WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) {
        if (s_) {
            std::lock_guard lk(s_->mu);
            ++s_->receivers;
        }
    }
    WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        drop();
        s_ = std::move(o.s_);
        seen_ = o.seen_;
        return *this;
    }
    ~WatchReceiver() { drop(); }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lk(s_->mu);
        return s_->value;
    }
    bool has_changed() const {
        std::lock_guard lk(s_->mu);
        return s_->version != seen_;
    }

    // Branch: ready on a change not yet seen (and marks it seen), or Closed
    // once the sender is gone and nothing new is left to see.
    class Changed {
      public:
        using value_type = std::expected<void, Closed>;
        explicit Changed(WatchReceiver* r) : r_(r) {}
        std::optional<value_type> try_take() {
            auto& s = *r_->s_;
            std::lock_guard lk(s.mu);
            if (s.version != r_->seen_) {
                r_->seen_ = s.version;
                return value_type{};
            }
            if (!s.sender)
                return value_type(std::unexpect);
            return std::nullopt;
        }
        void subscribe(const std::shared_ptr<detail::Waker>& w) {
            detail::subscribe_to(*r_->s_, w.get());
        }
        void unsubscribe(detail::Waker* w) { detail::unsubscribe_from(*r_->s_, w); }

      private:
        WatchReceiver* r_;
    };

    Changed on_changed() { return Changed(this); }
    boost::asio::awaitable<std::expected<void, Closed>> changed() {
        co_return co_await wait_one(on_changed());
    }

  private:
    void drop() {
        if (!s_)
            return;
        {
            std::lock_guard lk(s_->mu);
            --s_->receivers;
        }
        s_.reset();
    }
    std::shared_ptr<detail::WatchState<T>> s_;
    std::uint64_t seen_ = 0;
};

template <typename T>
class WatchSender {
  public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}

    // Publishes a new value and wakes every subscriber. With no subscriber
    // it does nothing (the value stays as it was) and returns false.
    bool send(T v) {
        std::lock_guard lk(s_->mu);
        if (s_->receivers == 0)
            return false;
        s_->value = std::move(v);
        ++s_->version;
        s_->waiters.wake_all();
        return true;
    }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_.shared()); }
    T borrow() const {
        std::lock_guard lk(s_->mu);
        return s_->value;
    }
    std::size_t receiver_count() const {
        std::lock_guard lk(s_->mu);
        return s_->receivers;
    }

  private:
    using State = detail::WatchState<T>;
    detail::End<State, &detail::sender_gone<State>> s_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> rx(s);
    return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace pt_rt
