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

// A source's share of a full table is its places that have made no request
// (its handshakes in flight included) and those that asked past the first
// kFullTableAskedFree: a client whose connections each asked, many of them
// still closing, gets in by displacing an idle place.
TEST(ConnTable, ASourceWhoseConnectionsAskedIsAdmittedToAFullTable) {
    constexpr std::size_t k = kFullTablePerSource, free_asks = kFullTableAskedFree;
    constexpr std::uint64_t kClient = 1, kIdler = 2;
    const auto ask = [](ConnTable::Slot& s, Instant at) {
        s.handshake_done(at);
        s.request_read(at + 10ms);
    };
    {
        auto t = ConnTable::create(free_asks + 2 * k);
        std::vector<ConnTable::Slot> asked, idle;
        for (std::size_t i = 0; i < free_asks; ++i) {
            asked.push_back(*t->admit(t0, kClient));
            ask(asked.back(), t0);
            if (i % 2 == 0)
                asked.back().reply_sent(t0 + 30ms);  // answered and closing
        }
        for (std::size_t i = 0; i < 2 * k; ++i)
            idle.push_back(*t->admit(t0 + 100ms, kIdler));
        ASSERT_EQ(t->free(), 0u);

        Instant at = t0 + 5s;
        EXPECT_TRUE(t->turns_away(kIdler));
        EXPECT_FALSE(t->admit(at, kIdler)) << "places that never asked count";
        EXPECT_FALSE(t->turns_away(kClient)) << free_asks << " places, all of which asked";
        for (std::size_t i = 0; i < k; ++i, at += 200ms) {
            EXPECT_FALSE(t->turns_away(kClient)) << "share " << i;
            auto s = t->admit(at, kClient);
            ASSERT_TRUE(s) << "attempt " << i;
            ask(*s, at + 20ms);
            asked.push_back(std::move(*s));
        }
        EXPECT_TRUE(t->turns_away(kClient)) << "the places that asked past the first count";
        for (std::size_t i = 0; i < idle.size(); ++i)
            EXPECT_EQ(idle[i].evicted(), i < k) << "idle place " << i;
        for (const auto& s : asked)
            EXPECT_FALSE(s.evicted()) << "a place that asked went before an idle one";
        EXPECT_TRUE(t->turns_away(kIdler));
    }
    {
        // Handshakes in flight count until they ask.
        auto t = ConnTable::create(3 * k);
        std::vector<ConnTable::Slot> idle, fresh;
        for (std::size_t i = 0; i < 2 * k; ++i)
            idle.push_back(*t->admit(t0, kIdler));
        const Instant at = t0 + 5s;
        for (std::size_t i = 0; i < k; ++i)
            fresh.push_back(*t->admit(at, kClient));
        EXPECT_TRUE(t->turns_away(kClient));
        EXPECT_FALSE(t->admit(at, kClient));
        fresh[0].handshake_done(at + 50ms);
        EXPECT_TRUE(t->turns_away(kClient)) << "a handshake alone is not a request";
        fresh[0].request_read(at + 60ms);
        EXPECT_FALSE(t->turns_away(kClient));
        fresh[0].request_read(at + 70ms);
        fresh[0].reply_sent(at + 80ms);
        fresh.push_back(*t->admit(at + 500ms, kClient));
        EXPECT_TRUE(t->turns_away(kClient)) << "a second request on one place counts once";
        fresh[1] = {};
        EXPECT_FALSE(t->turns_away(kClient)) << "a place given back before it asked";
        EXPECT_EQ(t->evictions(), 1u);
    }
}

// Sources at or near their share of a full table cannot pass places round:
// one that lost a place to a newcomer takes its own idlest back, not another
// source's, and those at their share are refused, however often they all
// try; whether their places never asked or asked once and then held on.
TEST(ConnTable, AttackersAtTheirShareCannotDisplaceEachOther) {
    constexpr std::size_t k = kFullTablePerSource;
    struct Case {
        const char* name;
        bool ask;
        std::size_t places;  // per source, a share of k
    };
    const Case cases[] = {
        {"never asked", false, k},
        {"asked once", true, kFullTableAskedFree + k},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = ConnTable::create(3 * c.places);
        std::map<std::uint64_t, std::vector<ConnTable::Slot>> held;
        // Their ages interleave: the idlest of all is never the trier's own.
        for (std::size_t i = 0; i < c.places; ++i) {
            for (std::uint64_t source = 1; source <= 3; ++source) {
                const Instant at = t0 + (3 * i + source) * 10ms;
                held[source].push_back(*t->admit(at, source));
                if (c.ask) {
                    held[source].back().handshake_done(at);
                    held[source].back().request_read(at);
                }
            }
        }
        ASSERT_EQ(t->free(), 0u);
        held[4].push_back(*t->admit(t0 + 5s, 4));
        EXPECT_TRUE(held[1][0].evicted()) << "the idlest goes to a newcomer";

        std::size_t taken = 0;
        for (int i = 0; i < 100; ++i) {
            const Instant at = t0 + 6s + i * 100ms;
            const std::uint64_t source = 1 + i % 3;
            if (auto s = t->admit(at, source)) {
                EXPECT_EQ(source, 1u) << "attempt " << i << ": at its share";
                held[source].push_back(std::move(*s));
                ++taken;
            }
        }
        EXPECT_GT(taken, 0u) << "the source that lost a place takes one again";
        for (std::uint64_t source = 2; source <= 4; ++source) {
            for (const auto& s : held[source])
                EXPECT_FALSE(s.evicted()) << "source " << source;
        }
        EXPECT_EQ(t->evictions(), 1 + taken);
    }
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
