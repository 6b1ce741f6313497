// Keeping Core.shares.index current: indexing a share once its file list is known,
// removing one, the search re-run signal, and the start-up indexing task.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/core.hpp"
#include "shares/addrs.hpp"
#include "shares/index.hpp"
#include "shares/records.hpp"

namespace pt_node::shares::index {

using core::Core;

// Builds the share's index on the blocking pool, then inserts it unless its
// record went meanwhile (then nothing is kept, shown or signalled). A share
// over the budget keeps any older index and gets the level-1 notice
// "\"{name}\" is too large to add to the search index (limit reached); it
// can still be browsed and downloaded." in its room. Raises the re-run
// signal whenever it inserted or refused. A failed build is dropped.
boost::asio::awaitable<void> index_share(std::shared_ptr<Core> core, store::ShareRec rec,
                                         shares::ManifestPtr manifest);

// Removes one share from the index; raises the re-run signal only when it
// was indexed.
void index_remove_share(Core& core, const ShareId& id);

// Asks for a re-run of the open searches (one stored wake-up at most).
void schedule_rerun(Core& core);

// The start-up indexing task: indexes the searchable shares whose file lists
// are in the manifest cache, one at a time in list order, then wakes the
// manifest sync to fetch the rest. Ends at once, without the wake-up, when
// the node stops.
boost::asio::awaitable<void> index_at_start(std::shared_ptr<Core> core);

}  // namespace pt_node::shares::index
