/*
 * Replaces a file's content by creating a temporary file, writing, flushing and closing it, and
 * only then renaming it over the target. A failure up to and including the rename is returned with
 * its step and system error. Write, fsync and close go through the ops table, while fchmod, unlink
 * and the folder flush are called directly.
 */
#include "atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pt_base {

const AtomicWriteOps& system_atomic_write_ops() {
    static const AtomicWriteOps ops{
        .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        .write = [](int fd, const void* buf, std::size_t len) { return ::write(fd, buf, len); },
        .fsync = [](int fd) { return ::fsync(fd); },
        .close = [](int fd) { return ::close(fd); },
        .rename = system_rename_ops(),
    };
    return ops;
}

std::expected<void, AtomicWriteFailure> atomic_write(const std::filesystem::path& target,
                                                     std::span<const std::uint8_t> bytes,
                                                     const AtomicWriteOptions& options,
                                                     const AtomicWriteOps& ops) {
    const auto& tmp = options.temp;
    const int fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0)
        return std::unexpected(AtomicWriteFailure{AtomicWriteStep::create, os_error(errno, "")});
    // Closes (when still open) and removes the temporary file.
    auto fail = [&](AtomicWriteStep step, int err) {
        // A descriptor whose close was already tried is not closed again, since its number may by
        // then belong to a file opened on another thread.
        if (step != AtomicWriteStep::close)
            ops.close(fd);
        ::unlink(tmp.c_str());
        // The caller's errno arrives by value in err, because the close and unlink above may
        // overwrite errno.
        return std::unexpected(AtomicWriteFailure{step, os_error(err, "")});
    };
    if (options.exact_mode && ::fchmod(fd, options.mode) != 0)
        return fail(AtomicWriteStep::write, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(AtomicWriteStep::write, errno);
        }
        // A write may take fewer bytes than asked: after 4096 of 10000, the next pass starts at
        // offset 4096 with 5904 left.
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, or a crash could leave the target's name on an
    // incomplete file.
    if (ops.fsync(fd) != 0)
        return fail(AtomicWriteStep::flush, errno);
    if (ops.close(fd) != 0)
        return fail(AtomicWriteStep::close, errno);
    if (auto renamed = rename_retry(tmp, target, ops.rename); !renamed) {
        ::unlink(tmp.c_str());
        return std::unexpected(
            AtomicWriteFailure{AtomicWriteStep::rename, std::move(renamed.error())});
    }
    if (options.sync_folder) {
        const auto folder =
            target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
        const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return {};
}

}  // namespace pt_base
