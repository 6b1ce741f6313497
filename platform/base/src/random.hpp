// A random number for spreading retries and waits apart. Not for keys,
// nonces or anything a peer must not guess: those take libsodium's
// randombytes_buf.
#pragma once

#include <cstdint>
#include <random>

namespace pt_base {

inline std::uint64_t random_u64() {
    thread_local std::mt19937_64 rng{[] {
        std::random_device dev;
        return (std::uint64_t{dev()} << 32) | dev();
    }()};
    return rng();
}

}  // namespace pt_base
