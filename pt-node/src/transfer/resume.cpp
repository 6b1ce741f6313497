/*
 * Moves the file work of resuming a download onto blocking threads: finding the chunks still
 * missing, and writing batched hash pairs to the sidecar.
 */
#include "transfer/resume.hpp"

#include <utility>
#include <vector>

#include "blocking.hpp"

namespace pt_node::transfer {

boost::asio::awaitable<pt_base::Result<pt_hash::ChunkRanges>> missing_ranges(
    std::filesystem::path part, std::filesystem::path sidecar, std::uint64_t size,
    pt_hash::Hash root) {
    // Jobs are named, never lambda temporaries inside the co_await: g++ 12
    // destroys a capturing one twice.
    auto scan = [part = std::move(part), sidecar = std::move(sidecar), size, root] {
        return pt_hash::missing_chunks(part, sidecar, size, root);
    };
    auto r = co_await pt_rt::spawn_blocking(std::move(scan));
    // Only a job that did not complete is handled here; an error of the scan itself is inside *r
    // and is passed on below.
    if (!r)
        co_return std::unexpected(std::move(r.error()));
    co_return std::move(*r);
}

boost::asio::awaitable<void> write_sidecar(std::filesystem::path sidecar, PairBatch& batch) {
    if (batch.entries.empty())
        co_return;
    // Emptied before the co_await, so pairs added during the write form the next batch. A failed
    // write is ignored and its pairs are not put back.
    std::vector<pt_hash::PairWrite> entries = std::exchange(batch.entries, {});
    auto write = [sidecar = std::move(sidecar), entries = std::move(entries)]() mutable {
        (void)pt_hash::write_sidecar(sidecar, std::move(entries));
    };
    (void)co_await pt_rt::spawn_blocking(std::move(write));
}

}  // namespace pt_node::transfer
