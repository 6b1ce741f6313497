// Seeded pseudo-random file contents shared by the hash tests, so a failing
// case can be rebuilt from its size and seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace pt_hash {

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

}  // namespace pt_hash
