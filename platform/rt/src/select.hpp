// Waiting on one or several sources at once.
//
// A branch is a small value naming one thing to wait for (a channel's next
// message, a notify permit, a deadline...). Every waiting primitive of this
// library offers its branches (`rx.on_recv()`, `n.on_notified()`,
// `until(t)`...); `wait_one` waits on one, `select` on several. A branch only
// takes its value in try_take(), which runs in the waiting coroutine itself,
// so the branches that lose a select, and waits cut short by cancellation,
// take nothing.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "waker.hpp"

namespace pt_rt {

// What a wait gives when the other side has gone (a dropped sender).
struct Closed {
    bool operator==(const Closed&) const = default;
};

template <typename B>
concept Branch = std::movable<B> && requires(B b, const std::shared_ptr<detail::Waker>& w) {
    typename B::value_type;
    // Takes the value when ready; must not block.
    { b.try_take() } -> std::same_as<std::optional<typename B::value_type>>;
    // Asks the source to wake `w` when it may have become ready.
    b.subscribe(w);
    b.unsubscribe(w.get());
};

namespace detail {

// Where the first try of a select starts: random, so that when several
// branches are ready at once none of them starves the others.
std::size_t select_start(std::size_t n);

template <std::size_t I, typename Out, typename Tuple>
void try_one(Tuple& t, std::optional<Out>& out) {
    if (auto v = std::get<I>(t).try_take())
        out.emplace(std::in_place_index<I>, std::move(*v));
}

template <typename Out, typename Tuple, std::size_t... I>
std::optional<Out> try_all(Tuple& t, std::size_t start, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    std::optional<Out> out;
    for (std::size_t k = 0; k < n && !out; ++k) {
        const std::size_t idx = (start + k) % n;
        ((idx == I && !out ? try_one<I>(t, out) : void()), ...);
    }
    return out;
}

// Subscribes every branch for one wait and unsubscribes on every exit,
// cancellation included.
template <typename Tuple>
class Subscription {
  public:
    Subscription(Tuple& t, const std::shared_ptr<Waker>& w) : t_(t), w_(w) {
        std::apply([&](auto&... b) { (b.subscribe(w_), ...); }, t_);
    }
    ~Subscription() {
        std::apply([&](auto&... b) { (b.unsubscribe(w_.get()), ...); }, t_);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

  private:
    Tuple& t_;
    const std::shared_ptr<Waker>& w_;
};

}  // namespace detail

// Waits until the branch is ready and returns its value.
template <Branch B>
boost::asio::awaitable<typename B::value_type> wait_one(B b) {
    if (auto v = b.try_take())
        co_return std::move(*v);
    auto w = std::make_shared<detail::Waker>(co_await boost::asio::this_coro::executor);
    std::tuple<B&> t(b);
    for (;;) {
        detail::Subscription sub(t, w);
        if (auto v = b.try_take())
            co_return std::move(*v);
        co_await w->wait();
    }
}

namespace detail {
template <bool Ordered, Branch... Bs>
boost::asio::awaitable<std::variant<typename Bs::value_type...>> select_from(Bs... bs) {
    using Out = std::variant<typename Bs::value_type...>;
    constexpr auto idx = std::index_sequence_for<Bs...>{};
    std::tuple<Bs...> t(std::move(bs)...);
    const std::size_t start = Ordered ? 0 : detail::select_start(sizeof...(Bs));
    if (auto out = detail::try_all<Out>(t, start, idx))
        co_return std::move(*out);
    auto w = std::make_shared<detail::Waker>(co_await boost::asio::this_coro::executor);
    for (;;) {
        detail::Subscription sub(t, w);
        if (auto out = detail::try_all<Out>(t, start, idx))
            co_return std::move(*out);
        co_await w->wait();
    }
}
}  // namespace detail

// Waits until one of the branches is ready and returns its value; the
// variant's index tells which branch it was. When several are ready the
// starting point of the scan is random.
template <Branch... Bs>
boost::asio::awaitable<std::variant<typename Bs::value_type...>> select(Bs... bs) {
    co_return co_await detail::select_from<false>(std::move(bs)...);
}

// The same, but when several are ready the first in argument order wins
// (a priority wait; the later branches may starve under steady load).
template <Branch... Bs>
boost::asio::awaitable<std::variant<typename Bs::value_type...>> select_ordered(Bs... bs) {
    co_return co_await detail::select_from<true>(std::move(bs)...);
}

}  // namespace pt_rt
