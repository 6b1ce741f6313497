/*
 * Decodes a stream of hash pairs and file data, checking each item against a hash already proven,
 * from the root down. The Decoder does no I/O: advance() takes the next wanted subtree off a stack
 * and sets how many bytes it needs, and next() collects them, checks them and returns an event. A
 * verified pair pushes its two children with the hashes they must match. decode() drives this
 * loop, reading input on demand and passing verified data and pairs to the sinks.
 */
#include "decoder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pt_hash {

namespace {

// Stream bytes read per call of the driver's read callback.
constexpr std::size_t kReadBuffer = 64 * 1024;

}  // namespace

const char* describe(DecodeStatus status) {
    switch (status) {
        case DecodeStatus::kOk:
            return "ok";
        case DecodeStatus::kUnexpectedEnd:
            return "the stream ended before all requested data arrived";
        case DecodeStatus::kParentMismatch:
            return "a hash pair in the stream did not match";
        case DecodeStatus::kLeafMismatch:
            return "data in the stream did not match its hash";
        case DecodeStatus::kReadError:
            return "the stream could not be read";
        case DecodeStatus::kWriteError:
            return "verified data could not be written";
    }
    // Reached only by a value without a case above, so the result is never null.
    return "unknown decoding result";
}

// The request is clipped to the chunks the file has; this reads geo_, which therefore has to be
// initialised before wanted_.
Decoder::Decoder(std::uint64_t size, const Hash& root, ChunkRanges wanted)
    : geo_{size}, wanted_(std::move(wanted) & geo_.all_chunks()) {
    buf_.resize(kGroupBytes);
    if (size == 0) {
        // Nothing can be requested of an empty file, but its hash is still
        // checked: a wrong root must not pass as a verified empty file.
        finished_ = true;
        if (root == hash(ByteView{})) {
            final_.kind = DecodeEvent::Kind::kDone;
        } else {
            final_.kind = DecodeEvent::Kind::kError;
            final_.status = DecodeStatus::kLeafMismatch;
        }
        return;
    }
    // The whole tree starts as one item: all groups, node 0, with the root hash as the expected
    // value.
    stack_.push_back({false, 0, geo_.groups(), 0, root, true});
}

// Picks the next item to read and sets expect_, need_ and cur_ for it. Subtrees without a wanted
// chunk are dropped without consuming input, so the stream must not contain them. Returns false
// when the stack is empty.
bool Decoder::advance() {
    while (!stack_.empty()) {
        Item it = stack_.back();
        stack_.pop_back();
        fill_ = 0;
        if (it.in_group) {
            if (!wanted_.intersects(it.lo, it.lo + it.n))
                continue;
            cur_ = it;
            if (it.n > 1) {
                expect_ = Expect::kChunkPair;
                need_ = kPairBytes;
            } else {
                expect_ = Expect::kChunk;
                // The last chunk may be short: with 1024-byte chunks and a size of 2500, chunk 2
                // needs 2500 - 2048 = 452 bytes.
                need_ = std::min(kChunkBytes, geo_.size - it.lo * kChunkBytes);
            }
            return true;
        }
        std::uint64_t first = geo_.group_first_chunk(it.lo);
        std::uint64_t end = geo_.group_end_chunk(it.lo + it.n - 1);
        if (!wanted_.intersects(first, end))
            continue;
        cur_ = it;
        if (it.n > 1) {
            expect_ = Expect::kGroupPair;
            need_ = kPairBytes;
        } else if (wanted_.covers(first, end)) {
            expect_ = Expect::kGroup;
            need_ = geo_.group_len(it.lo);
        } else {
            // Only part of this group is wanted, so it goes back as a chunk-level item with the
            // same expected hash and is split further on the next round.
            stack_.push_back({true, first, end - first, 0, it.expected, it.root});
            continue;
        }
        return true;
    }
    return false;
}

DecodeEvent Decoder::next(ByteView& in) {
    // The end result is sticky: after kDone or an error, further calls repeat it and leave the
    // input alone.
    if (finished_)
        return final_;
    auto fail = [&](DecodeStatus s) {
        finished_ = true;
        final_ = {};
        final_.kind = DecodeEvent::Kind::kError;
        final_.status = s;
        return final_;
    };
    for (;;) {
        if (expect_ == Expect::kNothing && !advance()) {
            finished_ = true;
            final_ = {};
            final_.kind = DecodeEvent::Kind::kDone;
            return final_;
        }
        ByteView got;
        // Only valid while nothing of the item is buffered; once a part lies in buf_, the rest
        // must join it there.
        if (fill_ == 0 && in.size() >= need_) {
            // The whole item is in the input: checked and handed out where
            // it lies, without a copy.
            got = in.first(need_);
            in = in.subspan(need_);
            fill_ = need_;
        } else {
            std::size_t take = std::min(need_ - fill_, in.size());
            // An empty view may hold a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (take > 0)
                std::memcpy(buf_.data() + fill_, in.data(), take);
            fill_ += take;
            in = in.subspan(take);
            // All of the input has been taken at this point; fill_ and expect_ keep their values,
            // so the next call resumes the same item.
            if (fill_ < need_)
                return {};
            got = ByteView(buf_.data(), need_);
        }

        Expect e = expect_;
        expect_ = Expect::kNothing;
        const Item it = cur_;
        DecodeEvent ev;
        switch (e) {
            case Expect::kGroupPair:
            case Expect::kChunkPair: {
                Pair pair;
                std::memcpy(pair.data(), got.data(), kPairBytes);
                if (parent_cv(pair, it.root) != it.expected)
                    return fail(DecodeStatus::kParentMismatch);
                std::uint64_t l = left_leaves(it.n);
                bool in_group = e == Expect::kChunkPair;
                // Pairs are numbered parent first, then the left subtree, then the right. A left
                // side of l groups holds l - 1 pairs, so with 4 groups split 2 and 2 under node 0,
                // the left pair is node 1 and the right one node 2. Pairs inside a group get no
                // number and are not reported.
                std::uint64_t right_p = in_group ? 0 : it.p + l;
                std::uint64_t left_p = in_group ? 0 : it.p + 1;
                // The right child is pushed first so that the left one is popped first, matching
                // the stream order.
                stack_.push_back({in_group, it.lo + l, it.n - l, right_p, right_cv(pair), false});
                stack_.push_back({in_group, it.lo, l, left_p, left_cv(pair), false});
                if (in_group)
                    continue;
                ev.kind = DecodeEvent::Kind::kPair;
                ev.node = it.p;
                ev.offset = it.p * kPairBytes;
                ev.pair = pair;
                return ev;
            }
            case Expect::kGroup:
                if (group_cv(got, it.lo, geo_.groups()) != it.expected)
                    return fail(DecodeStatus::kLeafMismatch);
                ev.kind = DecodeEvent::Kind::kData;
                ev.offset = geo_.group_start(it.lo);
                // The view points into the caller's input or buf_, so it must be used before the
                // next call or refill.
                ev.data = got;
                return ev;
            case Expect::kChunk:
                if (chunk_cv(got, it.lo, it.root) != it.expected)
                    return fail(DecodeStatus::kLeafMismatch);
                ev.kind = DecodeEvent::Kind::kData;
                ev.offset = it.lo * kChunkBytes;
                ev.data = got;
                return ev;
            case Expect::kNothing:
                break;
        }
    }
}

pt_base::Status FileSink::write_at(std::uint64_t offset, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // pwrite may write less than asked; the loop goes on from the bytes already done.
        ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                             static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(pt_base::last_os_error("cannot write the download file"));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

pt_base::Status MemorySink::write_at(std::uint64_t offset, ByteView data) {
    // Subtracting instead of adding offset and length avoids overflow: with 100 bytes and offset
    // 90, at most 10 fit.
    if (offset > bytes_.size() || data.size() > bytes_.size() - offset)
        return pt_base::fail("write beyond the end of the buffer");
    if (!data.empty())
        std::memcpy(bytes_.data() + offset, data.data(), data.size());
    return {};
}

DecodeResult decode(Decoder& decoder, const ReadSome& read, DataSink& data, OutboardSink* pairs) {
    std::vector<std::uint8_t> buf(kReadBuffer);
    ByteView in;
    for (;;) {
        DecodeEvent ev = decoder.next(in);
        switch (ev.kind) {
            case DecodeEvent::Kind::kNeedMore: {
                // next() asks for more only after using up the input, so buf can be overwritten
                // here.
                auto r = read(buf);
                if (!r)
                    return {DecodeStatus::kReadError, r.error()};
                // A read of zero bytes means the end of the stream, while the decoder still has an
                // item to fill.
                if (*r == 0) {
                    return {DecodeStatus::kUnexpectedEnd,
                            pt_base::Error(describe(DecodeStatus::kUnexpectedEnd))};
                }
                in = ByteView(buf.data(), *r);
                break;
            }
            case DecodeEvent::Kind::kData:
                // Stops at the first failed write; data written earlier stays in the sink.
                if (auto w = data.write_at(ev.offset, ev.data); !w)
                    return {DecodeStatus::kWriteError, w.error()};
                break;
            case DecodeEvent::Kind::kPair:
                if (pairs)
                    pairs->save(ev.node, ev.pair);
                break;
            case DecodeEvent::Kind::kDone:
                return {};
            case DecodeEvent::Kind::kError:
                return {ev.status, pt_base::Error(describe(ev.status))};
        }
    }
}

}  // namespace pt_hash
