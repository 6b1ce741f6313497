/*
 * Finds the program's folder, derives the data and download folders from paths alone, and tests a
 * folder by really writing to it. Path helpers leave the disk unchanged; ensure_writable is the
 * one function here that creates or deletes anything. Errors return as text ready to show.
 */
#include "core/portable.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace pt_node::portable {

namespace fs = std::filesystem;

namespace {

std::string unwritable(const fs::path& folder, const std::string& why) {
    return "Plumtrove keeps everything in its own folder, but it cannot write to " +
           folder.string() + " (" + why +
           ").\n  Move the Plumtrove folder somewhere you can write (Documents, a USB stick), or "
           "choose a folder with --data-dir <path>.";
}

// Shared by calls that pass no counter of their own. The atomic increment gives concurrent threads
// different numbers, while the pid in the name separates processes.
std::atomic<std::uint64_t> probe_counter{0};

}  // namespace

std::expected<fs::path, std::string> app_root(const core::Env& env) {
    if (auto home = env.get("PLUMTROVE_HOME"); home && !home->empty())
        return fs::path(*home);
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected("cannot find out where Plumtrove is installed: " + ec.message());
    fs::path parent = exe.parent_path();
    if (parent.empty())
        return std::unexpected(std::string("the Plumtrove program has no folder"));
    return parent;
}

fs::path data_dir_in(const fs::path& root) {
    return root / "data";
}

fs::path default_incoming(const fs::path& data_dir) {
    // Compared as bytes: Linux names are bytes, and only the exact text
    // "data" matches.
    fs::path base = data_dir;
    // "/srv/pt/data" gives "/srv/pt/incoming"; a bare "data" has an empty parent, so it gives
    // "data/incoming".
    if (data_dir.filename() == "data") {
        fs::path parent = data_dir.parent_path();
        if (!parent.empty())
            base = parent;
    }
    return base / "incoming";
}

std::expected<void, std::string> ensure_writable(const fs::path& folder) {
    return ensure_writable(folder, static_cast<long>(::getpid()), probe_counter);
}

std::expected<void, std::string> ensure_writable(const fs::path& folder, long pid,
                                                 std::atomic<std::uint64_t>& counter) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(unwritable(folder, ec.message()));
    int err = 0;
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        const fs::path probe =
            folder / (".pt-write-test-" + std::to_string(pid) + "-" + std::to_string(counter++));
        // O_EXCL refuses an existing file, so the unlink below can remove only a file this call
        // created.
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            err = errno;
            // A probe left by a crash says nothing about the folder: try the
            // next name. Anything else is the answer.
            if (err == EEXIST)
                continue;
            return std::unexpected(unwritable(folder, std::strerror(err)));
        }
        err = 0;
        // A full disk may allow the open and fail here, so creating the file is not proof enough.
        if (::write(fd, "x", 1) != 1)
            err = errno ? errno : EIO;
        // The close runs even after a failed write, so the descriptor is not leaked, and the
        // earlier error wins. The unlink comes before the error check so that a failed probe is
        // removed too.
        if (::close(fd) != 0 && err == 0)
            err = errno;
        ::unlink(probe.c_str());
        if (err != 0)
            return std::unexpected(unwritable(folder, std::strerror(err)));
        return {};
    }
    // Reached when all the attempted names were taken, so err is EEXIST here.
    return std::unexpected(unwritable(folder, std::strerror(err)));
}

}  // namespace pt_node::portable
