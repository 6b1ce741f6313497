// Atomic replacement of a whole file: the bytes go to a new temporary file
// beside the target, are flushed to the disk, and the temporary file is
// renamed over the target (with rename_retry). A reader sees the old content
// or the new, never a mix, and a crash leaves the old file in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include <sys/types.h>

#include "error.hpp"
#include "rename_retry.hpp"

namespace pt_base {

// The calls an atomic write makes, as a seam for tests. Each behaves like the
// system call it is named after: -1 and errno on failure.
struct AtomicWriteOps {
    std::function<int(const char* path, int flags, mode_t mode)> open;
    std::function<ssize_t(int fd, const void* buf, std::size_t len)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    RenameOps rename = system_rename_ops();
};

// The real calls.
const AtomicWriteOps& system_atomic_write_ops();

struct AtomicWriteOptions {
    // The temporary file: in the target's folder (a rename does not cross
    // file systems), and a name no other writer uses at the same time. It is
    // created with O_EXCL, so a leftover there is never written through.
    std::filesystem::path temp;
    mode_t mode = 0644;
    // Set the mode after creating the file, whatever the umask.
    bool exact_mode = false;
    // Also flush the folder after the rename, making the rename itself
    // durable; a folder that cannot be flushed is no failure.
    bool sync_folder = false;
};

// The step an atomic write failed at.
enum class AtomicWriteStep { create, write, flush, close, rename };

struct AtomicWriteFailure {
    AtomicWriteStep step;
    // The system error (Error::os_code is set). For `rename`, the error of
    // rename_retry.
    Error error;
};

// Writes `bytes` to `target` as described above. On failure `target` keeps
// its old content and the temporary file is removed, except after a failed
// create, where whatever is at `temp` is not this write's and is left alone.
std::expected<void, AtomicWriteFailure> atomic_write(
    const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
    const AtomicWriteOptions& options, const AtomicWriteOps& ops = system_atomic_write_ops());

}  // namespace pt_base
