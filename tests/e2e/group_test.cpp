// Three friends on one machine, set up as the README says: each runs their
// own plumtrove under tmux, online, with no relay and no --offline. ann
// makes a room and lets bob and cat in; the two members, who have never met
// outside the room, chat and send private messages to each other both ways,
// and after bob restarts, ann and cat see him back within one reconnect
// sweep while nobody types.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "friends.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_e2e::Friend;

// How often `needle` shows on the screen.
std::size_t count_of(const std::string& screen, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = screen.find(needle); at != std::string::npos; at = screen.find(needle, at + 1))
        ++n;
    return n;
}

class ThreeFriends : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pt_e2e::have_tmux())
            GTEST_SKIP() << "tmux is not installed";
    }
    void TearDown() override {
        if (HasFailure())
            for (Friend* f : {&ann_, &bob_, &cat_})
                std::cerr << f->report() << "\n";
    }

    // `who` joins #den with a fresh invite of ann's, and ann lets them in.
    void join(Friend& who, int request) {
        // A new code, not the one of the last invite still on the screen.
        const std::size_t before = count_of(ann_.screen(), "Invite ready");
        ann_.type("/invite");
        ASSERT_TRUE(pt_e2e::wait_until(
            [&] { return count_of(ann_.screen(), "Invite ready") > before; }, 30s));
        const std::string code = pt_e2e::invite_on(ann_.screen());
        ASSERT_FALSE(code.empty());
        who.type("/join " + code);
        ASSERT_TRUE(ann_.wait_for(who.name() + " wants to join this room."));
        ann_.type("/accept-join " + std::to_string(request));
        ASSERT_TRUE(who.wait_for("You joined #den"));
    }

    plumtrove::test::TempDir dir_;
    Friend ann_{"ann", dir_.path() / "ann", false};
    Friend bob_{"bob", dir_.path() / "bob", false};
    Friend cat_{"cat", dir_.path() / "cat", false};
};

TEST_F(ThreeFriends, MembersReachEachOtherWithoutARelay) {
    for (Friend* f : {&ann_, &bob_, &cat_}) {
        ASSERT_TRUE(f->start()) << f->screen();
        f->type("/nick " + f->name());
        ASSERT_TRUE(f->wait_for("Your name is now \"" + f->name() + "\""));
    }
    ann_.type("/create den");
    ASSERT_TRUE(ann_.wait_for("You joined #den"));
    ASSERT_NO_FATAL_FAILURE(join(bob_, 1));
    ASSERT_NO_FATAL_FAILURE(join(cat_, 2));

    // The newcomer's very first line reaches the member who joined before
    // her, though he may hear of her joining only after the line, and his
    // reaches her.
    cat_.type("hello from cat");
    EXPECT_TRUE(bob_.wait_for("<cat> hello from cat"));
    EXPECT_TRUE(ann_.wait_for("<cat> hello from cat"));
    bob_.type("hi cat, bob here");
    EXPECT_TRUE(cat_.wait_for("<bob> hi cat, bob here"));
    EXPECT_TRUE(ann_.wait_for("<bob> hi cat, bob here"));

    // Private messages between the two members, both ways.
    bob_.type("/msg cat psst, cake at six");
    EXPECT_TRUE(cat_.wait_for("Private message from bob"));
    // bob's own /msg opened his window with cat, where her answer shows.
    cat_.type("/msg bob on my way");
    EXPECT_TRUE(bob_.wait_for("<cat> on my way"));
    for (Friend* f : {&ann_, &bob_, &cat_})
        EXPECT_EQ(f->screen().find("Not delivered"), std::string::npos) << f->name();

    // bob goes and comes back. Neither ann nor cat types anything: the
    // reconnect sweep (every 15 s) brings him back on their people lists.
    for (Friend* f : {&ann_, &cat_})
        f->type("/win 2");
    const std::size_t ann_before = count_of(ann_.screen(), "bob came online");
    const std::size_t cat_before = count_of(cat_.screen(), "bob came online");
    bob_.stop();
    EXPECT_TRUE(cat_.wait_for("bob went offline"));
    EXPECT_TRUE(ann_.wait_for("bob went offline"));
    ASSERT_TRUE(bob_.start()) << bob_.screen();
    const auto back = [&](const Friend& f, std::size_t before) {
        return pt_e2e::wait_until([&] { return count_of(f.screen(), "bob came online") > before; },
                                  40s, 200ms);
    };
    EXPECT_TRUE(back(cat_, cat_before)) << "cat does not see bob online";
    EXPECT_TRUE(back(ann_, ann_before)) << "ann does not see bob online";
}

}  // namespace
