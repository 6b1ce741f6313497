// Helpers for tests of code that writes logs and files: a fresh folder per
// test, a whole-file reader, and an output that keeps what it is given.
// Libraries above pt_log link pt_log_testing to use them in their own tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "test_files.hpp"
#include "writer.hpp"

namespace pt_log::testing {

// The whole file; empty when it cannot be read.
using pt_test::read_file;

// A new empty folder below the system's temporary folder, removed with all
// it holds when the value goes.
struct TempDir {
    std::filesystem::path path;

    explicit TempDir(std::string_view prefix = "pt_test_") {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder from " + tmpl);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Keeps every line written to it, for tests to read back.
class MemoryOutput final : public Output {
  public:
    void write(std::string_view lines) override {
        std::lock_guard lock(mu_);
        text_ += lines;
    }
    std::string text() {
        std::lock_guard lock(mu_);
        return text_;
    }

  private:
    std::mutex mu_;
    std::string text_;
};

}  // namespace pt_log::testing
