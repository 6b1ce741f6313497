// The verified-stream decoder: a sharer's stream for a requested chunk set,
// checked against the file's root hash. Whatever the stream holds, every
// byte handed out as verified equals the file, every pair equals the
// outboard's, and "done" comes only after every requested byte.
#include <algorithm>
#include <cstring>

#include "decoder.hpp"
#include "encoder.hpp"
#include "fuzz.hpp"
#include "outboard.hpp"

namespace {

// Files of sizes around the chunk (1 KiB) and group (16 KiB) boundaries, and
// requests for all or part of each: the first two input bytes pick one.
constexpr std::uint64_t sizes[] = {0, 1, 1024, 1025, 16384, 16385, 40000, 70000};

pt_hash::ChunkRanges request(std::uint8_t which) {
    switch (which % 4) {
        case 0:
            return pt_hash::ChunkRanges::from(0);
        case 1:
            return pt_hash::ChunkRanges::range(1, 3);
        case 2:
            return pt_hash::ChunkRanges::of({{0, 1}, {17, 20}, {40, 41}});
        default:
            return pt_hash::ChunkRanges::from(20);
    }
}

struct File {
    std::vector<std::uint8_t> data;
    pt_hash::Outboard outboard;
};

const File& file(std::uint8_t which) {
    static File files[std::size(sizes)];
    static bool made = false;
    if (!made) {
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            files[i].data.resize(sizes[i]);
            for (std::size_t k = 0; k < sizes[i]; ++k)
                files[i].data[k] = static_cast<std::uint8_t>(k * 31 + (k >> 10) + i);
            files[i].outboard = pt_hash::outboard_of(files[i].data);
        }
        made = true;
    }
    return files[which % std::size(sizes)];
}

// Bytes of the file inside the request.
std::uint64_t wanted_bytes(const File& f, const pt_hash::ChunkRanges& r) {
    const auto& b = r.boundaries();
    std::uint64_t n = 0, size = f.data.size();
    for (std::size_t i = 0; i < b.size(); i += 2) {
        std::uint64_t lo = std::min(b[i] * 1024, size);
        std::uint64_t hi = i + 1 < b.size() ? std::min(b[i + 1] * 1024, size) : size;
        n += hi > lo ? hi - lo : 0;
    }
    return n;
}

pt_hash::ReadAt reader(const File& f) {
    return [&f](std::uint64_t off, std::span<std::uint8_t> buf) -> pt_base::Result<std::size_t> {
        if (off >= f.data.size())
            return std::size_t{0};
        std::size_t n = std::min<std::uint64_t>(buf.size(), f.data.size() - off);
        std::memcpy(buf.data(), f.data.data() + off, n);
        return n;
    };
}

void run(pt_fuzz::ByteView in) {
    if (in.size() < 2)
        return;
    const File& f = file(in[0]);
    auto wanted = request(in[1]);
    pt_hash::Decoder d(f.data.size(), f.outboard.root, wanted);
    pt_hash::ByteView rest(in.data() + 2, in.size() - 2);
    // The rest of the second byte picks how the stream is cut into inputs:
    // whole, or pieces of some hundred bytes up to 62 KiB, so that items
    // come whole in one input as well as split across two.
    const std::size_t step = (in[1] >> 2) == 0 ? rest.size() : (in[1] >> 2) * 997u;
    pt_hash::ByteView piece;
    std::uint64_t verified = 0;
    for (;;) {
        auto e = d.next(piece);
        using K = pt_hash::DecodeEvent::Kind;
        if (e.kind == K::kNeedMore && !rest.empty()) {
            piece = rest.first(std::min(step, rest.size()));
            rest = rest.subspan(piece.size());
            continue;
        }
        if (e.kind == K::kNeedMore || e.kind == K::kError)
            return;
        if (e.kind == K::kDone) {
            PT_FUZZ_CHECK(verified == wanted_bytes(f, wanted));
            return;
        }
        if (e.kind == K::kData) {
            PT_FUZZ_CHECK(e.offset <= f.data.size() && e.data.size() <= f.data.size() - e.offset);
            PT_FUZZ_CHECK(std::memcmp(e.data.data(), f.data.data() + e.offset, e.data.size()) == 0);
            verified += e.data.size();
        } else if (e.kind == K::kPair) {
            PT_FUZZ_CHECK(e.node < f.outboard.pairs.size() / 64);
            PT_FUZZ_CHECK(e.pair == f.outboard.pair(e.node));
        }
    }
}

std::vector<pt_fuzz::Bytes> seeds() {
    std::vector<pt_fuzz::Bytes> out;
    for (std::uint8_t s = 0; s < std::size(sizes); ++s) {
        for (std::uint8_t r = 0; r < 4; ++r) {
            pt_fuzz::Bytes b{s, r};
            auto st = pt_hash::encode(reader(file(s)), file(s).outboard, request(r),
                                      [&](pt_hash::ByteView piece) -> pt_base::Status {
                                          b.insert(b.end(), piece.begin(), piece.end());
                                          return {};
                                      });
            if (st)
                out.push_back(std::move(b));
        }
    }
    return out;
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "verified_stream",
    .seeds = seeds,
    .run = run,
    .max_alloc = 256 << 10,
    .max_len = 96 << 10,
};
