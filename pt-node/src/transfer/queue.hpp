// The download queue (Core.queue), declared here in its smallest form. The
// queue work completes the record (items, next id) with its file format,
// loading and the engine's operations as free functions in this module.
#pragma once

namespace pt_node::queue {

struct Queue {};

}  // namespace pt_node::queue
