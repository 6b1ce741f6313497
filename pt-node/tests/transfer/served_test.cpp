// The outboard cache on its own, time given as `now`.
#include "transfer/served.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace pt_node::transfer {
namespace {

using namespace std::chrono_literals;

ServedKey key(std::uint32_t n) {
    ServedKey k{};
    for (int i = 0; i < 4; ++i)
        k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return k;
}

std::shared_ptr<const Served> record(std::uint64_t outboard_bytes) {
    auto s = std::make_shared<Served>();
    s->outboard.pairs.resize(outboard_bytes);
    return s;
}

const pt_rt::Instant t0 = pt_rt::Instant{} + 1h;

TEST(ServedCache, EvictsTheLeastRecentlyUsed) {
    ServedCache c;
    for (std::uint32_t i = 0; i < kServedMaxEntries; ++i)
        c.insert(key(i), record(64), t0);
    // A lookup saves the oldest from the next eviction; the second oldest goes.
    ASSERT_NE(c.get(key(0), t0), nullptr);
    c.insert(key(100), record(64), t0);
    EXPECT_EQ(c.entries(), kServedMaxEntries);
    EXPECT_NE(c.get(key(0), t0), nullptr);
    EXPECT_EQ(c.get(key(1), t0), nullptr);
    EXPECT_EQ(c.total_bytes(), kServedMaxEntries * 64);
}

TEST(ServedCache, ExactlyTheByteLimitStaysLargerGoesToTheSlot) {
    ServedCache c;
    c.insert(key(1), record(1024), t0);
    c.insert(key(2), record(0), t0);  // an empty outboard counts nothing
    c.insert(key(3), record(kServedMaxBytes), t0);
    // Room was made by evicting in stamp order until it fit.
    EXPECT_EQ(c.get(key(1), t0), nullptr);
    EXPECT_EQ(c.total_bytes(), kServedMaxBytes);
    EXPECT_FALSE(c.has_large());

    c.insert(key(4), record(kServedMaxBytes + 64), t0);
    EXPECT_TRUE(c.has_large());
    EXPECT_NE(c.get(key(3), t0), nullptr);  // the others are untouched
    c.insert(key(5), record(kServedMaxBytes + 64), t0);
    EXPECT_EQ(c.get(key(4), t0), nullptr);  // the slot holds one
    EXPECT_NE(c.get(key(5), t0), nullptr);
}

TEST(ServedCache, TheLargeSlotExpiresThirtySecondsAfterItsLastUse) {
    ServedCache c;
    c.insert(key(1), record(kServedMaxBytes + 64), t0);
    EXPECT_NE(c.get(key(1), t0 + 29s), nullptr);  // refreshed
    EXPECT_NE(c.get(key(1), t0 + 58s), nullptr);
    c.expire_large(t0 + 89s);
    EXPECT_FALSE(c.has_large());
    EXPECT_EQ(c.get(key(1), t0 + 89s), nullptr);
}

TEST(ServedCache, RecordsHeldByTransfersAreFoundButNotReentered) {
    ServedCache c;
    auto held = record(64);
    c.insert(key(7), held, t0);
    for (std::uint32_t i = 0; i < kServedMaxEntries; ++i)
        c.insert(key(100 + i), record(64), t0);
    EXPECT_EQ(c.get(key(7), t0), held);
    EXPECT_EQ(c.entries(), kServedMaxEntries);
    // Once the transfer lets go, it is gone.
    held.reset();
    EXPECT_EQ(c.get(key(7), t0), nullptr);
    // remove forgets a key everywhere.
    auto again = record(64);
    c.insert(key(8), again, t0);
    c.remove(key(8));
    EXPECT_EQ(c.get(key(8), t0), nullptr);
}

TEST(ServedCache, DeadWeakReferencesArePruned) {
    ServedCache c;
    for (std::uint32_t i = 0; i < 1000; ++i)
        c.insert(key(i), record(64), t0);
    EXPECT_LE(c.weak_size(), kServedWeakPrune + kServedMaxEntries);
}

}  // namespace
}  // namespace pt_node::transfer
