#include "waker.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pt_rt::detail {

namespace asio = boost::asio;

// The continuations parked in wakers of one execution context. A coroutine
// parked in a wait holds its waker and the waker holds the coroutine: when
// nothing wakes it before its context is destroyed, that cycle would keep the
// coroutine, and everything it owns, alive for ever. Like the context's own
// pending operations, such continuations are destroyed when the context
// shuts down.
class ParkedWaits final : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;

    explicit ParkedWaits(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // Both are called with the waker's own mutex held.
    bool add(Waker* w) {
        std::lock_guard lk(mu_);
        if (closed_)
            return false;
        w->parked_in_ = this;
        w->parked_prev_ = nullptr;
        w->parked_next_ = head_;
        if (head_)
            head_->parked_prev_ = w;
        head_ = w;
        return true;
    }
    void remove(Waker* w) {
        std::lock_guard lk(mu_);
        unlink(w);
    }

  private:
    void unlink(Waker* w) {
        if (w->parked_in_ != this)
            return;
        if (w->parked_prev_)
            w->parked_prev_->parked_next_ = w->parked_next_;
        else
            head_ = w->parked_next_;
        if (w->parked_next_)
            w->parked_next_->parked_prev_ = w->parked_prev_;
        w->parked_in_ = nullptr;
        w->parked_prev_ = w->parked_next_ = nullptr;
    }

    void shutdown() override {
        for (;;) {
            std::shared_ptr<Waker> w;
            {
                std::lock_guard lk(mu_);
                closed_ = true;
                Waker* first = head_;
                while (first && !w) {
                    Waker* next = first->parked_next_;
                    // A waker being destroyed unlists itself: skip it.
                    w = first->weak_from_this().lock();
                    unlink(first);
                    first = next;
                }
                if (!w)
                    return;
            }
            // Destroying the continuation unwinds the coroutine outside every
            // lock: its clean-up may wake or park other waits.
            auto h = w->take_handler();
            h.reset();
        }
    }

    std::mutex mu_;
    bool closed_ = false;
    Waker* head_ = nullptr;
};

namespace {

template <typename H>
void complete(const asio::any_io_executor& ex, H h, boost::system::error_code ec) {
    // Never run the continuation inline: wake() is called under a source's lock.
    asio::post(ex, asio::append(std::move(h), ec));
}

}  // namespace

Waker::~Waker() {
    std::lock_guard lk(mu_);
    if (auto* p = parked_in_.load())
        p->remove(this);
}

std::optional<Waker::Handler> Waker::take_handler() {
    std::lock_guard lk(mu_);
    if (auto* p = parked_in_.load())
        p->remove(this);
    std::optional<Handler> h = std::move(handler_);
    handler_.reset();
    return h;
}

void Waker::wake() {
    std::unique_lock lk(mu_);
    if (!handler_) {
        woken_ = true;
        return;
    }
    if (auto* p = parked_in_.load())
        p->remove(this);
    Handler h = std::move(*handler_);
    handler_.reset();
    lk.unlock();
    complete(ex_, std::move(h), {});
}

void Waker::cancel() {
    std::unique_lock lk(mu_);
    if (!handler_)
        return;
    if (auto* p = parked_in_.load())
        p->remove(this);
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
    auto& ctx = asio::query(ex_, asio::execution::context);
    (void)asio::use_service<ParkedWaits>(ctx).add(this);
}

asio::awaitable<void> Waker::wait() {
    // Not a coroutine itself: g++ 12 mishandles the lifetime of a capturing
    // lambda temporary inside a co_await expression.
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) { self->start(Handler(std::move(handler))); },
        asio::use_awaitable);
}

}  // namespace pt_rt::detail
