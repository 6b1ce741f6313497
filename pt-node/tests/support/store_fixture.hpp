// Helpers for the store tests: a fresh folder per test and whole-file reads
// and writes (the shared ones), and a file-operations seam that fails chosen
// calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>

#include "log_fixture.hpp"
#include "store/store.hpp"

namespace pt_node::store::testing {

namespace fs = std::filesystem;

// The shared test helpers, under the names the store tests use.
using pt_test::read_file;
using pt_test::TempDir;
using pt_test::write_file;

// Sorted names in a folder.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Fails the named call with `err` (0: never) and records the paths opened
// for writing.
class FaultOps : public FileOps {
  public:
    int fail_write = 0, fail_fsync = 0, fail_rename = 0, fail_flock = 0, fail_read = 0;
    std::vector<std::string> opened;

    int open(const char* path, int flags, mode_t mode) override {
        if (flags & O_CREAT) {
            std::lock_guard g(mu_);
            opened.push_back(fs::path(path).filename().string());
        }
        return FileOps::open(path, flags, mode);
    }
    ssize_t read(int fd, void* buf, std::size_t len) override {
        if (fail_read)
            return errno = fail_read, -1;
        return FileOps::read(fd, buf, len);
    }
    ssize_t write(int fd, const void* buf, std::size_t len) override {
        if (fail_write)
            return errno = fail_write, -1;
        // Short writes: the store must loop.
        return FileOps::write(fd, buf, len > 3 ? len / 2 : len);
    }
    int fsync(int fd) override {
        if (fail_fsync)
            return errno = fail_fsync, -1;
        return FileOps::fsync(fd);
    }
    int rename(const char* from, const char* to) override {
        if (fail_rename)
            return errno = fail_rename, -1;
        return FileOps::rename(from, to);
    }
    int flock(int fd, int op) override {
        if (fail_flock)
            return errno = fail_flock, -1;
        return FileOps::flock(fd, op);
    }

  private:
    std::mutex mu_;
};

}  // namespace pt_node::store::testing
