// Ctl: the pause and cancel switch of one running transfer, shared by the
// task that runs it, whoever started it and Xfer.ctls.
//
// The mode lives in an atomic and is also announced on a watch. A watch
// send with no receiver does nothing, so the atomic is what keeps a mode set
// before the running task subscribed: every reader checks the atomic after
// subscribing, and a mode once set is never lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "transfer/dl_err.hpp"
#include "watch.hpp"

namespace pt_node::transfer {

inline constexpr std::uint8_t kModeRun = 0;
inline constexpr std::uint8_t kModePause = 1;
inline constexpr std::uint8_t kModeCancel = 2;

class Ctl {
  public:
    // Mode run. Use make(): a Ctl is shared.
    Ctl();
    Ctl(const Ctl&) = delete;
    Ctl& operator=(const Ctl&) = delete;

    static std::shared_ptr<Ctl> make() { return std::make_shared<Ctl>(); }

    // Stores the mode and wakes every waiter. Any thread; takes no ranked
    // lock (pause_or_cancel calls it holding Xfer.ctls).
    void set(std::uint8_t mode);
    std::uint8_t mode() const { return mode_.load(std::memory_order_acquire); }

    // Branch for pt_rt::select: ready with the mode once it is not run
    // (at once when it already is not). Subscribes when made, so make it
    // before checking anything the wait depends on.
    class Stop {
      public:
        using value_type = std::uint8_t;
        explicit Stop(const Ctl& ctl) : ctl_(&ctl), rx_(ctl.tx_.subscribe()) {}
        std::optional<std::uint8_t> try_take();
        void subscribe(const std::shared_ptr<pt_rt::detail::Waker>& w) {
            rx_.on_changed().subscribe(w);
        }
        void unsubscribe(pt_rt::detail::Waker* w) { rx_.on_changed().unsubscribe(w); }

      private:
        const Ctl* ctl_;  // the Ctl outlives every wait on it (its owner holds it)
        pt_rt::WatchReceiver<std::uint8_t> rx_;
    };
    Stop on_stop() const { return Stop(*this); }

    // Completes once the mode is not run; at once when it already is not.
    boost::asio::awaitable<std::uint8_t> wait_stop() const;

  private:
    std::atomic<std::uint8_t> mode_{kModeRun};
    pt_rt::WatchSender<std::uint8_t> tx_;
};

// Whether to go on: pause gives DlErr::Paused, cancel DlErr::Cancelled,
// any other mode success. The download engine asks at its loop heads.
DlResult<void> check_ctl(const Ctl& ctl);

}  // namespace pt_node::transfer
