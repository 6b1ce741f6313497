#pragma once

// What the program entry works out before the session starts: the two
// folders, whether another process holds the data folder, and the user's
// name as a nick. The one-shot front end uses these too.

#include <filesystem>
#include <optional>
#include <string>

#include "cli.hpp"

namespace plumtrove {

struct Paths {
    std::filesystem::path data;    // the node's data folder
    std::filesystem::path config;  // config.toml and the themes folder
};

// --data-dir as typed (never made absolute), else "data" in the application
// root (PLUMTROVE_HOME or the program's folder); --config-dir as typed,
// else "config" inside the data folder. Creates nothing. The error is the
// application root's failure text.
std::expected<Paths, std::string> resolve_paths(const cli::Cli& cli);

// True when "node.lock" in the folder exists and another open handle (of
// any process, this one included) holds its lock. Never creates the file;
// a lock this call gets is given up at once.
bool dir_is_locked(const std::filesystem::path& dir);

// USERNAME, else USER (a value that is not UTF-8 counts as unset), cleaned
// as a nick; nothing when neither is usable or the name cleans to "anon".
std::optional<std::string> os_nick();

}  // namespace plumtrove
