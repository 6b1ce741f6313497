/*
 * Turns a file and its stored hash pairs into the byte stream for a set of chunks, and works out
 * that stream's length without reading the file. The encoder keeps an explicit stack of tree
 * nodes: next() pops one, drops it if no requested chunk lies below it, and otherwise emits a pair
 * and pushes the two children, or loads and checks a group. A partly requested group is walked
 * further with chunk values computed from the loaded bytes. encode() repeats next() until it
 * returns false. The size functions follow the same walk recursively, so a change to the stream
 * must be made in both.
 */
#include "encoder.hpp"

#include <algorithm>

namespace pt_hash {

namespace {

void append(std::vector<std::uint8_t>& out, const std::uint8_t* p, std::size_t n) {
    out.insert(out.end(), p, p + n);
}

}  // namespace

// geo_ is declared before wanted_, so it is already set when the request is cut to the file's
// chunks.
Encoder::Encoder(ReadAt file, const Outboard& outboard, ChunkRanges wanted)
    : file_(std::move(file)),
      outboard_(outboard),
      geo_{outboard.length},
      wanted_(std::move(wanted) & geo_.all_chunks()) {
    // Only recorded here, since a constructor has no result to return; next() reports it before
    // touching the pairs.
    bad_outboard_ = outboard_.pairs.size() != geo_.outboard_size();
    stack_.push_back({false, 0, geo_.groups(), 0, outboard_.root});
}

// Points group_data_ at group g, reading only when the block in ahead_ does not hold all of it.
// The span is good until the next load, which may resize or refill ahead_.
pt_base::Status Encoder::load_group(std::uint64_t g) {
    const std::uint64_t start = geo_.group_start(g);
    const std::uint64_t len = geo_.group_len(g);
    if (start < ahead_start_ || start + len > ahead_start_ + ahead_len_) {
        // A new block from this group on, up to the end of the requested
        // run it starts (whole groups), at most kReadAhead.
        const std::uint64_t first = geo_.group_first_chunk(g);
        std::uint64_t run_end = first + 1;
        for (const auto& r : wanted_.ranges(geo_.chunks()))
            if (r.end > first) {
                run_end = r.end;
                break;
            }
        // Rounds the run up to whole groups. In a long file, chunks 0 to 39 from group 0 give 3
        // groups, 48 KiB; chunks 0 to 199 give 208 KiB, cut to 64 KiB. The lower bound len keeps
        // the group itself whole.
        const std::uint64_t run_bytes =
            std::min(geo_.size, (run_end + kGroupChunks - 1) / kGroupChunks * kGroupBytes);
        const std::uint64_t want =
            std::clamp<std::uint64_t>(run_bytes > start ? run_bytes - start : 0, len, kReadAhead);
        ahead_.resize(static_cast<std::size_t>(want));
        ahead_start_ = start;
        // Cleared before the read, so that after a failure the old length is not taken for valid
        // bytes at the new start.
        ahead_len_ = 0;
        auto r = file_(start, ahead_);
        if (!r)
            return std::unexpected(r.error());
        ahead_len_ = *r;
        // A short read is accepted as long as this group is complete; later groups beyond it
        // trigger a read of their own.
        if (ahead_len_ < len)
            return pt_base::fail("the file changed since it was hashed");
    }
    group_data_ = std::span<const std::uint8_t>(ahead_).subspan(
        static_cast<std::size_t>(start - ahead_start_), static_cast<std::size_t>(len));
    return {};
}

pt_base::Result<bool> Encoder::next(std::vector<std::uint8_t>& out) {
    if (bad_outboard_)
        return pt_base::fail("the outboard does not fit the file");
    bool appended = false;
    const std::uint64_t groups = geo_.groups();
    while (!stack_.empty()) {
        Item it = stack_.back();
        stack_.pop_back();
        if (it.in_group) {
            std::uint64_t first = geo_.group_first_chunk(group_) + it.lo;
            if (!wanted_.intersects(first, first + it.n))
                continue;
            if (it.n > 1) {
                // The outboard stops at groups, so pairs inside one are rebuilt from chunk_cvs_;
                // it.lo counts from the group's first chunk.
                std::uint64_t l = left_leaves(it.n);
                std::span<const Cv> cvs(chunk_cvs_);
                Cv left = tree_cv(cvs.subspan(it.lo, l), false);
                Cv right = tree_cv(cvs.subspan(it.lo + l, it.n - l), false);
                append(out, left.data(), kOutLen);
                append(out, right.data(), kOutLen);
                // The right half goes on first, so that the left is popped first and the stream
                // stays in pre-order.
                stack_.push_back({true, it.lo + l, it.n - l, 0, right});
                stack_.push_back({true, it.lo, l, 0, left});
                appended = true;
                continue;
            }
            std::size_t off = it.lo * kChunkBytes;
            std::size_t len = std::min<std::size_t>(kChunkBytes, group_data_.size() - off);
            append(out, group_data_.data() + off, len);
            return true;
        }

        std::uint64_t first = geo_.group_first_chunk(it.lo);
        std::uint64_t end = geo_.group_end_chunk(it.lo + it.n - 1);
        if (!wanted_.intersects(first, end))
            continue;
        if (it.n > 1) {
            Pair pair = outboard_.pair(it.p);
            append(out, pair.data(), kPairBytes);
            std::uint64_t l = left_leaves(it.n);
            // A left subtree of l groups holds l - 1 parents, so the right child's index is p + 1
            // + (l - 1) = p + l. With 6 groups, l is 4: the left subtree takes parents 1 to 3 and
            // the right one is parent 4.
            stack_.push_back({false, it.lo + l, it.n - l, it.p + l, right_cv(pair)});
            stack_.push_back({false, it.lo, l, it.p + 1, left_cv(pair)});
            appended = true;
            continue;
        }
        std::uint64_t g = it.lo;
        if (auto r = load_group(g); !r)
            return std::unexpected(r.error());
        bool root = groups == 1;
        if (wanted_.covers(first, end)) {
            if (group_cv(group_data_, g, groups) != it.expected)
                return pt_base::fail("the file changed since it was hashed");
            append(out, group_data_.data(), group_data_.size());
            return true;
        }
        // Partly requested: a group of at least two chunks, walked chunk by chunk.
        std::uint64_t n = end - first;
        chunk_cvs_.resize(n);
        for (std::uint64_t c = 0; c < n; ++c) {
            std::size_t off = c * kChunkBytes;
            std::size_t len = std::min<std::size_t>(kChunkBytes, group_data_.size() - off);
            // Never hashed as root: there are at least two chunks here, so the root flag belongs
            // to the tree_cv() call above them.
            chunk_cvs_[c] = chunk_cv({group_data_.data() + off, len}, first + c, false);
        }
        if (tree_cv(chunk_cvs_, root) != it.expected)
            return pt_base::fail("the file changed since it was hashed");
        group_ = g;
        // The chunk nodes lie above all remaining group nodes on the stack, so they are finished
        // before another load replaces group_data_ or chunk_cvs_.
        stack_.push_back({true, 0, n, 0, it.expected});
    }
    return appended;
}

pt_base::Status encode(ReadAt file, const Outboard& outboard, const ChunkRanges& wanted,
                       const std::function<pt_base::Status(ByteView)>& write) {
    Encoder enc(std::move(file), outboard, wanted);
    std::vector<std::uint8_t> buf;
    for (;;) {
        buf.clear();
        auto r = enc.next(buf);
        if (!r)
            return std::unexpected(r.error());
        // A group of an empty file yields true with no bytes, and the final call appends nothing;
        // the writer sees neither.
        if (!buf.empty()) {
            if (auto w = write(buf); !w)
                return w;
        }
        if (!*r)
            return {};
    }
}

namespace {

std::uint64_t chunk_walk_size(const Geometry& geo, const ChunkRanges& w, std::uint64_t first,
                              std::uint64_t n) {
    if (!w.intersects(first, first + n))
        return 0;
    // The file's last chunk may be short: with 20000 bytes, chunk 19 starts at 19456 and has 544.
    if (n == 1)
        return std::min(kChunkBytes, geo.size - first * kChunkBytes);
    std::uint64_t l = left_leaves(n);
    return kPairBytes + chunk_walk_size(geo, w, first, l) +
           chunk_walk_size(geo, w, first + l, n - l);
}

std::uint64_t group_walk_size(const Geometry& geo, const ChunkRanges& w, std::uint64_t lo,
                              std::uint64_t n) {
    std::uint64_t first = geo.group_first_chunk(lo);
    std::uint64_t end = geo.group_end_chunk(lo + n - 1);
    if (!w.intersects(first, end))
        return 0;
    // For 40000 bytes (3 groups) and chunks 0 to 15, this counts the root pair, the pair over
    // groups 0 and 1, and group 0: 64 + 64 + 16384 = 16512.
    if (n > 1) {
        std::uint64_t l = left_leaves(n);
        return kPairBytes + group_walk_size(geo, w, lo, l) + group_walk_size(geo, w, lo + l, n - l);
    }
    if (w.covers(first, end))
        return geo.group_len(lo);
    return chunk_walk_size(geo, w, first, end - first);
}

}  // namespace

std::uint64_t encoded_size(std::uint64_t size, const ChunkRanges& wanted) {
    Geometry geo{size};
    return group_walk_size(geo, wanted & geo.all_chunks(), 0, geo.groups());
}

}  // namespace pt_hash
