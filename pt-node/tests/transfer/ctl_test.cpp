/*
 * Checks the pause and cancel control of a transfer, and how an offer record becomes a download
 * job. The Ctl tests set a mode and then look at it from each side: reading it back, awaiting the
 * stop, and asking check_ctl whether to go on. The Job test converts one valid offer field by
 * field, then spoils its sender key to reach the error path.
 */
#include "transfer/ctl.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "node_testing.hpp"
#include "sign.hpp"
#include "task.hpp"
#include "time.hpp"
#include "transfer/job.hpp"

namespace pt_node::transfer {
namespace {

using namespace std::chrono_literals;
using testing::run_co;

// The watch drops a send while nobody subscribes: a pause set before the
// transfer's task made its receiver must still stop it.
TEST(Ctl, ModeSetBeforeAnyWaiterIsSeen) {
    for (std::uint8_t mode : {kModePause, kModeCancel}) {
        auto ctl = Ctl::make();
        ctl->set(mode);
        EXPECT_EQ(ctl->mode(), mode);
        run_co([&]() -> boost::asio::awaitable<void> {
            pt_rt::ManualClock clock;  // never advanced: only the stop can end the wait
            // Index 0 is the stop and index 1 the timer, so the index shows which one ended the
            // wait.
            auto r = co_await pt_rt::select(ctl->on_stop(), pt_rt::after(1h, clock));
            EXPECT_EQ(r.index(), 0u);
            EXPECT_EQ(std::get<0>(r), mode);
            EXPECT_EQ(co_await ctl->wait_stop(), mode);
        });
    }
}

TEST(Ctl, WaitersWakeOnSetFromAnotherThread) {
    auto ctl = Ctl::make();
    run_co([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto waiters = std::vector<pt_rt::Task<std::uint8_t>>();
        for (int i = 0; i < 3; ++i)
            waiters.push_back(pt_rt::spawn(ex, ctl->wait_stop()));
        // The condition never holds; the call is there to let the waiters run before the check
        // that none has finished.
        co_await testing::settle([] { return false; }, 100);
        for (auto& w : waiters)
            EXPECT_FALSE(w.is_finished());
        // Joining at once means set() has returned before any result is awaited.
        std::thread([&] { ctl->set(kModeCancel); }).join();
        for (auto& w : waiters) {
            // A lost wake-up fails here instead of hanging. The outer value is empty on time-out,
            // the inner one holds the task's result, hence the double dereference below.
            auto r = co_await pt_rt::timeout(10s, w.on_join());
            PT_CO_ASSERT(r.has_value() && r->has_value());
            EXPECT_EQ(**r, kModeCancel);
        }
    });
}

TEST(Ctl, CheckCtlTellsWhetherToGoOn) {
    struct Case {
        std::uint8_t mode;
        DlResult<void> want;
    };
    // 7 is none of the named modes: an unknown value lets the transfer go on, as kModeRun does.
    const Case cases[] = {{kModeRun, {}},
                          {kModePause, std::unexpected(DlErr::paused())},
                          {kModeCancel, std::unexpected(DlErr::cancelled())},
                          {7, {}}};
    for (const auto& c : cases) {
        Ctl ctl;
        ctl.set(c.mode);
        EXPECT_EQ(check_ctl(ctl), c.want) << int(c.mode);
    }
}

TEST(Job, FromOfferUsesTheOfferIdAsSourceAndKey) {
    store::OfferRec offer;
    offer.id.fill(7);
    offer.room.fill(3);
    // The sender has to be a real public key, since from_offer refuses bytes that are no curve
    // point.
    pt_proto::sign::Seed seed{};
    seed.fill(1);
    offer.from = pt_proto::sign::SecretKey::from_seed(seed).public_key().bytes;
    offer.name = "holiday.mp4";
    offer.size = 99;
    offer.root.fill(5);
    auto job = Job::from_offer(offer);
    ASSERT_TRUE(job) << job.error().full();
    EXPECT_EQ(job->dest, (JobDest{JobDest::Name{"holiday.mp4"}}));
    EXPECT_EQ(job->source, (JobSource{JobSource::Offer{offer.id}}));
    EXPECT_EQ(job->key, offer.id);
    EXPECT_EQ(job->peer.bytes, offer.from);
    EXPECT_EQ(job->room.bytes, offer.room);
    EXPECT_EQ(job->size, 99u);
    EXPECT_EQ(job->root, offer.root);

    offer.from = {};  // find a string that is no curve point
    // Only the first byte changes, taking 2, 3, 4 and so on until the check rejects the string.
    for (int y = 2; pt_proto::is_curve_point(offer.from); ++y)
        offer.from[0] = static_cast<std::uint8_t>(y);
    auto bad = Job::from_offer(offer);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("bad peer key: ")) << bad.error().message();
}

}  // namespace
}  // namespace pt_node::transfer
