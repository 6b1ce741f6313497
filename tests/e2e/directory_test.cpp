// The README's "Finding rooms by name with pt-server" as written: a plain
// pt-server and two clients on one machine, neither with a relay nor in
// LAN-only mode. The published name carries the owner's direct addresses,
// so the other finds the room by name, is let in and chats.

#include <gtest/gtest.h>

#include "peer_client.hpp"
#include "temp_dir.hpp"

namespace {

using pt_e2e::Client;

const std::string kClient = PT_CLIENT_EXE;
const std::string kServer = PT_SERVER_EXE;

class Directory : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pt_e2e::have_tmux())
            GTEST_SKIP() << "tmux is not installed";
    }
    void TearDown() override {
        if (!HasFailure())
            return;
        for (const Client* c : {&alice_, &bob_})
            std::cerr << c->report();
        if (server_)
            std::cerr << server_->report();
    }

    plumtrove::test::TempDir dir_;
    Client alice_{dir_.path() / "alice", kClient, "alice"};
    Client bob_{dir_.path() / "bob", kClient, "bob"};
    std::unique_ptr<pt_e2e::Server> server_;
};

TEST_F(Directory, ReadmeRecipeFindsARoomByNameWithoutARelay) {
    server_ = std::make_unique<pt_e2e::Server>(kServer, dir_.path() / "server");
    ASSERT_TRUE(server_->wait_ready());
    const std::string code = server_->code();
    ASSERT_TRUE(code.starts_with("pts1:"));

    for (Client* c : {&alice_, &bob_})
        ASSERT_TRUE(c->start());
    alice_.type("/nick alice");
    bob_.type("/nick bob");

    // Nothing claims a relay that does not exist.
    alice_.type("/status");
    EXPECT_TRUE(alice_.wait_for("Relay:       none")) << alice_.screen();

    alice_.type("/create family");
    ASSERT_TRUE(alice_.wait_for("You joined #family"));
    alice_.type("/server " + code);
    ASSERT_TRUE(alice_.wait_for("Directory server is now"));
    alice_.type("/publish family");
    ASSERT_TRUE(alice_.wait_for("Published as \"family\"")) << alice_.screen();

    bob_.type("/server " + code);
    ASSERT_TRUE(bob_.wait_for("is ready (1 room"));
    bob_.type("/join family");
    ASSERT_TRUE(alice_.wait_for("bob wants to join this room.")) << bob_.screen();
    alice_.type("/accept-join 1");
    ASSERT_TRUE(bob_.wait_for("You joined #family"));

    bob_.type("hello from bob");
    EXPECT_TRUE(alice_.wait_for("<bob> hello from bob"));
    alice_.type("hi bob");
    EXPECT_TRUE(bob_.wait_for("<alice> hi bob"));

    for (Client* c : {&alice_, &bob_})
        EXPECT_TRUE(c->quit());
    EXPECT_TRUE(server_->stop());
}

}  // namespace
