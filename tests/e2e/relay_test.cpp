// Three people and a pt-server that is also their group's relay, everyone
// in relay-only mode: the two listed in the relay's allow file find a room
// by its published name, chat and download a shared file through the relay;
// the third can look the room up but gets no further, and is told why.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "peer_client.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_e2e::Client;
using pt_e2e::kStep;

const std::string kClient = PT_CLIENT_EXE;
const std::string kServer = PT_SERVER_EXE;

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pt_e2e::have_tmux())
            GTEST_SKIP() << "tmux is not installed";
    }
    void TearDown() override {
        if (!HasFailure())
            return;
        for (const Client* c : {&ann_, &bob_, &cy_})
            std::cerr << c->report();
        if (server_)
            std::cerr << server_->report();
    }

    plumtrove::test::TempDir dir_;
    Client ann_{dir_.path() / "ann", kClient, "ann"};
    Client bob_{dir_.path() / "bob", kClient, "bob"};
    Client cy_{dir_.path() / "cy", kClient, "cy"};
    std::unique_ptr<pt_e2e::RelayServer> server_;
};

TEST_F(Relay, ListedFriendsMeetThroughItAndAStrangerIsTurnedAway) {
    // The relay runs first, listing nobody yet, so that its address is known.
    const fs::path srv = dir_.path() / "server";
    fs::create_directories(srv);
    server_ = std::make_unique<pt_e2e::RelayServer>(kServer, srv);
    ASSERT_TRUE(server_->wait_ready());
    const std::string code = server_->code();
    ASSERT_TRUE(code.starts_with("pts1:"));
    const std::string url = server_->relay_url();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

    // A first run each: a name, the group's relay saved, the key read off
    // /status for the relay's operator.
    std::vector<std::pair<Client*, std::string>> people = {
        {&ann_, "ann"}, {&bob_, "bob"}, {&cy_, "cy"}};
    for (auto& [c, nick] : people)
        ASSERT_TRUE(c->start("--offline")) << nick;
    std::vector<std::string> keys;
    for (auto& [c, nick] : people) {
        c->type("/nick " + nick);
        c->type("/relay " + url);
        ASSERT_TRUE(c->wait_for("Saving your relay: " + url)) << nick;
        keys.push_back(c->key());
        ASSERT_EQ(keys.back().size(), 64u) << nick;
        ASSERT_TRUE(c->quit()) << nick;
    }

    std::ofstream(srv / "relay-allowed-keys.txt") << keys[0] << " ann\n" << keys[1] << " bob\n";
    // The server looks at the file again within ten seconds.
    ASSERT_TRUE(server_->wait_out("relay allow-file loaded allowed_keys=2")) << server_->report();

    for (auto& [c, nick] : people)
        ASSERT_TRUE(c->start("--relay-only")) << nick;

    // Ann's room, findable by name.
    ann_.type("/create den");
    ASSERT_TRUE(ann_.wait_for("You joined #den"));
    ann_.type("/server " + code);
    ASSERT_TRUE(ann_.wait_for("Directory server is now"));
    ann_.type("/publish den");
    ASSERT_TRUE(ann_.wait_for("Published as \"den\""));

    // Bob looks it up and asks in; Ann lets him in.
    bob_.type("/server " + code);
    ASSERT_TRUE(bob_.wait_for("is ready (1 rooms)"));
    bob_.type("/join den");
    ASSERT_TRUE(ann_.wait_for("bob wants to join this room."));
    ann_.type("/accept-join 1");
    ASSERT_TRUE(bob_.wait_for("You joined #den"));

    bob_.type("hello from bob");
    EXPECT_TRUE(ann_.wait_for("<bob> hello from bob"));
    ann_.type("hi bob");
    EXPECT_TRUE(bob_.wait_for("<ann> hi bob"));
    // Neither has a direct path: the one connection runs over the relay.
    for (const Client* c : {&ann_, &bob_})
        EXPECT_TRUE(c->wait_for("[relay-only] [direct 0 / relay 1]")) << c->screen();

    // Ann shares a folder; Bob downloads it.
    const fs::path share = dir_.path() / "ashare";
    fs::create_directories(share);
    std::string bytes(300'000, '\0');
    std::mt19937 rng(7);
    for (char& ch : bytes)
        ch = static_cast<char>(rng());
    std::ofstream(share / "photo.bin", std::ios::binary) << bytes;
    ann_.type("/share " + share.string());
    ASSERT_TRUE(ann_.wait_for("[ Share ]"));
    ann_.keys("Enter");
    ASSERT_TRUE(ann_.wait_for("You shared \"ashare\""));
    // The list shows what Bob knows when he opens it: the share's notice
    // comes through the relay first.
    ASSERT_TRUE(bob_.wait_for("ann shared \"ashare\""));
    bob_.type("/files");
    ASSERT_TRUE(bob_.wait_for("ashare  1 file"));
    bob_.keys("Enter");
    ASSERT_TRUE(bob_.wait_for("photo.bin"));
    bob_.keys("a");
    bob_.keys("d");
    ASSERT_TRUE(bob_.wait_for("Download 1 file"));
    bob_.keys("y");
    const fs::path got = bob_.downloads() / "ashare" / "photo.bin";
    EXPECT_TRUE(bob_.wait_for("saved to " + got.string(), 120s));
    EXPECT_EQ(pt_test::read_file(got), bytes);

    // Cy, not in the allow file: the directory still answers him...
    cy_.type("/server " + code);
    ASSERT_TRUE(cy_.wait_for("is ready (1 rooms)"));
    cy_.type("/join den");
    EXPECT_TRUE(cy_.wait_for("Found it. Asking the owner to let you in"));
    // ...but the relay carries nothing else for him, and he is told why.
    // Only the refusal: Ann may well be connected there.
    EXPECT_TRUE(
        cy_.wait_for_text("could not connect to anon: the relay refused this node: this "
                          "relay is private to its group: ask its operator to add your key"))
        << cy_.screen();
    EXPECT_EQ(pt_e2e::unwrapped(cy_.screen()).find("is not connected to the relay"),
              std::string::npos)
        << cy_.screen();
    EXPECT_EQ(ann_.screen().find("cy wants to join"), std::string::npos) << ann_.screen();

    for (Client* c : {&ann_, &bob_, &cy_})
        EXPECT_TRUE(c->quit());
    EXPECT_TRUE(server_->stop());
}

// The README's "Your group's own relay" in its own order: each friend sets
// the relay and reads their key while the relay does not list it yet, and
// the operator lists the keys while both stay connected; meanwhile the
// client says the relay refuses it. Within 15 s (the server's re-read
// interval and a reconnection) both are admitted in full, with no restart.
TEST_F(Relay, KeysListedWhileConnectedTakeEffectWithoutARestart) {
    const fs::path srv = dir_.path() / "server";
    server_ = std::make_unique<pt_e2e::RelayServer>(kServer, srv);
    ASSERT_TRUE(server_->wait_ready());
    const std::string code = server_->code();
    const std::string url = server_->relay_url();
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

    std::vector<std::pair<Client*, std::string>> people = {{&ann_, "ann"}, {&bob_, "bob"}};
    std::vector<std::string> keys;
    for (auto& [c, nick] : people) {
        ASSERT_TRUE(c->start()) << nick;
        c->type("/nick " + nick);
        c->type("/relay " + url);
        ASSERT_TRUE(c->wait_for("Saving your relay: " + url)) << nick;
        keys.push_back(c->key());
        ASSERT_EQ(keys.back().size(), 64u) << nick;
        ASSERT_TRUE(c->quit()) << nick;
        ASSERT_TRUE(c->start("--relay-only")) << nick;
    }

    // Not listed yet: the relay carries nothing for Ann, and she is told
    // what stands in the way.
    ann_.type("/create den");
    ASSERT_TRUE(ann_.wait_for("You joined #den"));
    ann_.type("/server " + code);
    ASSERT_TRUE(ann_.wait_for("Directory server is now"));
    ann_.type("/publish den");
    EXPECT_TRUE(ann_.wait_for_text(
        "I have neither a relay nor an address to publish, so nobody could reach you by this "
        "name. Your relay " +
        url +
        "/: the relay refused this node: this relay is private to its group: ask its operator to "
        "add your key."))
        << ann_.screen();

    // She hears it as it happens, in the status window whenever it came,
    // and /netcheck and /status say it too.
    ann_.type("/win 1");
    EXPECT_TRUE(ann_.wait_for_text("Your relay " + url +
                                   "/ refuses this node (this relay is "
                                   "private to its group: ask its operator to add your key)."))
        << ann_.screen();
    ann_.type("/netcheck");
    EXPECT_TRUE(ann_.wait_for_text("Active relays: none: " + url + "/ refuses this key"))
        << ann_.screen();
    ann_.type("/status");
    EXPECT_TRUE(ann_.wait_for_text("(refuses this key: ask its operator to list the Key above)"))
        << ann_.screen();

    std::ofstream(srv / "relay-allowed-keys.txt", std::ios::app) << keys[0] << " ann\n"
                                                                 << keys[1] << " bob\n";
    const auto listed = std::chrono::steady_clock::now();
    // Each asks how its relay stands until it is the active one: within
    // the server's re-read interval and a reconnection.
    for (auto& [c, nick] : people) {
        const auto end = listed + 15s;
        bool active = false;
        while (!active && std::chrono::steady_clock::now() < end) {
            c->type("/netcheck");
            active = c->wait_for("Active relays: " + url, 2s);
        }
        ASSERT_TRUE(active) << nick << "\n" << c->screen();
    }
    EXPECT_TRUE(ann_.wait_for_text("Your relay " + url + "/ lets you in now.")) << ann_.screen();

    ann_.type("/win 2");
    ann_.type("/publish den");
    ASSERT_TRUE(ann_.wait_for("Published as \"den\"")) << ann_.screen();
    bob_.type("/server " + code);
    ASSERT_TRUE(bob_.wait_for("is ready (1 room"));
    bob_.type("/join den");
    ASSERT_TRUE(ann_.wait_for("bob wants to join this room.")) << bob_.screen();
    ann_.type("/accept-join 1");
    ASSERT_TRUE(bob_.wait_for("You joined #den"));
    bob_.type("hello from bob");
    EXPECT_TRUE(ann_.wait_for("<bob> hello from bob"));
    for (const Client* c : {&ann_, &bob_})
        EXPECT_TRUE(c->wait_for("[relay-only] [direct 0 / relay 1]")) << c->screen();

    for (Client* c : {&ann_, &bob_})
        EXPECT_TRUE(c->quit());
    EXPECT_TRUE(server_->stop());
}

}  // namespace
