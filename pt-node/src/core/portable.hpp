// Where a portable Plumtrove keeps its things: the application root (the
// program's folder unless PLUMTROVE_HOME says otherwise), the data folder in
// it, the default download folder, and a check that a folder can really be
// written. Failures are finished sentences for the user, not error values.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/env.hpp"

namespace pt_node::portable {

// PLUMTROVE_HOME when set and not empty (unchanged), else the folder holding
// the running program (/proc/self/exe). Errors: "cannot find out where
// Plumtrove is installed: {}", "the Plumtrove program has no folder".
std::expected<std::filesystem::path, std::string> app_root(
    const core::Env& env = *core::process_env());

// The folder "data" inside the root.
std::filesystem::path data_dir_in(const std::filesystem::path& root);

// "incoming" beside a data folder whose last component is exactly "data"
// (and which has a non-empty parent), else "incoming" inside the data folder:
// the default data folder gives root/incoming.
std::filesystem::path default_incoming(const std::filesystem::path& data_dir);

// Creates the folder with its parents and proves it writable by creating,
// writing and deleting a probe file ".pt-write-test-{pid}-{n}" (n from a
// process-wide counter, so concurrent checks never collide). A probe name
// already taken (a crash left it) is skipped for the next number, a few
// times. Leaves nothing behind but the folders it created. On failure the
// two-line message "Plumtrove keeps everything in its own folder, but it
// cannot write to {} ({}).\n  Move the Plumtrove folder ...".
std::expected<void, std::string> ensure_writable(const std::filesystem::path& folder);
// The same with a given process id and counter, for tests.
std::expected<void, std::string> ensure_writable(const std::filesystem::path& folder, long pid,
                                                 std::atomic<std::uint64_t>& counter);

// How many taken probe names ensure_writable skips before it gives up.
inline constexpr int kProbeAttempts = 8;

}  // namespace pt_node::portable
