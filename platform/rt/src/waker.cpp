#include "waker.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pt_rt::detail {

namespace asio = boost::asio;

namespace {

template <typename H>
void complete(const asio::any_io_executor& ex, H h, boost::system::error_code ec) {
    // Never run the continuation inline: wake() is called under a source's lock.
    asio::post(ex, asio::append(std::move(h), ec));
}

}  // namespace

void Waker::wake() {
    std::unique_lock lk(mu_);
    if (!handler_) {
        woken_ = true;
        return;
    }
    Handler h = std::move(*handler_);
    handler_.reset();
    lk.unlock();
    complete(ex_, std::move(h), {});
}

void Waker::cancel() {
    std::unique_lock lk(mu_);
    if (!handler_)
        return;
    Handler h = std::move(*handler_);
    handler_.reset();
    lk.unlock();
    complete(ex_, std::move(h), asio::error::operation_aborted);
}

void Waker::start(Handler h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
        // The slot is only touched from the awaiting coroutine's own context
        // (initiation and emit), so assigning here does not race.
        slot.assign([self = shared_from_this()](asio::cancellation_type t) {
            if (t != asio::cancellation_type::none)
                self->cancel();
        });
    }
    std::unique_lock lk(mu_);
    if (woken_) {
        woken_ = false;
        lk.unlock();
        complete(ex_, std::move(h), {});
        return;
    }
    handler_.emplace(std::move(h));
}

asio::awaitable<void> Waker::wait() {
    // Not a coroutine itself: g++ 12 mishandles the lifetime of a capturing
    // lambda temporary inside a co_await expression.
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) { self->start(Handler(std::move(handler))); },
        asio::use_awaitable);
}

}  // namespace pt_rt::detail
