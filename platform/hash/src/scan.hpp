// Resume state of a download: which chunks a part file and its sidecar (the
// pre-order pairs verified so far) prove present, and the batched writes that
// save verified pairs into the sidecar.
#pragma once

#include <filesystem>
#include <vector>

#include "decoder.hpp"
#include "encoder.hpp"
#include "error.hpp"
#include "ranges.hpp"
#include "tree.hpp"

namespace pt_hash {

// Chunks of `wanted` whose bytes in `part` verify through the pairs in
// `sidecar` up to `root`. Pre-order from the root: a pair that does not verify
// (a never-written one reads as zeros) makes its whole subtree missing; a
// read error, or a pair or group reaching beyond its file's end, ends the
// scan with what was found before it. `sidecar` is not read for a file of one
// group.
ChunkRanges scan_valid(const ReadAt& part, const ReadAt& sidecar, std::uint64_t size,
                       const Hash& root, const ChunkRanges& wanted);

// The chunks still to fetch for a part file and its sidecar: all of them when
// the part file is missing, or the sidecar is missing or empty while the file
// has more than one group. Both files are opened without following links and
// must be regular files (a FIFO or device is refused, never read). Error:
// "cannot read partial file: {path}: {reason}" when something is at a path
// but cannot be opened or measured, or is not a regular file.
pt_base::Result<ChunkRanges> missing_chunks(const std::filesystem::path& part,
                                            const std::filesystem::path& sidecar,
                                            std::uint64_t size, const Hash& root);

// A verified pair waiting to be saved: its byte offset in the sidecar.
struct PairWrite {
    std::uint64_t offset = 0;
    Pair pair{};
};

// Collects pairs handed over by a decoder.
class PairBatch : public OutboardSink {
  public:
    void save(std::uint64_t node, const Pair& pair) override {
        entries.push_back({node * kPairBytes, pair});
    }
    std::vector<PairWrite> entries;
};

// One positioned write of the sidecar.
struct SidecarRun {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

inline constexpr std::size_t kSidecarRunBytes = 65536;

// Sorts the pairs by offset and coalesces contiguous ones into runs of at most
// 65,536 bytes.
std::vector<SidecarRun> plan_sidecar_writes(std::vector<PairWrite> batch);

// Writes the batch into the sidecar (created when missing, never truncated,
// never through a link, only ever a regular file), one positioned write per
// run. An empty batch touches nothing. Stops at the
// first failure and returns it; pairs not written are simply fetched again
// after the next scan.
pt_base::Status write_sidecar(const std::filesystem::path& sidecar, std::vector<PairWrite> batch);

}  // namespace pt_hash
