// How much a connection sends at once and keeps in flight: the rules as
// values, the rate and round trip given.
#include "quic.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace pt_net;

namespace {

constexpr std::size_t packet = 1452;
constexpr quic::Timestamp ms = 1'000'000;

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

TEST(Pacing, InflightKeepsTheQueueShort) {
    struct Case {
        const char* name;
        double rate;
        quic::Timestamp min_rtt;
        std::uint64_t want;
    };
    const Case cases[] = {
        // 12.5 MB/s over 20 ms holds 250 kB: a quarter of that again may
        // queue.
        {.name = "capped link", .rate = 12.5e6, .min_rtt = 20 * ms, .want = 312500},
        {.name = "long path", .rate = 10e6, .min_rtt = 80 * ms, .want = 1000000},
        // A path of a few packets still keeps four in flight.
        {.name = "tiny path", .rate = 1e6, .min_rtt = 1 * ms, .want = 4 * packet},
        {.name = "no rate yet", .rate = 0, .min_rtt = 20 * ms, .want = UINT64_MAX},
        {.name = "no round trip yet", .rate = 12.5e6, .min_rtt = quic::never, .want = UINT64_MAX},
        {.name = "zero round trip", .rate = 12.5e6, .min_rtt = 0, .want = UINT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quic::inflight_limit(c.rate, c.min_rtt, packet), c.want) << c.name;
}

}  // namespace
