// Getting a served file's outboard: from the cache, or computed once per
// served key while every other request for the key waits for that
// computation. A waiting requester hears Preparing every 4 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "transfer/reply.hpp"
#include "transfer/served.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::transfer {

inline constexpr pt_rt::Duration kPreparingEvery = std::chrono::seconds(4);

// The file is not the one that was offered or listed any more: not a
// regular file, another size, or it changed while it was read.
inline constexpr const char* kFileChanged = "the file changed while it was being prepared — try again";

struct HashError {
    bool changed = false;  // kFileChanged: answer Changed, not an I/O failure
    pt_base::Error error;
};
using HashResult = std::expected<Served, HashError>;

// Hashes the file at `path`, expected to be a regular file of `size` bytes,
// on the calling thread. Opens it without following a link and without
// blocking on a FIFO or device; a file that is not regular or not of `size`
// bytes, before or after hashing, is `changed`. Never reads past `size`
// bytes. `cancel` (may be null) stops the computation between groups.
HashResult hash_file_blocking(const std::filesystem::path& path, std::uint64_t size,
                              const std::atomic<bool>* cancel);

// hash_file_blocking on the blocking pool. Abandoning the wait (the caller
// was cancelled) stops the computation within a group's read.
boost::asio::awaitable<HashResult> hash_file(std::filesystem::path path, std::uint64_t size);

// The outboard of the served file `key` (at `path`, `size` bytes):
// - the record, from the cache or computed now and cached;
// - null: the file is not what was offered or listed (its root differs
//   from `expected_root`, or it changed): Changed has been written and
//   nothing is cached;
// - an error: hashing failed, or a reply could not be written (the
//   requester has gone); nothing is cached.
// Requests for one key compute one at a time; the others wait for the lock
// and then take the record. While waiting or computing it writes Preparing
// every 4 s on `send`; the waits go on meanwhile.
boost::asio::awaitable<pt_base::Result<std::shared_ptr<const Served>>> served_single_flight(
    core::Core& core, const ServedKey& key, const std::filesystem::path& path, std::uint64_t size,
    const SendHalf& send, const std::optional<pt_hash::Hash>& expected_root);

}  // namespace pt_node::transfer
