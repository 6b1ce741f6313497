// Helpers for tests of code that writes logs: an output that keeps what it
// is given, and (from test_files.hpp) temporary folders and whole files.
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
