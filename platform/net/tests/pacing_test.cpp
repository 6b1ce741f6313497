// How much a connection sends at once: the rule as values, the rate given.
#include "quic.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace pt_net;

namespace {

constexpr std::size_t packet = 1452;

TEST(Pacing, BurstIsAMillisecondAtTheRate) {
    struct Case {
        const char* name;
        double rate;  // bytes a second
        std::size_t quantum;
        std::size_t want;
    };
    const Case cases[] = {
        // 100 Mbit/s: 12.5 kB a millisecond, not the controller's 64 KiB
        // quantum, which would stand in a bottleneck queue for 5 ms.
        {.name = "capped link", .rate = 12.5e6, .quantum = 65536, .want = 12500},
        // A slow link still sends two packets at a time, never one.
        {.name = "slow link", .rate = 1e6, .quantum = 65536, .want = 2 * packet},
        // Loopback rates hit the quantum: as many bytes as before.
        {.name = "loopback", .rate = 2e9, .quantum = 65536, .want = 65536},
        {.name = "no rate yet", .rate = 0, .quantum = 65536, .want = 65536},
        // A quantum below two packets is the controller's to keep, but a
        // burst always holds at least one packet.
        {.name = "small quantum", .rate = 1e6, .quantum = 1500, .want = 1500},
        {.name = "tiny quantum", .rate = 1e9, .quantum = 100, .want = packet},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quic::burst_limit(c.rate, c.quantum, packet), c.want) << c.name;
}

}  // namespace
