// The sharer's side of verified streaming: the bytes sent for a requested set
// of chunks, produced from the file and its outboard.
//
// Stream format, a pre-order walk of the tree over chunk groups:
// - a node whose chunks miss the request sends nothing;
// - a parent sends its 64-byte pair, then its left and right subtrees;
// - a group wholly requested sends its bytes (16 KiB, shorter at the end);
// - a group partly requested continues the same walk over the chunks inside
//   it: each chunk-level parent touching the request sends its pair (the
//   values of its two halves), each requested chunk its bytes.
// There is no length prefix, framing or padding.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "error.hpp"
#include "outboard.hpp"
#include "ranges.hpp"

namespace pt_hash {

class Encoder {
  public:
    // `outboard` (with its root and length) must outlive the encoder and have
    // the size its length calls for. Chunks past the end are ignored.
    Encoder(ReadAt file, const Outboard& outboard, ChunkRanges wanted);

    // Appends the next piece of the stream to `out`: pairs up to and
    // including the next group or chunk of data. Returns false once nothing
    // is left. Every group is read whole and checked against the outboard
    // before any of its bytes is appended; errors: "the file changed since it
    // was hashed", the read's error, "the outboard does not fit the file".
    pt_base::Result<bool> next(std::vector<std::uint8_t>& out);

  private:
    struct Item {
        bool in_group;     // a node of the chunk walk inside group_data_
        std::uint64_t lo;  // first group (or chunk inside the group)
        std::uint64_t n;   // groups (or chunks) below the node
        std::uint64_t p;   // pre-order index (group nodes)
        Cv expected;       // the node's value from the level above
    };
    pt_base::Status load_group(std::uint64_t g);

    // The file is read ahead in blocks of up to this many bytes, never past
    // the requested run of chunks the read starts in. Small enough that a
    // block is still in the core's cache while its groups are checked and
    // copied out (1 MiB blocks cost a one-shot sender about 6% more CPU).
    static constexpr std::size_t kReadAhead = 64 << 10;

    ReadAt file_;
    const Outboard& outboard_;
    Geometry geo_;
    ChunkRanges wanted_;
    std::vector<Item> stack_;
    std::vector<std::uint8_t> ahead_;  // file bytes from ahead_start_, ahead_len_ of them
    std::uint64_t ahead_start_ = 0;
    std::size_t ahead_len_ = 0;
    std::span<const std::uint8_t> group_data_;  // the loaded group, inside ahead_
    std::uint64_t group_ = 0;                   // group held in group_data_ during a chunk walk
    std::vector<Cv> chunk_cvs_;                 // chunk values of that group
    bool bad_outboard_ = false;
};

// Runs an encoder to the end, handing each piece to `write`; stops at the
// first error, its own or the writer's.
pt_base::Status encode(ReadAt file, const Outboard& outboard, const ChunkRanges& wanted,
                       const std::function<pt_base::Status(ByteView)>& write);

// Number of bytes the stream for `wanted` has.
std::uint64_t encoded_size(std::uint64_t size, const ChunkRanges& wanted);

}  // namespace pt_hash
