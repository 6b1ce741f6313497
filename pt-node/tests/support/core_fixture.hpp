// A node's Core built the way start-up builds it, for tests of the code that
// works on Core: a fresh data folder, the store opened through a FaultOps
// seam, the identity, new records, an endpoint on 127.0.0.1:0, a ManualClock,
// a wall clock and an environment of the test's own, and the receiving end
// of the event channel.
//
//     CoreFixture f;                        // or CoreFixture f({.offline = true});
//     f.core->snapshot();
//     auto events = f.drain();              // what the node emitted so far
//
// Later node work reuses it: start from Options for what its tests need.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/api_channels.hpp"
#include "api/api_json.hpp"
#include "core/core.hpp"
#include "log_fixture.hpp"
#include "store_fixture.hpp"
#include "time.hpp"

namespace pt_node::testing {

namespace fs = std::filesystem;

class CoreFixture {
  public:
    struct Options {
        std::string nick = "ann";
        bool offline = false;
        bool relay_only = false;
        std::vector<std::string> saved_relays{};
        // The node's environment (nothing else of the process's is seen).
        std::map<std::string, std::string, std::less<>> env{};
        std::optional<fs::path> download_override{};
        // Wall time at start; the default is 2024-01-01T00:00:00Z.
        std::chrono::system_clock::time_point wall_start =
            std::chrono::system_clock::time_point(std::chrono::seconds(1'704'067'200));
        // The store's file operations (a FaultOps, or a test's subclass).
        std::shared_ptr<store::testing::FaultOps> ops{};
        // Build no endpoint (Core.endpoint stays an empty handle): for tests
        // that never touch the network.
        bool no_endpoint = false;
        // The logging handle Core holds (none: logging is not active).
        std::shared_ptr<obs::logging::LogHandle> log{};
        // The steady clock the node uses instead of the fixture's own
        // `clock` (several nodes sharing one); must outlive the fixture.
        pt_rt::Clock* shared_clock = nullptr;
        // An existing data folder to open instead of a fresh one (a node
        // restarted on its folder): the saved state is loaded and every
        // room rebuilt from its signed records.
        std::optional<fs::path> data_dir{};
        // The executor Core hands to synchronous handlers (none by default).
        boost::asio::any_io_executor executor{};
        // Only the folder, the wall clock and the environment: no store and
        // no Core (`core` stays null, `events` unset), for a node that the
        // node's own start-up builds (TestNet).
        bool home_only = false;
    };

    CoreFixture();
    explicit CoreFixture(Options options);
    ~CoreFixture();

    const fs::path& data_dir() const { return data_dir_; }

    // The events emitted so far, without waiting.
    std::vector<api::Event> drain();
    // One line per event, for failure messages.
    static std::string show(const std::vector<api::Event>& events);

    pt_test::TempDir root;  // holds data/ (and incoming/ beside it)
    pt_rt::ManualClock clock;
    std::shared_ptr<pt_log::ManualClock> wall;
    std::shared_ptr<core::MapEnv> env;
    std::shared_ptr<store::testing::FaultOps> ops{};
    std::shared_ptr<core::Core> core;
    api::EventRx events;

  private:
    fs::path data_dir_;
};

// Rebuilds every saved room of `state.persist` into `state.rooms` from its
// signed records (records that do not apply are skipped).
void rebuild_rooms(core::State& state);

}  // namespace pt_node::testing
