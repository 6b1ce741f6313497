// One-shot channel: one value, or Closed when the sender is dropped unsent.
#pragma once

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
struct OneshotState {
    std::mutex mu;
    std::optional<T> value;
    bool sender = true;    // no value sent yet and the sender still exists
    bool receiver = true;  // the receiver still exists
    WaitList waiters;
};

// An unreceived value is destroyed outside the lock.
template <typename T>
void oneshot_receiver_gone(OneshotState<T>& s) {
    std::optional<T> rest;
    std::lock_guard lk(s.mu);
    s.receiver = false;
    rest.swap(s.value);
}
}  // namespace detail

template <typename T>
class OneshotSender {
  public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

    // Delivers the value; gives it back when the receiver is gone or a
    // value was already sent.
    std::expected<void, T> send(T v) {
        if (!s_)
            return std::unexpected(std::move(v));
        {
            std::lock_guard lk(s_->mu);
            if (!s_->receiver)
                return std::unexpected(std::move(v));
            s_->value.emplace(std::move(v));
        }
        s_.release();  // marks the sender done and wakes the receiver
        return {};
    }
    bool is_closed() const {
        if (!s_)
            return true;
        std::lock_guard lk(s_->mu);
        return !s_->receiver;
    }

  private:
    using State = detail::OneshotState<T>;
    detail::End<State, &detail::sender_gone<State>> s_;
};

template <typename T>
class OneshotReceiver {
  public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

    class Recv {
      public:
        using value_type = std::expected<T, Closed>;
        explicit Recv(detail::OneshotState<T>* s) : s_(s) {}
        std::optional<value_type> try_take() {
            std::lock_guard lk(s_->mu);
            if (s_->value) {
                std::optional<value_type> v(std::in_place, std::move(*s_->value));
                s_->value.reset();
                return v;
            }
            if (!s_->sender)
                return value_type(std::unexpect);
            return std::nullopt;
        }
        void subscribe(const std::shared_ptr<detail::Waker>& w) {
            detail::subscribe_to(*s_, w.get());
        }
        void unsubscribe(detail::Waker* w) { detail::unsubscribe_from(*s_, w); }

      private:
        detail::OneshotState<T>* s_;
    };

    Recv on_recv() { return Recv(s_.get()); }
    // The value, or Closed when the sender went away without sending (or
    // the value was already received).
    boost::asio::awaitable<std::expected<T, Closed>> recv() {
        co_return co_await wait_one(on_recv());
    }

  private:
    using State = detail::OneshotState<T>;
    detail::End<State, &detail::oneshot_receiver_gone<T>> s_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace pt_rt
