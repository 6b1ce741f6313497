// Bringing the directory up and taking it down again: the data folder's
// lock, the identity and records, the relay, the directory endpoint and its
// server code, the accept loop and housekeeping; and the orderly stop that
// ends with a final snapshot.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "conn_table.hpp"
#include "endpoint.hpp"
#include "error.hpp"
#include "files.hpp"
#include "relay_run.hpp"
#include "server.hpp"
#include "source.hpp"
#include "task.hpp"
#include "watch.hpp"

namespace pt_server::server {

inline constexpr std::string_view kDirProtocol = "plumtrove-dir/1";
inline constexpr std::chrono::seconds kOnlineWait{10};
inline constexpr std::chrono::seconds kTaskStopWait{3};

struct RunningServer {
    std::string code;  // "pts1:..."
    // In spawn order: the accept loop, housekeeping, and with a relay that
    // has an allow file the task that lifts restrictions (lift_listed).
    std::vector<pt_rt::Task<void>> tasks;
    std::filesystem::path data_dir;
    std::optional<relay::RunningRelay> relay;
    pt_rt::WatchSender<bool> closing;
    std::shared_ptr<Shared> shared;
    pt_net::Endpoint endpoint;
    pt_net::PeerKey id;
    // Seen by tests: the connection table and the source counts.
    std::shared_ptr<ConnTable> table;
    std::shared_ptr<SourceTracker> tracker;
    pt_rt::Clock* clock = nullptr;
    // Released last: the data folder stays claimed until the very end.
    std::optional<FolderLock> lock;

    // The orderly stop, in this order: the closing watch, the endpoint, each
    // task (3 s, then aborted), the final snapshot (logged when it fails),
    // the relay (on the blocking pool), and last the folder lock. Never
    // fails. Call once.
    boost::asio::awaitable<void> shutdown();
};

// Starts the server of `cfg`; tasks run on `ex`. Every failure releases
// what the start had taken (the relay is shut down, the endpoint closed,
// the lock released) before it returns the error. Errors: "cannot create
// {folder}" (system error as cause); "cannot open the lock file"; "another
// pt-server is already using {folder}"; the identity's, the record store's
// and the relay's errors; "the relay's public URL is not valid: {}";
// load_port's errors (without --port); "cannot start the network endpoint:
// {}" (for a port taken from udp-port followed by where it is kept and what
// to do); the server code encoder's text.
//
// Without `cfg.port` the endpoint binds the port of the last start (from
// udp-port), or on a first start one free on both families; the port bound
// is written back to udp-port whenever it differs.
boost::asio::awaitable<pt_base::Result<RunningServer>> run(ServerConfig cfg,
                                                           boost::asio::any_io_executor ex);

}  // namespace pt_server::server
