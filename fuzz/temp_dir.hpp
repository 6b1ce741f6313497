// Targets that write files for each input keep their temporary folders in
// memory where the system has a memory file system: a save's flush to disk
// then costs nothing, and a long run wears no disk.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace pt_fuzz {

// Points TMPDIR at /dev/shm unless it is set already or /dev/shm is not
// writable. Call before the first temporary folder is made.
inline void temp_in_memory() {
    if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0)
        ::setenv("TMPDIR", "/dev/shm", 0);
}

namespace detail {
inline std::vector<std::filesystem::path>& exit_dirs() {
    static auto* dirs = new std::vector<std::filesystem::path>;
    return *dirs;
}
}  // namespace detail

// Removes `dir` and everything in it when the process exits normally: the
// targets keep their folders in objects that are never destroyed (their
// threads may outlive the statics they use). A failing run ends at once
// and leaves its folder to look at.
inline void remove_at_exit(std::filesystem::path dir) {
    static const bool registered = [] {
        std::atexit([] {
            std::error_code ec;
            for (const auto& d : detail::exit_dirs())
                std::filesystem::remove_all(d, ec);
        });
        return true;
    }();
    (void)registered;
    detail::exit_dirs().push_back(std::move(dir));
}

}  // namespace pt_fuzz
