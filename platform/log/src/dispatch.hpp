// The event sink: a level filter that can be swapped while the program runs,
// in front of sinks that each format admitted events and hand the lines to a
// background writer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock.hpp"
#include "filter.hpp"
#include "format.hpp"
#include "log.hpp"
#include "writer.hpp"

namespace pt_log {

struct Sink {
    Format format = Format::Json;
    // When set, the sink takes only events whose target is exactly this.
    std::string only_target;
    std::shared_ptr<BackgroundWriter> writer;
};

class Dispatch {
  public:
    Dispatch(Filter filter, std::vector<Sink> sinks,
             std::shared_ptr<const Clock> clock = system_clock());

    bool enabled(Level level, std::string_view target) const;

    // Formats the event for every sink that takes it and queues the lines.
    // The caller has checked the filter.
    void log(const Event& event);

    // Replaces the filter in force; takes effect for every thread at once.
    void set_filter(Filter filter);

    const Clock& clock() const { return *clock_; }

    // Waits until every writer has written what was queued before the call.
    bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

  private:
    std::shared_ptr<const Filter> filter() const;

    mutable std::mutex filter_mu_;  // guards only the pointer swap and copy
    std::shared_ptr<const Filter> filter_;
    std::vector<Sink> sinks_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace pt_log
