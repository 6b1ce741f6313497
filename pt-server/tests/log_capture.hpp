// Captures the process's log lines (JSON) for tests that check what the
// server logs. The dispatch is installed once per test binary.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dispatch.hpp"

namespace pt_server::testing {

class LogCapture {
  public:
    static LogCapture& get() {
        static LogCapture c;
        return c;
    }
    // Lines logged since the last call (after waiting for the writer).
    std::vector<std::string> take() {
        pt_log::installed()->flush();
        std::lock_guard lk(out_->mu);
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < out_->text.size()) {
            auto nl = out_->text.find('\n', pos);
            lines.push_back(out_->text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        out_->text.clear();
        return lines;
    }

  private:
    struct Memory final : pt_log::Output {
        std::mutex mu;
        std::string text;
        void write(std::string_view lines) override {
            std::lock_guard lk(mu);
            text += lines;
        }
    };
    LogCapture() {
        auto m = std::make_unique<Memory>();
        out_ = m.get();
        std::vector<pt_log::Sink> sinks;
        sinks.push_back({.format = pt_log::Format::Json,
                         .only_target = "",
                         .writer = std::make_shared<pt_log::BackgroundWriter>(std::move(m))});
        pt_log::install(std::make_shared<pt_log::Dispatch>(
            *pt_log::Filter::parse("error,pt_server=info,audit=info"), std::move(sinks)));
    }
    Memory* out_;
};

// How many lines contain every one of the pieces.
inline std::size_t count_lines(const std::vector<std::string>& lines,
                               std::initializer_list<std::string_view> pieces) {
    std::size_t n = 0;
    for (const auto& l : lines) {
        bool all = true;
        for (auto p : pieces)
            all = all && l.find(p) != std::string::npos;
        n += all;
    }
    return n;
}

}  // namespace pt_server::testing
