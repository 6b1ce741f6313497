#include "transfer/ctl.hpp"

#include "select.hpp"

namespace pt_node::transfer {

Ctl::Ctl() {
    // No receiver is kept: sends made while nobody waits are dropped by the
    // watch, and the atomic carries the mode instead.
    tx_ = pt_rt::watch<std::uint8_t>(kModeRun).first;
}

void Ctl::set(std::uint8_t mode) {
    // Store first: a waiter subscribing after this sees the atomic, one
    // subscribed before is woken by the send.
    mode_.store(mode, std::memory_order_release);
    (void)tx_.send(mode);
}

std::optional<std::uint8_t> Ctl::Stop::try_take() {
    // Mark any announced change as seen, then trust the atomic alone.
    (void)rx_.on_changed().try_take();
    const std::uint8_t m = ctl_->mode();
    if (m != kModeRun)
        return m;
    return std::nullopt;
}

boost::asio::awaitable<std::uint8_t> Ctl::wait_stop() const {
    co_return co_await pt_rt::wait_one(on_stop());
}

DlResult<void> check_ctl(const Ctl& ctl) {
    switch (ctl.mode()) {
        case kModePause:
            return std::unexpected(DlErr::paused());
        case kModeCancel:
            return std::unexpected(DlErr::cancelled());
        default:
            return {};
    }
}

}  // namespace pt_node::transfer
