// Small waiting helpers of the serving side: a watch branch that ignores a
// closed channel, and a task that completes once the requester has stopped a
// fetch stream or its connection has ended.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "endpoint.hpp"
#include "task.hpp"
#include "watch.hpp"

namespace pt_node::transfer::upload {

// Ready on a change of the watch not yet seen; a watch whose sender is gone
// never becomes ready (and wakes nobody again). Borrows the receiver.
template <typename T>
class ChangedOpen {
  public:
    using value_type = bool;
    explicit ChangedOpen(pt_rt::WatchReceiver<T>& rx) : inner_(rx.on_changed()) {}
    std::optional<bool> try_take() {
        auto v = inner_.try_take();
        if (v && *v)
            return true;
        return std::nullopt;
    }
    void subscribe(const std::shared_ptr<pt_rt::detail::Waker>& w) { inner_.subscribe(w); }
    void unsubscribe(pt_rt::detail::Waker* w) { inner_.unsubscribe(w); }

  private:
    typename pt_rt::WatchReceiver<T>::Changed inner_;
};

// Completes when the requester stops the stream (any code) or the stream or
// its connection ends; the task shares the half, so it may outlive its user.
inline pt_rt::Task<void> watch_stopped(const boost::asio::any_io_executor& ex,
                                       std::shared_ptr<pt_net::SendStream> send) {
    auto body = [](std::shared_ptr<pt_net::SendStream> s) -> boost::asio::awaitable<void> {
        (void)co_await s->stopped();
    };
    return pt_rt::spawn(ex, body(std::move(send)));
}

}  // namespace pt_node::transfer::upload
