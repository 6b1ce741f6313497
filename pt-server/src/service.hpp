// The rest of the main body once the options are settled: start the server
// on a thread pool, print the banner, wait for a stop signal, stop in order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "server.hpp"

namespace pt_server::cli {

// What the banner says about the relay, kept before the options move into
// the server's settings.
struct BannerFacts {
    std::optional<std::filesystem::path> allow_file;  // absent: open mode or no relay
    bool plain_http = false;
};

// The banner's lines, each ending with a line end.
std::string banner(const std::string& code, const std::optional<std::string>& relay_url,
                   const BannerFacts& facts, const std::filesystem::path& data_dir);

// Starts the server and serves until a stop signal; returns the exit code:
// 0 after a stop, 1 when the start failed (reported on standard error).
// `stop_signals_blocked`: whether block_stop_signals() succeeded; when not,
// the server stops right after its banner.
int serve(server::ServerConfig cfg, const BannerFacts& facts, bool stop_signals_blocked);

}  // namespace pt_server::cli
