#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "codec.hpp"
#include "decoder.hpp"
#include "encoder.hpp"
#include "outboard.hpp"
#include "random_bytes.hpp"
#include "test_files.hpp"

namespace pt_hash {
namespace {

ReadAt read_memory(const std::vector<std::uint8_t>& data) {
    return [&data](std::uint64_t off, std::span<std::uint8_t> buf) -> pt_base::Result<std::size_t> {
        if (off >= data.size())
            return 0;
        std::size_t n = std::min<std::size_t>(buf.size(), data.size() - off);
        std::memcpy(buf.data(), data.data() + off, n);
        return n;
    };
}

std::vector<std::uint8_t> encode_all(const std::vector<std::uint8_t>& data, const Outboard& ob,
                                     const ChunkRanges& wanted) {
    std::vector<std::uint8_t> out;
    auto r = encode(read_memory(data), ob, wanted, [&](ByteView b) -> pt_base::Status {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    });
    EXPECT_TRUE(r) << r.error().full();
    return out;
}

// Feeds `stream` in pieces of `step` bytes.
ReadSome read_stream(const std::vector<std::uint8_t>& stream, std::size_t step = 4096) {
    auto pos = std::make_shared<std::size_t>(0);
    return [&stream, pos, step](std::span<std::uint8_t> buf) -> pt_base::Result<std::size_t> {
        std::size_t n = std::min({buf.size(), stream.size() - *pos, step});
        if (n > 0)
            std::memcpy(buf.data(), stream.data() + *pos, n);
        *pos += n;
        return n;
    };
}

struct Decoded {
    DecodeResult result;
    std::vector<std::uint8_t> bytes;    // zeros where nothing was written
    std::vector<std::uint8_t> written;  // 1 per byte written
    std::vector<std::pair<std::uint64_t, Pair>> pairs;
};

Decoded decode_all(std::uint64_t size, const Hash& root, const ChunkRanges& wanted,
                   const std::vector<std::uint8_t>& stream, std::size_t step = 4096) {
    struct Sink : DataSink, OutboardSink {
        Decoded* d;
        pt_base::Status write_at(std::uint64_t off, ByteView b) override {
            std::memcpy(d->bytes.data() + off, b.data(), b.size());
            std::memset(d->written.data() + off, 1, b.size());
            return {};
        }
        void save(std::uint64_t node, const Pair& p) override { d->pairs.push_back({node, p}); }
    };
    Decoded d;
    d.bytes.assign(size, 0);
    d.written.assign(size, 0);
    Sink sink;
    sink.d = &d;
    Decoder dec(size, root, wanted);
    d.result = decode(dec, read_stream(stream, step), sink, &sink);
    return d;
}

// A random set of chunk ranges of a file of `chunks` chunks.
ChunkRanges random_set(std::mt19937& rng, std::uint64_t chunks) {
    ChunkRanges r;
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
        std::uint64_t a = rng() % (chunks + 1), b = rng() % (chunks + 1);
        if (rng() % 5 == 0) {
            r |= ChunkRanges::from(std::min(a, b));
        } else {
            r |= ChunkRanges::range(std::min(a, b), std::max(a, b) + 1);
        }
    }
    return r;
}

// Every requested byte arrives verified, nothing else is written, and the
// stream has exactly the predicted length; pairs handed over are the
// outboard's own.
TEST(Stream, RoundTripsRandomChunkSets) {
    std::mt19937 rng(12345);
    const std::size_t sizes[] = {1,     1000,  1024,  1025,    16384,
                                 16385, 40000, 49153, 200'000, 1'000'003};
    for (std::size_t size : sizes) {
        auto data = random_bytes(size, static_cast<std::uint32_t>(size));
        Outboard ob = outboard_of(data);
        Geometry geo{size};
        for (int round = 0; round < 12; ++round) {
            ChunkRanges wanted = round == 0 ? geo.all_chunks() : random_set(rng, geo.chunks());
            auto stream = encode_all(data, ob, wanted);
            EXPECT_EQ(stream.size(), encoded_size(size, wanted));
            std::size_t step = 1 + rng() % 20000;
            Decoded d = decode_all(size, ob.root, wanted, stream, step);
            ASSERT_TRUE(d.result.ok()) << size << ": " << d.result.error.full();
            for (std::size_t i = 0; i < size; ++i) {
                bool want = wanted.contains(i / 1024);
                ASSERT_EQ(d.written[i] != 0, want) << "size " << size << " byte " << i;
                if (want) {
                    ASSERT_EQ(d.bytes[i], data[i]);
                }
            }
            for (const auto& [node, pair] : d.pairs)
                EXPECT_EQ(pair, ob.pair(node));
        }
    }
}

// Flipping any bit of the stream fails with a mismatch, and whatever was
// written is the true content: a bad byte is never written. Items checked
// in pieces (small reads) and where they lie (large reads) alike.
TEST(Stream, AnyFlippedBitIsCaught) {
    const std::size_t size = 3 * kGroupBytes + 3000;  // a short last group
    auto data = random_bytes(size, 99);
    Outboard ob = outboard_of(data);
    const ChunkRanges sets[] = {
        Geometry{size}.all_chunks(),
        ChunkRanges::of({{3, 5}, {20, 33}, {50, 51}}),  // partial groups, chunk-level pairs
    };
    for (const auto& wanted : sets) {
        auto stream = encode_all(data, ob, wanted);
        for (std::size_t pos = 0; pos < stream.size(); pos += 7) {
            auto bad = stream;
            bad[pos] ^= static_cast<std::uint8_t>(1u << (pos % 8));
            for (std::size_t step : {std::size_t{4096}, stream.size()}) {
                Decoded d = decode_all(size, ob.root, wanted, bad, step);
                ASSERT_TRUE(d.result.status == DecodeStatus::kParentMismatch ||
                            d.result.status == DecodeStatus::kLeafMismatch)
                    << "flip at " << pos << ", reads of " << step;
                for (std::size_t i = 0; i < size; ++i)
                    if (d.written[i]) {
                        ASSERT_EQ(d.bytes[i], data[i]) << "flip at " << pos;
                    }
            }
        }
    }
    // A wrong root fails at the first item.
    Hash wrong = ob.root;
    wrong[0] ^= 1;
    auto stream = encode_all(data, ob, Geometry{size}.all_chunks());
    EXPECT_EQ(decode_all(size, wrong, Geometry{size}.all_chunks(), stream).result.status,
              DecodeStatus::kParentMismatch);
    // A one-group file has no pairs: the group itself meets the root.
    auto small = random_bytes(5000, 3);
    Outboard sob = outboard_of(small);
    auto sstream = encode_all(small, sob, ChunkRanges::from(0));
    sstream[4999] ^= 0x80;
    EXPECT_EQ(decode_all(5000, sob.root, ChunkRanges::from(0), sstream).result.status,
              DecodeStatus::kLeafMismatch);
}

// Cutting the stream anywhere gives end-of-stream, and what was verified
// before the cut stays written.
TEST(Stream, TruncationIsEndOfStream) {
    const std::size_t size = 5 * kGroupBytes + 10;
    auto data = random_bytes(size, 5);
    Outboard ob = outboard_of(data);
    ChunkRanges wanted = ChunkRanges::of({{0, 40}, {70, 75}});
    auto stream = encode_all(data, ob, wanted);
    for (std::size_t cut = 0; cut < stream.size(); cut += 61) {
        std::vector<std::uint8_t> part(stream.begin(), stream.begin() + static_cast<long>(cut));
        Decoded d = decode_all(size, ob.root, wanted, part);
        ASSERT_EQ(d.result.status, DecodeStatus::kUnexpectedEnd) << cut;
        for (std::size_t i = 0; i < size; ++i)
            if (d.written[i]) {
                ASSERT_EQ(d.bytes[i], data[i]);
            }
    }
    // The whole stream with trailing bytes decodes and leaves the rest unread.
    Decoder dec(size, ob.root, wanted);
    auto longer = stream;
    longer.insert(longer.end(), 100, 0xAB);
    ByteView in(longer);
    DecodeEvent ev;
    do {
        ev = dec.next(in);
    } while (ev.kind == DecodeEvent::Kind::kData || ev.kind == DecodeEvent::Kind::kPair);
    EXPECT_EQ(ev.kind, DecodeEvent::Kind::kDone);
    EXPECT_EQ(in.size(), 100u);
}

// An item that arrives whole in one input is handed out where it lies in
// that input (callers may keep it until they reuse the input); one that
// came in two pieces is handed out from the decoder's own buffer.
TEST(Stream, WholeItemsAreHandedOutWhereTheyLie) {
    const std::size_t size = 4 * kGroupBytes + 100;
    auto data = random_bytes(size, 17);
    Outboard ob = outboard_of(data);
    for (const auto& wanted : {ChunkRanges::from(0), ChunkRanges::of({{3, 5}, {20, 40}})}) {
        auto stream = encode_all(data, ob, wanted);
        // Cut inside the second data item: it straddles the two inputs.
        Decoder probe(size, ob.root, wanted);
        ByteView all(stream);
        std::size_t cut = 0;
        std::uint64_t straddling = 0;  // the file offset of that item
        for (int seen = 0; seen < 2;) {
            DecodeEvent ev = probe.next(all);
            // Anything but an item (an error, the end, a need for more
            // bytes) would never reach the second item.
            ASSERT_TRUE(ev.kind == DecodeEvent::Kind::kData || ev.kind == DecodeEvent::Kind::kPair)
                << static_cast<int>(ev.kind) << " after " << seen << " items";
            if (ev.kind == DecodeEvent::Kind::kData && ++seen == 2) {
                cut = stream.size() - all.size() - ev.data.size() / 2;
                straddling = ev.offset;
            }
        }
        std::vector<std::uint8_t> first(stream.begin(), stream.begin() + static_cast<long>(cut));
        std::vector<std::uint8_t> second(stream.begin() + static_cast<long>(cut), stream.end());
        Decoder dec(size, ob.root, wanted);
        int straddled = 0;
        for (auto* input : {&first, &second}) {
            ByteView in(*input);
            for (;;) {
                DecodeEvent ev = dec.next(in);
                if (ev.kind != DecodeEvent::Kind::kData && ev.kind != DecodeEvent::Kind::kPair) {
                    // The first input ends inside an item, the second at the last one.
                    ASSERT_EQ(ev.kind, input == &first ? DecodeEvent::Kind::kNeedMore
                                                       : DecodeEvent::Kind::kDone);
                    break;
                }
                if (ev.kind != DecodeEvent::Kind::kData)
                    continue;
                ASSERT_TRUE(std::equal(ev.data.begin(), ev.data.end(), data.begin() + ev.offset));
                const bool inside =
                    ev.data.data() >= input->data() &&
                    ev.data.data() + ev.data.size() <= input->data() + input->size();
                if (!inside)
                    ++straddled;
                EXPECT_EQ(inside, ev.offset != straddling) << ev.offset;
            }
        }
        EXPECT_EQ(straddled, 1);
    }
}

TEST(Stream, EmptyFile) {
    std::vector<std::uint8_t> none;
    Outboard ob = outboard_of(none);
    EXPECT_EQ(ob.root, hash(ByteView{}));
    EXPECT_TRUE(encode_all(none, ob, ChunkRanges::from(0)).empty());
    EXPECT_TRUE(decode_all(0, ob.root, ChunkRanges::from(0), {}).result.ok());
    Hash wrong{};
    EXPECT_EQ(decode_all(0, wrong, ChunkRanges::from(0), {}).result.status,
              DecodeStatus::kLeafMismatch);
}

// The sharer checks each group against its outboard before sending any of
// it; a file that changed or shrank is an error, not bad data on the wire.
TEST(Stream, EncoderRefusesAChangedFile) {
    const std::size_t size = 4 * kGroupBytes;
    auto data = random_bytes(size, 11);
    Outboard ob = outboard_of(data);
    auto changed = data;
    changed[2 * kGroupBytes + 5] ^= 1;
    for (const auto& wanted : {ChunkRanges::from(0), ChunkRanges::range(33, 35)}) {
        std::vector<std::uint8_t> out;
        auto r = encode(read_memory(changed), ob, wanted, [&](ByteView b) -> pt_base::Status {
            out.insert(out.end(), b.begin(), b.end());
            return {};
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "the file changed since it was hashed");
        // Nothing of the changed group went out: what was sent decodes as a
        // valid prefix.
        EXPECT_EQ(decode_all(size, ob.root, wanted, out).result.status,
                  DecodeStatus::kUnexpectedEnd);
    }
    std::vector<std::uint8_t> shorter(data.begin(), data.end() - 100);
    auto r = encode(read_memory(shorter), ob, ChunkRanges::from(0),
                    [](ByteView) -> pt_base::Status { return {}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the file changed since it was hashed");
}

// Read and write failures come back with their kind; a full disk keeps its
// OS code, and groups verified before it stay written.
TEST(Stream, ReadAndWriteErrors) {
    const std::size_t size = 4 * kGroupBytes;
    auto data = random_bytes(size, 21);
    Outboard ob = outboard_of(data);
    auto stream = encode_all(data, ob, ChunkRanges::from(0));

    struct FullDisk : DataSink {
        int writes = 0;
        pt_base::Status write_at(std::uint64_t, ByteView) override {
            if (++writes == 3)
                return std::unexpected(pt_base::os_error(ENOSPC, "cannot write"));
            return {};
        }
    } full;
    Decoder dec(size, ob.root, ChunkRanges::from(0));
    auto r = decode(dec, read_stream(stream), full, nullptr);
    EXPECT_EQ(r.status, DecodeStatus::kWriteError);
    EXPECT_EQ(r.error.os_code(), ENOSPC);
    EXPECT_EQ(full.writes, 3);

    MemorySink mem(size);
    Decoder dec2(size, ob.root, ChunkRanges::from(0));
    auto r2 = decode(
        dec2,
        [](std::span<std::uint8_t>) -> pt_base::Result<std::size_t> {
            return std::unexpected(pt_base::os_error(ECONNRESET, "stream"));
        },
        mem, nullptr);
    EXPECT_EQ(r2.status, DecodeStatus::kReadError);
    EXPECT_EQ(r2.error.os_code(), ECONNRESET);
}

// Decoding into a real part file by positioned writes, in any order of
// arrival, gives the file's bytes.
TEST(Stream, DecodesIntoAFile) {
    namespace fs = std::filesystem;
    const std::size_t size = 300'000;
    auto data = random_bytes(size, 8);
    Outboard ob = outboard_of(data);
    const pt_test::TempDir dir("pt_hash_stream_");
    fs::path part = dir.path() / "x.part";
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    FileSink sink(fd);
    // The second half first, then the first.
    for (auto wanted : {ChunkRanges::from(150), ChunkRanges::range(0, 150)}) {
        auto stream = encode_all(data, ob, wanted);
        Decoder dec(size, ob.root, wanted);
        ASSERT_TRUE(decode(dec, read_stream(stream), sink, nullptr).ok());
    }
    ::close(fd);
    EXPECT_EQ(pt_test::read_file_bytes(part), data);
}

// Pins the stream format, including the form of partly requested groups, so
// that a change to it cannot pass unnoticed. Data: byte i is i % 251.
// Regenerate with PT_REGEN_VECTORS=1 only for a deliberate format change.
TEST(Stream, PinnedVectors) {
    const std::string path = std::string(PT_TESTDATA_DIR) + "/stream-vectors.json";
    struct Case {
        std::uint64_t size;
        std::vector<std::uint64_t> boundaries;
    };
    const Case cases[] = {
        {0, {0}},
        {1, {0}},
        {1025, {1}},
        {16384, {3, 9}},
        {16385, {16}},
        {16385, {0, 1}},
        {49153, {0}},
        {49153, {5, 6, 31, 33, 48}},
        {100'000, {17, 18}},
        {100'000, {0, 16, 40, 41, 90}},
        {1'048'583, {100, 600, 1000, 1025}},
    };
    nlohmann::json got = nlohmann::json::array();
    for (const auto& c : cases) {
        std::vector<std::uint8_t> data(c.size);
        for (std::size_t i = 0; i < c.size; ++i)
            data[i] = static_cast<std::uint8_t>(i % 251);
        Outboard ob = outboard_of(data);
        ChunkRanges wanted(c.boundaries);
        auto stream = encode_all(data, ob, wanted);
        Decoded d = decode_all(c.size, ob.root, wanted, stream);
        EXPECT_TRUE(d.result.ok());
        got.push_back({{"size", c.size},
                       {"chunks", c.boundaries},
                       {"root", pt_base::hex_encode(ob.root)},
                       {"outboard_blake3", pt_base::hex_encode(hash(ob.pairs))},
                       {"stream_len", stream.size()},
                       {"stream_blake3", pt_base::hex_encode(hash(stream))}});
    }
    if (std::getenv("PT_REGEN_VECTORS")) {
        std::ofstream(path) << got.dump(1) << "\n";
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "cannot read " << path;
    auto want = nlohmann::json::parse(in);
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "case " << i;
}

}  // namespace
}  // namespace pt_hash
