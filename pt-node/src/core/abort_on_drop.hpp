// A task guard for helper tasks that must not outlive the work they serve.
#pragma once

#include <utility>

#include "task.hpp"

namespace pt_node::core {

// Aborts the held task when released: a transfer dropped part-way (its own
// task aborted) stops its helpers too.
class AbortOnDrop {
  public:
    AbortOnDrop() = default;
    explicit AbortOnDrop(pt_rt::Task<void> task) : task_(std::move(task)) {}
    AbortOnDrop(AbortOnDrop&&) noexcept = default;
    AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
        if (this != &o) {
            abort();
            task_ = std::move(o.task_);
        }
        return *this;
    }
    ~AbortOnDrop() { abort(); }
    void abort() { task_.abort(); }
    pt_rt::Task<void>& task() { return task_; }

  private:
    pt_rt::Task<void> task_;
};

}  // namespace pt_node::core
