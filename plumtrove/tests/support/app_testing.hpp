#pragma once

// What every test of the application core shares: an App on a manual clock
// and a manual wall clock, with the node's end of the command channel kept
// by the test (read with sent(); dropped with stop_node() to play a node
// that has stopped), fake clipboards, a fake folder opener, small builders
// for rooms and people, and expect_display_safe.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_channels.hpp"
#include "api/api_json.hpp"
#include "app/app.hpp"
#include "app/panels.hpp"
#include "test_env.hpp"
#include "time.hpp"

namespace plumtrove::test {

namespace api = pt_node::api;

// What a fake clipboard was given, and how it answers.
struct ClipState {
    std::vector<std::string> copied;            // every text set, in order
    std::optional<std::string> set_error;       // set_text fails with this
    pt_base::Result<std::string> contents{""};  // what get_text gives
};

// A clipboard that records; the test keeps the state after the App took
// the clipboard itself.
class FakeClipboard final : public clip::Clipboard {
  public:
    explicit FakeClipboard(std::shared_ptr<ClipState> state) : state_(std::move(state)) {}
    pt_base::Result<std::string> get_text() override { return state_->contents; }
    pt_base::Status set_text(std::string_view text) override;

  private:
    std::shared_ptr<ClipState> state_;
};

// Records the folders it is asked to show; fails with `error` when set.
class FakeOpener final : public app::FolderOpener {
  public:
    pt_base::Status open(const std::filesystem::path& folder) override;
    std::vector<std::filesystem::path> opened;
    std::optional<std::string> error;
};

struct AppOptions {
    bool demo = false;
    bool ascii = false;
    std::vector<std::string> notes = {};
    std::string theme_name = "mocha";
    // The terminal clipboard (a real clip::Osc52 writing to /dev/null) goes
    // first, as over ssh; the fake system clipboard second.
    bool osc52_first = false;
    // Override the opener (for example with app::system_opener()).
    std::shared_ptr<app::FolderOpener> opener = nullptr;
};

// Arbitrary but distinct keys and ids for tests.
api::PeerKey key_of(std::uint8_t n);
api::RoomId room_of(std::uint8_t n);
api::PeerInfo member(std::uint8_t n, std::string nick, bool me = false);
// A room summary as the node reports it: the user (key 0, nick "me") first
// when `with_me`, then the others; the owner is key `owner`.
api::RoomInfo room_info(std::uint8_t id, std::string name, std::vector<api::PeerInfo> others,
                        std::uint8_t owner = 0, bool with_me = true);
api::QueueEntry queue_entry(std::uint64_t id, api::QueueState state, std::uint64_t rate = 0);
api::TransferInfo transfer(std::uint64_t id, api::Direction direction, api::TransferState state,
                           std::uint64_t rate = 0);

class AppHarness {
  public:
    explicit AppHarness(AppOptions options = {});
    ~AppHarness();

    pt_rt::ManualClock clock;
    std::shared_ptr<pt_log::ManualClock> wall;
    std::shared_ptr<ClipState> system_clip = std::make_shared<ClipState>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::optional<api::CommandRx> rx;
    std::unique_ptr<app::App> app;

    app::App& operator*() { return *app; }
    app::App* operator->() { return app.get(); }

    // Every command sent since the last call, in order.
    std::vector<api::Command> sent();
    // Drops the node's end of the command channel.
    void stop_node() { rx.reset(); }

    // The user's identity, as the node reports it.
    void set_me(std::string nick = "me");
    // A room window (named "#" and the name) with its room summary, the
    // user among the members when set_me ran; returns the window index.
    std::size_t add_room(std::uint8_t id, std::string name, std::vector<api::PeerInfo> others = {});
    // A private window with a peer; returns its index.
    std::size_t add_private(std::uint8_t id, std::string nick);

    // n ticks, 250 ms of clock each; true when any of them changed something.
    bool tick(int n = 1);
    void key(const pt_tui::Key& k) { app->handle_key(k); }
    void type(std::string_view text);
    // The texts of window w's lines, oldest first.
    std::vector<std::string> texts(std::size_t w) const;
    // The text of window w's newest line ("" when it has none).
    std::string last_text(std::size_t w) const;
    // Every queued terminal action, leaving the queue empty.
    std::vector<app::TermAction> take_actions();
    // How many bells the queued actions hold; the queue is emptied.
    std::size_t bells();
    // Applies node events in order.
    void events(std::vector<api::Event> evs);
};

using pt_test::ScopedEnv;

// Times shown in UTC while it lives.
struct PinnedTz {
    ScopedEnv tz{"TZ", "UTC"};
    PinnedTz() { tzset(); }
    ~PinnedTz() { tzset(); }
};

// Checks that everything the App holds to show has already been cleaned
// for display and keeps its cap: every line, window name, the flash, queued
// titles, the input line and the peer texts held (rooms, members, bans,
// packs, transfers, join requests, the identity, copy state, people,
// relays and directory entries). Later App state adds its checks here.
void expect_display_safe(const app::App& app);

}  // namespace plumtrove::test
