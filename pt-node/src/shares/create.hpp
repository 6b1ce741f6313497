// The two share commands that start from the disk: previewing a folder or
// file (Command::PreviewShare) and sharing it with a room
// (Command::CreateShare). The command loop runs share creation and removal
// one at a time; a returned error becomes a problem notice there.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"

namespace pt_node::shares {

using core::Core;

// Files hashed at once while a share is made.
inline constexpr unsigned kHashWorkers = 4;

// Scans the path on a blocking thread and emits SharePreview (the path as
// given). Nothing is stored. The scan's error is the result.
boost::asio::awaitable<pt_base::Status> share_preview(std::shared_ptr<Core> core,
                                                      api::cmd::PreviewShare cmd);

// Makes the share: scan, hash (ShareProgress every 250 ms), store the file
// list and stamps, record it, rebuild and announce the room's share set,
// index it; emits Share and the "Preparing" and "Shared" notices. Errors:
// "you are not in that room", the scan's, "there is nothing to share in
// there (empty folder, or everything was hidden)", "shutting down", "none of
// those files could be read", "too large: share name" / "share entries" /
// "manifest" / "share size", a store write's, the share set's (the record
// and files are then removed again).
boost::asio::awaitable<pt_base::Status> share_create(std::shared_ptr<Core> core,
                                                     api::cmd::CreateShare cmd);

}  // namespace pt_node::shares
