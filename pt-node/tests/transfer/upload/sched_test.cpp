// The upload-slot scheduler on its own, time given as `now`: each case is a
// script of requests, drops and ticks with the expected answers.
#include "transfer/upload/sched.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pt_node::transfer::upload {
namespace {

using namespace std::chrono_literals;

// The smallest size that is treated as large, one byte over the limit: a request of exactly
// kSmallMax still counts as small.
constexpr std::uint64_t kLarge = kSmallMax + 1;

// Fills the whole key with the low byte of `n`, so keys differ only for numbers from 0 to 255; the
// tests here stay within that.
PeerKey peer(int n) {
    PeerKey k;
    k.bytes.fill(static_cast<std::uint8_t>(n));
    return k;
}

// What a request should give.
enum class Want { granted, queued, queued_granted, refused };

// What one script works on. A label owns its permit or ticket, and erasing the label destroys it,
// which is how a script gives back a slot or leaves the line. Members are destroyed in reverse
// order, so tickets and permits go before the harness lets go of the scheduler, and the clock goes
// last.
struct Harness {
    pt_rt::ManualClock clock;
    std::shared_ptr<UploadSched> sched;
    std::map<std::string, Permit> permits;
    std::map<std::string, std::unique_ptr<Ticket>> tickets;
    std::string trace;  // what happened, for the failure message

    explicit Harness(UploadConfig c) : sched(UploadSched::make(c, clock)) {}
};

using Step = std::function<void(Harness&)>;

// A request by `p` of `size` bytes, kept under `label`.
Step req(std::string label, int p, std::uint64_t size, Want want, std::uint32_t ms = 0) {
    // Captures by value, because the step runs long after req has returned. A failed ASSERT only
    // leaves this lambda, so the loop that runs the steps has to check for failures itself.
    return [=](Harness& h) {
        h.trace += "req " + label + "; ";
        auto a = h.sched->request(peer(p), size, h.clock.now());
        switch (want) {
            case Want::granted:
                ASSERT_TRUE(std::holds_alternative<Granted>(a)) << h.trace;
                h.permits[label] = std::move(std::get<Granted>(a).permit);
                break;
            case Want::queued:
            case Want::queued_granted: {
                ASSERT_TRUE(std::holds_alternative<Waiting>(a)) << h.trace;
                auto t = std::make_unique<Ticket>(std::move(std::get<Waiting>(a).ticket));
                // The result has two layers: the outer one is empty while nothing has been
                // delivered, and the inner one must hold a permit before it can be moved out.
                auto got = t->permit_rx().on_recv().try_take();
                EXPECT_EQ(got.has_value(), want == Want::queued_granted) << h.trace;
                // With a permit in hand the ticket is let go at the end of this block, so a later
                // drop of the label gives back the slot itself.
                if (got && *got)
                    h.permits[label] = std::move(**got);
                else
                    h.tickets[label] = std::move(t);
                break;
            }
            case Want::refused:
                ASSERT_TRUE(std::holds_alternative<Refused>(a)) << h.trace;
                EXPECT_EQ(std::get<Refused>(a).ms, ms) << h.trace;
                break;
        }
    };
}

// Drops the permit or the ticket kept under `label`.
Step drop(std::string label) {
    return [=](Harness& h) {
        h.trace += "drop " + label + "; ";
        // Looks among the permits first, then the tickets; a label found in neither is a mistake
        // in the script and fails the step.
        if (h.permits.erase(label) == 0)
            ASSERT_EQ(h.tickets.erase(label), 1u) << h.trace;
    };
}

// The ticket under `label` holds its permit now (granted by a release).
Step granted(std::string label, bool yes = true) {
    return [=](Harness& h) {
        h.trace += "granted? " + label + "; ";
        auto it = h.tickets.find(label);
        ASSERT_NE(it, h.tickets.end()) << h.trace;
        // Taking removes the permit from the ticket, so on success it has to be stored below or
        // the slot would be released at once.
        auto got = it->second->permit_rx().on_recv().try_take();
        ASSERT_EQ(got.has_value() && got->has_value(), yes) << h.trace;
        if (yes) {
            // From here the label names a permit instead of a ticket, so drop and preempted work
            // on it.
            h.permits[label] = std::move(**got);
            h.tickets.erase(it);
        }
    };
}

// Positions count from 1, so (1, 4) is the front of a line of four and (4, 4) its back.
Step place(std::string label, std::uint16_t pos, std::uint16_t len) {
    return [=](Harness& h) {
        h.trace += "place " + label + "; ";
        auto it = h.tickets.find(label);
        ASSERT_NE(it, h.tickets.end()) << h.trace;
        EXPECT_EQ(it->second->position_rx().borrow(), Place(pos, len)) << h.trace;
    };
}

Step tick_after(pt_rt::Duration d) {
    return [=](Harness& h) {
        h.trace += "tick; ";
        // The clock moves first and the tick gets the new time. A duration of zero ticks without
        // moving the clock, which the zero-slice case relies on.
        h.clock.advance(d);
        h.sched->tick(h.clock.now());
    };
}

Step preempted(std::string label, bool yes) {
    return [=](Harness& h) {
        h.trace += "preempted? " + label + "; ";
        // The label must name a permit already held; for one that is still waiting, at() throws.
        EXPECT_EQ(h.permits.at(label).preempted(), yes) << h.trace;
    };
}

// The numbers are, in order: requests waiting, peers with a lease, large slots in use and small
// transfers running. Small transfers take no lease, so sixteen of them give (0, 0, 0, 16).
Step counts(std::size_t waiting, std::size_t peers, std::uint32_t slots, std::uint32_t small) {
    return [=](Harness& h) {
        h.trace += "counts; ";
        EXPECT_EQ(h.sched->counts(), (UploadSched::Counts{waiting, peers, slots, small}))
            << h.trace;
    };
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Cases that name no config run with the defaults.
    UploadConfig config{};
};

TEST(UploadSched, Cases) {
    UploadConfig zero_slice;
    zero_slice.slice = 0s;
    // With a single lease the second peer already has to wait, so the slice can be tested with two
    // requests: no preemption at 299 s, preemption at 300 s.
    UploadConfig one_peer;
    one_peer.max_peers = 1;
    // By default four peers hold leases, with up to two large slots each. In the third case a1,
    // a2, b, c and d use five slots and all four leases, so e waits. Then b2 joins the line behind
    // e, but peer 2 has a lease with a free slot, so the same call grants it: six slots in use,
    // one request waiting.
    const std::vector<Case> cases = {
        {"two slots at once, two queued, the fifth refused",
         {req("a1", 1, kLarge, Want::granted), req("a2", 1, kLarge, Want::granted),
          req("a3", 1, kLarge, Want::queued), req("a4", 1, kLarge, Want::queued),
          req("a5", 1, kLarge, Want::refused, kRetryLargeMs), counts(2, 1, 2, 0),
          // A released slot goes to the first of its own waiters at once.
          drop("a1"), granted("a3"), place("a4", 1, 1), counts(1, 1, 2, 0)}},
        {"a fifth peer waits for a free lease and gets it within the release",
         {req("a", 1, kLarge, Want::granted), req("b", 2, kLarge, Want::granted),
          req("c", 3, kLarge, Want::granted), req("d", 4, kLarge, Want::granted),
          req("e", 5, kLarge, Want::queued), drop("b"), granted("e"), counts(0, 4, 4, 0)}},
        {"a newcomer never jumps a non-empty line, but the same call may grant it",
         {req("a1", 1, kLarge, Want::granted), req("a2", 1, kLarge, Want::granted),
          req("b", 2, kLarge, Want::granted), req("c", 3, kLarge, Want::granted),
          req("d", 4, kLarge, Want::granted), req("e", 5, kLarge, Want::queued),
          // Peer 2 holds one slot, yet queues behind peer 5 ...
          req("b2", 2, kLarge, Want::queued_granted), place("e", 1, 1), counts(1, 4, 6, 0)}},
        {"places: a new waiter at the back of three gets (4, 4)",
         {req("a1", 1, kLarge, Want::granted), req("a2", 1, kLarge, Want::granted),
          req("b1", 2, kLarge, Want::granted), req("b2", 2, kLarge, Want::granted),
          req("c1", 3, kLarge, Want::granted), req("c2", 3, kLarge, Want::granted),
          req("d1", 4, kLarge, Want::granted), req("d2", 4, kLarge, Want::granted),
          req("w1", 5, kLarge, Want::queued), req("w2", 6, kLarge, Want::queued),
          req("w3", 7, kLarge, Want::queued), req("w4", 8, kLarge, Want::queued), place("w1", 1, 4),
          place("w2", 2, 4), place("w3", 3, 4), place("w4", 4, 4),
          // The first one leaves: everyone moves up and the line shrinks.
          drop("w1"), place("w2", 1, 3), place("w3", 2, 3), place("w4", 3, 3)}},
        {"small transfers: four per peer, sixteen in all, exactly 1 MiB is small",
         {req("s1", 1, kSmallMax, Want::granted), req("s2", 1, 1, Want::granted),
          req("s3", 1, 0, Want::granted), req("s4", 1, 5, Want::granted),
          req("s5", 1, 5, Want::refused, kRetrySmallMs), req("t1", 2, 1, Want::granted),
          req("t2", 2, 1, Want::granted), req("t3", 2, 1, Want::granted),
          req("t4", 2, 1, Want::granted), req("u1", 3, 1, Want::granted),
          req("u2", 3, 1, Want::granted), req("u3", 3, 1, Want::granted),
          req("u4", 3, 1, Want::granted), req("v1", 4, 1, Want::granted),
          req("v2", 4, 1, Want::granted), req("v3", 4, 1, Want::granted),
          req("v4", 4, 1, Want::granted), req("x1", 5, 1, Want::refused, kRetrySmallMs),
          counts(0, 0, 0, 16), drop("s1"), req("x2", 5, 1, Want::granted),
          // Small transfers are never preempted.
          tick_after(1000s), preempted("x2", false)}},
        {"no preemption while nobody waits; then the oldest lease first, one per tick",
         {req("a", 1, kLarge, Want::granted), tick_after(1s), req("b", 2, kLarge, Want::granted),
          tick_after(1s), req("c", 3, kLarge, Want::granted), tick_after(1s),
          req("d", 4, kLarge, Want::granted), tick_after(10000s), preempted("a", false),
          req("e", 5, kLarge, Want::queued), tick_after(1s), preempted("a", true),
          preempted("b", false), tick_after(1s), preempted("b", true), preempted("c", false),
          // A preempted lease takes no new slot even with one free.
          req("a2", 1, kLarge, Want::queued), granted("a2", false),
          // Its last permit goes: the waiter in front gets the lease.
          drop("a"), granted("e"), place("a2", 1, 1)}},
        {"the slice has to pass since the lease was made",
         {req("a", 1, kLarge, Want::granted), req("e", 5, kLarge, Want::queued), tick_after(299s),
          preempted("a", false), tick_after(1s), preempted("a", true)},
         one_peer},
        {"a zero slice preempts at the first tick at which someone waits",
         {req("a", 1, kLarge, Want::granted), tick_after(1ms), req("b", 2, kLarge, Want::granted),
          tick_after(1ms), req("c", 3, kLarge, Want::granted), tick_after(1ms),
          req("d", 4, kLarge, Want::granted), tick_after(0s), preempted("a", false),
          req("e", 5, kLarge, Want::queued), tick_after(0s), preempted("a", true),
          preempted("b", false)},
         zero_slice},
        {"a grant whose requester has gone is taken back in the same pass",
         {req("a", 1, kLarge, Want::granted), req("b", 2, kLarge, Want::granted),
          req("c", 3, kLarge, Want::granted), req("d", 4, kLarge, Want::granted),
          req("e", 5, kLarge, Want::queued), req("f", 6, kLarge, Want::queued),
          // e's ticket goes while its permit waits in it: the slot comes back
          // and passes on to f.
          drop("a"), drop("e"), granted("f"), counts(0, 4, 4, 0)}},
    };
    for (const auto& c : cases) {
        // A fresh scheduler and clock for each case, so no slot, line or time carries over.
        Harness h(c.config);
        for (const auto& step : c.steps) {
            step(h);
            // Stops at the first failure, since later steps rely on labels that the failed one may
            // not have stored. The return also skips the remaining cases.
            if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
                ADD_FAILURE() << "case: " << c.name;
                return;
            }
        }
    }
}

TEST(UploadSched, TheLineHoldsAtMost128) {
    Harness h(UploadConfig{});
    std::vector<Permit> held;
    // Four peers with two slots each use up all the leases and all their slots, so each later
    // large request has to wait.
    for (int p = 1; p <= 4; ++p)
        for (int i = 0; i < 2; ++i)
            held.push_back(std::move(
                std::get<Granted>(h.sched->request(peer(p), kLarge, h.clock.now())).permit));
    std::vector<Ticket> line;
    for (int i = 0; i < 128; ++i) {
        // Peers 10 to 137 are all different, so the limit of two waiting requests per peer never
        // comes into play and only the length of the line is tested.
        auto a = h.sched->request(peer(10 + i), kLarge, h.clock.now());
        ASSERT_TRUE(std::holds_alternative<Waiting>(a)) << i;
        line.push_back(std::move(std::get<Waiting>(a).ticket));
    }
    // Peer 200 holds nothing and has nothing waiting, so the full line is the only reason to
    // refuse it.
    auto a = h.sched->request(peer(200), kLarge, h.clock.now());
    ASSERT_TRUE(std::holds_alternative<Refused>(a));
    EXPECT_EQ(std::get<Refused>(a).ms, kRetryLargeMs);
    EXPECT_EQ(line.back().position_rx().borrow(), Place(128, 128));
    // Everything given back: nothing is held any more.
    line.clear();
    // The line was emptied first, so these slots come back with nobody left to receive them.
    held.clear();
    EXPECT_EQ(h.sched->counts(), (UploadSched::Counts{0, 0, 0, 0}));
}

TEST(UploadSched, QuantumFromTheEnvironment) {
    struct Row {
        std::optional<std::string> value;
        std::optional<std::chrono::milliseconds> want;
    };
    // The whole text must be decimal digits with at most one plus in front. Units, spaces, a minus
    // sign, a lone plus and numbers beyond 64 bits give no value, and neither does an unset
    // variable; "0" is valid and means no slice at all.
    const std::vector<Row> rows = {
        {"1500", 1500ms},
        {"+1500", 1500ms},
        {"0", 0ms},
        {"1500ms", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 5", std::nullopt},
        {"18446744073709551616", std::nullopt},  // 2^64
        {std::nullopt, std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse_quantum_ms(r.value), r.want) << r.value.value_or("(unset)");

    core::MapEnv env{{"PT_UPLOAD_QUANTUM_MS", "+2000"}};
    EXPECT_EQ(upload_config(env).slice, 2s);
    core::MapEnv bad{{"PT_UPLOAD_QUANTUM_MS", "2s"}};
    // Text that does not parse falls back to the default slice, not to zero, which would preempt
    // at the first tick with someone waiting.
    EXPECT_EQ(upload_config(bad).slice, kDefaultSlice);
    // The largest u64 is accepted and saturates.
    core::MapEnv huge{{"PT_UPLOAD_QUANTUM_MS", "18446744073709551615"}};
    // 2^64 - 1 ms is over 500 million years, while a signed 64-bit count of nanoseconds ends near
    // 292 years. A bound of 200 years accepts a value clamped there and catches one that wrapped
    // to something negative or small.
    EXPECT_GT(upload_config(huge).slice, std::chrono::hours(24 * 365 * 200));
}

}  // namespace
}  // namespace pt_node::transfer::upload
