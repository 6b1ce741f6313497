#include "conn_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pt_server::server {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant(1000s);
// The key of a source holding no more places than a full table allows.
constexpr std::optional<std::uint64_t> kSource = 7;

// Slots by name, for reading which one went.
struct Held {
    std::map<std::string, ConnTable::Slot> slots;

    std::string evicted() {
        std::string out;
        for (auto& [name, slot] : slots) {
            if (slot.evicted())
                out += (out.empty() ? "" : ",") + name;
        }
        return out;
    }
};

TEST(ConnTable, FreePlacesThenRefusalWhileEveryoneIsYoung) {
    auto t = ConnTable::create(3);
    Held h;
    for (const char* name : {"a", "b", "c"}) {
        auto s = t->admit(t0, kSource);
        ASSERT_TRUE(s) << name;
        h.slots.emplace(name, std::move(*s));
    }
    EXPECT_EQ(t->free(), 0u);
    EXPECT_FALSE(t->admit(t0 + 999ms, kSource)) << "no entry idle for a second yet";
    EXPECT_EQ(h.evicted(), "");
    // Exactly the minimum is old enough.
    auto d = t->admit(t0 + 1s, kSource);
    ASSERT_TRUE(d);
    EXPECT_EQ(h.evicted(), "a") << "ties go to the first admitted";
    EXPECT_EQ(t->size(), 3u);
    EXPECT_EQ(t->evictions(), 1u);

    // The victim's slot gives back nothing it no longer holds, and what it
    // is told later changes nothing.
    h.slots.at("a").request_read(t0 + 2s);
    h.slots.erase("a");
    EXPECT_EQ(t->size(), 3u);
    h.slots.erase("b");
    EXPECT_EQ(t->free(), 1u);
}

TEST(ConnTable, VictimIsTheIdlestThatNeverAsked) {
    auto t = ConnTable::create(3);
    Held h;
    auto add = [&](const char* name, Instant at) {
        auto s = t->admit(at, kSource);
        ASSERT_TRUE(s) << name;
        h.slots.emplace(name, std::move(*s));
    };
    // "served" asked and was answered long ago; "fresh" finished its
    // handshake and asked nothing; "shaking" is still in its handshake.
    add("served", t0);
    h.slots.at("served").handshake_done(t0 + 10ms);
    h.slots.at("served").request_read(t0 + 20ms);
    h.slots.at("served").reply_sent(t0 + 30ms);
    add("fresh", t0 + 100ms);
    h.slots.at("fresh").handshake_done(t0 + 200ms);
    add("shaking", t0 + 300ms);

    const Instant later = t0 + 5s;
    struct Step {
        const char* newcomer;
        const char* gone;  // the slots evicted so far
    };
    const Step steps[] = {
        {"n1", "fresh"},
        {"n2", "fresh,shaking"},
        {"n3", "fresh,served,shaking"},
    };
    for (const auto& s : steps) {
        add(s.newcomer, later);
        EXPECT_EQ(h.evicted(), s.gone) << s.newcomer;
    }
    EXPECT_FALSE(t->admit(later, kSource)) << "the newcomers are all young";

    // A request read counts as activity.
    h.slots.at("n1").request_read(later + 900ms);
    add("n4", later + 1s);
    EXPECT_TRUE(h.slots.at("n2").evicted());
    EXPECT_FALSE(h.slots.at("n1").evicted());
}

TEST(ConnTable, AFullTableTurnsAwaySourcesThatHoldPlaces) {
    auto t = ConnTable::create(kFullTablePerSource + 1);
    std::vector<ConnTable::Slot> held;
    for (std::size_t i = 0; i <= kFullTablePerSource; ++i)
        held.push_back(*t->admit(t0, i < kFullTablePerSource ? 1 : 2));
    const Instant later = t0 + 5s;
    EXPECT_FALSE(t->admit(later, 1)) << "holds the most a full table allows";
    EXPECT_FALSE(t->admit(later, std::nullopt)) << "an unknown source has no share";
    EXPECT_TRUE(t->turns_away(1));
    EXPECT_TRUE(t->turns_away(std::nullopt));
    EXPECT_FALSE(t->turns_away(2));
    auto other = t->admit(later, 3);
    ASSERT_TRUE(other);
    EXPECT_TRUE(held[0].evicted()) << "the victim is the idlest, whoever holds it";
    // Source 1 is one place short of the limit now.
    auto back = t->admit(later, 1);
    ASSERT_TRUE(back);
    EXPECT_TRUE(held[1].evicted());
    // A free place takes anyone.
    held[4] = {};
    EXPECT_FALSE(t->turns_away(std::nullopt));
    EXPECT_TRUE(t->admit(later, std::nullopt));
}

// A source turned away is refused a few times at once, then once per
// interval; its other attempts are ignored. Unknown sources are always
// refused, and a table with room turns no one away.
TEST(ConnTable, TurnedAwaySourcesAreRefusedAtAMeasuredRate) {
    using T = ConnTable::TurnAway;
    auto t = ConnTable::create(kFullTablePerSource + 1);
    std::vector<ConnTable::Slot> held;
    for (std::size_t i = 0; i < kFullTablePerSource; ++i)
        held.push_back(*t->admit(t0, 1));
    EXPECT_EQ(t->turn_away(t0, 1), T::no) << "a free place";
    held.push_back(*t->admit(t0, 2));

    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> source;
        T answer;
    };
    const std::vector<Step> steps = {
        {0ms, 1, T::refuse},
        {0ms, 1, T::refuse},
        {0ms, 1, T::refuse},
        {0ms, 1, T::refuse},
        {0ms, 1, T::ignore},
        {499ms, 1, T::ignore},
        {500ms, 1, T::refuse},
        {500ms, 1, T::ignore},
        {500ms, 2, T::no},
        {500ms, std::nullopt, T::refuse},
        {500ms, std::nullopt, T::refuse},
        // Quiet for long enough: the whole burst again, no more.
        {5s, 1, T::refuse},
        {5s, 1, T::refuse},
        {5s, 1, T::refuse},
        {5s, 1, T::refuse},
        {5s, 1, T::ignore},
    };
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(t->turn_away(t0 + steps[i].at, steps[i].source), steps[i].answer) << "step " << i;
    EXPECT_EQ(t->size(), kFullTablePerSource + 1) << "turning away changes no place";
    held.pop_back();
    EXPECT_EQ(t->turn_away(t0 + 5s, 1), T::no);
}

TEST(ConnTable, VictimIsWokenOnce) {
    auto t = ConnTable::create(1);
    auto a = t->admit(t0, kSource);
    ASSERT_TRUE(a);
    auto wake = a->on_evicted();
    EXPECT_FALSE(wake.try_take());
    auto b = t->admit(t0 + 1s, kSource);
    ASSERT_TRUE(b);
    EXPECT_TRUE(wake.try_take());
    EXPECT_FALSE(b->on_evicted().try_take());
    EXPECT_FALSE(b->evicted());
}

TEST(ConnTable, NoPlacesRefusesEveryone) {
    auto t = ConnTable::create(0);
    EXPECT_FALSE(t->admit(t0, kSource));
    EXPECT_EQ(t->free(), 0u);
}

}  // namespace
}  // namespace pt_server::server
