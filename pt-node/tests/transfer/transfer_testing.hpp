// Helpers for the transfer and queue tests: file contents as bytes, and the
// record of an own offer of a file (waits come from node_testing.hpp).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "node_testing.hpp"
#include "outboard.hpp"
#include "store/persist.hpp"
#include "transfer/part_files.hpp"

namespace pt_node::testing {

// Random-looking bytes that differ per seed.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// The record of `from`'s own offer, tagged `tag`, of the file at `path` in
// `room`, as the offering node keeps it (hashed unless `hash` is false or the
// path is not a regular file).
template <typename Room, typename Key>
store::OfferRec own_offer(const std::filesystem::path& path, const Room& room, const Key& from,
                          std::uint8_t tag, bool hash = true) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    store::OfferRec rec;
    rec.id.fill(tag);
    rec.room = room.bytes;
    rec.from = from.bytes;
    rec.name = path.filename().string();
    rec.size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode) && hash)
        rec.root = pt_hash::compute_outboard(path)->root;
    rec.mine = true;
    rec.path = path;
    rec.mtime = transfer::mtime_of(st);
    return rec;
}

}  // namespace pt_node::testing
