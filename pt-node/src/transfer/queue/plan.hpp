// Planning a download from a room-mate's file list and queueing it: where
// each chosen file will go, what is skipped and why, whether the drive has
// room (PlanDownload), and appending the planned files as Waiting items
// (ConfirmDownload). No plan is kept between the two: the confirmation
// plans the same selection again and queues it only when it still has the
// mark of the plan the user saw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "error.hpp"
#include "share.hpp"
#include "store/share_rec.hpp"
#include "transfer/queue/engine.hpp"

namespace pt_node::transfer::queue {

// Room the drive must have beyond the planned bytes.
inline constexpr std::uint64_t kFreeMargin = 64ull << 20;

struct PlanData {
    store::ShareRec share;
    std::shared_ptr<const pt_proto::share::Manifest> manifest;
    // Entry number and destination components, ascending by entry.
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> items;
    std::vector<std::string> notes;
    std::uint64_t skipped = 0;
    std::uint64_t bytes = 0;
};

// The plan of a selection (any order, duplicates allowed). Errors: "unknown
// share", the own-share text, "nothing selected", the file list's own
// failure, the out-of-date text.
boost::asio::awaitable<pt_base::Result<PlanData>> plan_data(std::shared_ptr<Core> core,
                                                            ShareId share,
                                                            std::vector<std::uint32_t> entries);

// The plan's mark: a digest of what the plan shows and queues (the share
// and its file list, the folder, every planned file with its destination,
// size and hash, the skipped count and the notes), never 0. Free space is
// left out: it moves all the time and is checked when a file is written.
std::uint64_t plan_mark(Core& core, const PlanData& plan);

// The plan's event with the free-space check and the mark.
api::Event::DownloadPlan plan_event(Core& core, const PlanData& plan,
                                    std::optional<std::uint64_t> free);

// Command::PlanDownload: emits DownloadPlan.
boost::asio::awaitable<pt_base::Status> plan_enqueue(std::shared_ptr<Core> core, ShareId share,
                                                     std::vector<std::uint32_t> entries);
// Command::ConfirmDownload: appends the planned files not queued meanwhile
// when the selection's plan still has the mark `shown`; else queues nothing
// and emits the new plan with `again` set.
boost::asio::awaitable<pt_base::Status> enqueue(std::shared_ptr<Core> core, ShareId share,
                                                std::vector<std::uint32_t> entries,
                                                std::uint64_t shown);

}  // namespace pt_node::transfer::queue
