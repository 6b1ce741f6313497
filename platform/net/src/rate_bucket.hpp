// A token bucket given the time: the relay server's per-client receive
// limit. Pure: the caller passes the current time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace pt_net {

struct RateBucket {
    using Instant = std::chrono::steady_clock::time_point;

    double rate = 0;    // bytes per second
    double burst = 0;   // most bytes held, however long the client was idle
    double tokens = 0;  // within [0, burst]
    Instant refilled{};

    static RateBucket full(double rate, double burst, Instant now) {
        return {rate, burst, burst, now};
    }

    // Refills for the time since the last call (never past `burst`), then
    // takes `n` bytes if that many are held. False, taking nothing, when
    // they are not: the datagram is dropped.
    bool take(std::size_t n, Instant now) {
        if (now > refilled) {
            const double dt = std::chrono::duration<double>(now - refilled).count();
            tokens = std::min(burst, tokens + dt * rate);
            refilled = now;
        }
        if (tokens < static_cast<double>(n))
            return false;
        tokens -= static_cast<double>(n);
        return true;
    }
};

}  // namespace pt_net
