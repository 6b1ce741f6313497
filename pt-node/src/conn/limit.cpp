/*
 * Implements a token bucket whose tokens are bytes: time adds them at the set rate up to the
 * burst, take spends them and refund returns what a stream did not use. No timer fills the bucket;
 * take works out the refill from the time since the last one. grant turns the bucket's answers
 * into a coroutine that sleeps and asks again.
 */
#include "conn/limit.hpp"

#include <cmath>

namespace pt_node::conn::limit {

double burst(std::uint64_t rate) {
    return std::max(static_cast<double>(rate) * 0.25, 16384.0);
}

std::uint64_t step(std::uint64_t rate) {
    // Below 4 the division would give 0, and a waiting stream would have no minimum to wait for.
    if (rate < 4)
        return 1;
    if (rate < 16384)
        return rate / 4;
    return 4096;
}

Limiter::Limiter(std::uint64_t rate, pt_rt::Clock& clock)
    : inner_(std::make_shared<Inner>()), clock_(&clock) {
    inner_->rate = rate;
    inner_->tokens = burst(rate);
    inner_->last = clock.now();
}

std::uint64_t Limiter::rate() const {
    std::lock_guard lk(inner_->mu);
    return inner_->rate;
}

void Limiter::set_rate(std::uint64_t rate) {
    const auto now = clock_->now();
    std::lock_guard lk(inner_->mu);
    inner_->rate = rate;
    inner_->tokens = std::min(inner_->tokens, burst(rate));
    inner_->last = now;
}

Answer Limiter::take(std::uint64_t n) {
    const auto now = clock_->now();
    std::lock_guard lk(inner_->mu);
    Inner& s = *inner_;
    if (n == 0 || s.rate == 0)
        return Granted{n};
    const double rate = static_cast<double>(s.rate);
    const double elapsed = std::chrono::duration<double>(now - s.last).count();
    if (elapsed > 0)
        s.tokens = std::min(s.tokens + elapsed * rate, burst(s.rate));
    s.last = now;
    // At rate 8000 the step is 2000. With 1500 tokens, take(5000) answers a wait of 500 / 8000 s,
    // or 62.5 ms; with 2500.7 it grants 2500 and keeps 0.7.
    const auto need = std::min(step(s.rate), n);
    if (s.tokens >= static_cast<double>(need)) {
        const auto whole = static_cast<std::uint64_t>(std::floor(s.tokens));
        const std::uint64_t k = std::max<std::uint64_t>(std::min(n, whole), 1);
        s.tokens -= static_cast<double>(k);
        return Granted{k};
    }
    const double secs = std::max((static_cast<double>(need) - s.tokens) / rate, 0.001);
    return Wait{std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(secs * 1e9)))};
}

void Limiter::refund(std::uint64_t n) {
    if (n == 0)
        return;
    std::lock_guard lk(inner_->mu);
    if (inner_->rate != 0)
        inner_->tokens = std::min(inner_->tokens + static_cast<double>(n), burst(inner_->rate));
}

double Limiter::tokens() const {
    std::lock_guard lk(inner_->mu);
    return inner_->tokens;
}

Task<std::uint64_t> grant(Limiter& limiter, std::uint64_t n) {
    for (;;) {
        auto a = limiter.take(n);
        if (auto* g = std::get_if<Granted>(&a))
            co_return g->bytes;
        const auto d = std::get<Wait>(a).wait;
        // A wait reserves nothing: another stream may spend the tokens meanwhile, so the loop has
        // to ask again.
        co_await pt_rt::sleep(
            std::min<pt_rt::Duration>(std::chrono::duration_cast<pt_rt::Duration>(d), kMaxSleep),
            limiter.clock());
    }
}

}  // namespace pt_node::conn::limit
