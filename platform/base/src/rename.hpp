// Renaming a file over another, with short retries for the transient
// permission errors that virus scanners, indexers and backup tools cause
// while they hold a file open.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "error.hpp"

namespace pt_base {

// Renames `from` over `to`, replacing an existing file. A failure of the
// permission-denied kind (EACCES, EPERM) is retried after 15, 35, 70 and
// 120 ms: at most five attempts. Any other error is returned at once; after
// the fifth failure the last error is. The error's message is the system's
// text alone, its os_code() the errno value.
Status rename_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// The same with the rename and the wait supplied, for callers that route
// file operations through a seam. `rename` returns 0 or an errno value.
using RenameFn = std::function<int(const std::filesystem::path&, const std::filesystem::path&)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
Status rename_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                    const RenameFn& rename, const SleepFn& sleep);

}  // namespace pt_base
