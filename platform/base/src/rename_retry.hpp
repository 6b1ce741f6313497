// Rename with retries: replaces `to` with `from`, waiting out short-lived
// refusals (a virus scanner or indexer holding the file, a busy target).
// Every atomic write and every rotation of the node's files ends here.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "error.hpp"

namespace pt_base {

// The seam tests use to make renames fail and to skip the waits.
struct RenameOps {
    // Returns 0 or an errno value.
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The real rename(2) and a real sleep.
const RenameOps& system_rename_ops();

// Waits before the 2nd to 5th attempts.
inline constexpr std::chrono::milliseconds kRenameRetryWaits[] = {
    std::chrono::milliseconds(15), std::chrono::milliseconds(35), std::chrono::milliseconds(70),
    std::chrono::milliseconds(120)};

// Whether a rename failure is worth retrying: permission refusals (EACCES,
// EPERM) and EBUSY.
bool rename_error_is_transient(int errno_value);

// At most five attempts. Success as soon as one succeeds; an error of any
// other kind is returned at once; after the fifth failure the last error.
// The error keeps its errno value (Error::os_code).
Status rename_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                    const RenameOps& ops = system_rename_ops());

}  // namespace pt_base
