// Building each folder's own state before Core exists (Core.conn, .rooms,
// .shares, .transfer), from what the start loaded: the start and the test
// fixtures call it, so Core itself names no folder above it.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/core.hpp"
#include "store/store.hpp"
#include "transfer/queue/queue.hpp"

namespace pt_node::lib {

// What the folders' state starts with.
struct FloorParts {
    std::vector<store::ShareRec> shares;      // shares.v2.json's records
    core::RoomMemberMap<core::HeldSet> sets;  // the own share sets
    transfer::queue::Queue queue;             // the saved download queue
    std::optional<std::filesystem::path> download_override;
};

// Each folder's state, timed and configured through `seams`.
core::FloorStates build_floors(const core::Seams& seams, FloorParts parts);

}  // namespace pt_node::lib
