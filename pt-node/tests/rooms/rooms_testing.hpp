// Keys and small helpers for the room tests.
#pragma once

#include <algorithm>
#include <tuple>
#include <vector>

#include "core/core.hpp"
#include "sign.hpp"

namespace pt_node::testing {

// A fixed identity from one seed byte.
inline pt_proto::sign::SecretKey test_key(std::uint8_t n) {
    pt_proto::sign::Seed seed{};
    seed.fill(n);
    return pt_proto::sign::SecretKey::from_seed(seed);
}

// Three identities: one whose public key sorts after the other two, then
// the lowest, then the second lowest.
inline std::tuple<pt_proto::sign::SecretKey, pt_proto::sign::SecretKey, pt_proto::sign::SecretKey>
keys_sorted_owner_last() {
    std::vector<pt_proto::sign::SecretKey> keys;
    for (std::uint8_t n = 100; n < 120; ++n)
        keys.push_back(test_key(n));
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return a.public_key() < b.public_key(); });
    return {keys.back(), keys[0], keys[1]};
}

}  // namespace pt_node::testing
