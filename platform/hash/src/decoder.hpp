// The requester's side of verified streaming: checks the stream of an
// Encoder for a requested chunk set against the file's root hash and hands
// out only verified bytes and pairs.
//
// Decoder is a synchronous state machine fed with stream bytes; it never
// reads or writes anything itself. decode() is a small driver over it that
// pulls from a read callback and writes through sinks.
#pragma once

#include <functional>
#include <vector>

#include "error.hpp"
#include "ranges.hpp"
#include "tree.hpp"

namespace pt_hash {

enum class DecodeStatus {
    kOk,
    kUnexpectedEnd,   // the stream ended before the last requested item
    kParentMismatch,  // a hash pair did not match the value above it
    kLeafMismatch,    // a chunk group (or chunk) did not match its value
    kReadError,       // the stream could not be read
    kWriteError,      // a sink failed; error().os_code() tells a full disk apart
};

struct DecodeResult {
    DecodeStatus status = DecodeStatus::kOk;
    pt_base::Error error;  // set unless status is kOk

    bool ok() const { return status == DecodeStatus::kOk; }
};

struct DecodeEvent {
    enum class Kind {
        kNeedMore,  // all input used; feed more
        kData,      // verified file bytes `data` at byte `offset`
        kPair,      // verified pair of parent `node` (outboard offset 64 * node)
        kDone,      // the last requested item was verified
        kError,     // `status` is kParentMismatch or kLeafMismatch
    };
    Kind kind = Kind::kNeedMore;
    std::uint64_t offset = 0;
    // kData: the bytes where they lie in the input of next() when they all
    // came in that call (valid as long as the caller's input), else in the
    // decoder's own buffer (valid until the next call of next()).
    ByteView data;
    std::uint64_t node = 0;
    Pair pair{};
    DecodeStatus status = DecodeStatus::kOk;
};

class Decoder {
  public:
    // A decoder for the stream of `wanted` (cut to the file) of a file of
    // `size` bytes whose BLAKE3 hash is `root`.
    Decoder(std::uint64_t size, const Hash& root, ChunkRanges wanted);

    // Consumes bytes from the front of `in` (advancing it) up to the next
    // event. Bytes after the last item are left in `in`. After kError or
    // kDone every call returns the same event again.
    DecodeEvent next(ByteView& in);

    // Bytes still missing for the item being received (0 between items).
    std::size_t pending() const { return need_ - fill_; }
    const Geometry& geometry() const { return geo_; }

  private:
    enum class Expect { kNothing, kGroupPair, kGroup, kChunkPair, kChunk };
    struct Item {
        bool in_group;
        std::uint64_t lo;  // first group, or first chunk (absolute) in a group walk
        std::uint64_t n;   // groups or chunks below the node
        std::uint64_t p;   // pre-order index of a group-level parent
        Cv expected;
        bool root;
    };
    // Pops items until one needs bytes; false when none is left.
    bool advance();

    Geometry geo_;
    ChunkRanges wanted_;
    std::vector<Item> stack_;
    Item cur_{};
    Expect expect_ = Expect::kNothing;
    std::size_t need_ = 0;
    std::size_t fill_ = 0;
    std::vector<std::uint8_t> buf_;
    DecodeEvent final_{};
    bool finished_ = false;
};

// Where verified bytes go: a part file by positioned writes, or memory.
class DataSink {
  public:
    virtual ~DataSink() = default;
    // Errors carry the OS error code where there is one.
    virtual pt_base::Status write_at(std::uint64_t offset, ByteView data) = 0;
};

// Where verified pairs go, to be saved in a sidecar.
class OutboardSink {
  public:
    virtual ~OutboardSink() = default;
    virtual void save(std::uint64_t node, const Pair& pair) = 0;
};

// Positioned writes into an open descriptor (not owned).
class FileSink : public DataSink {
  public:
    explicit FileSink(int fd) : fd_(fd) {}
    pt_base::Status write_at(std::uint64_t offset, ByteView data) override;

  private:
    int fd_;
};

// A buffer of the file's size; bytes never written stay zero.
class MemorySink : public DataSink {
  public:
    explicit MemorySink(std::uint64_t size) : bytes_(size) {}
    pt_base::Status write_at(std::uint64_t offset, ByteView data) override;
    std::vector<std::uint8_t>& bytes() { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Reads the next stream bytes into `buf`; 0 means the stream ended.
using ReadSome = std::function<pt_base::Result<std::size_t>(std::span<std::uint8_t> buf)>;

// Drives `decoder` to the end: reads, writes verified bytes through `data`,
// hands verified pairs to `pairs` (may be null). What was verified before a
// failure has been written.
DecodeResult decode(Decoder& decoder, const ReadSome& read, DataSink& data, OutboardSink* pairs);

// A user-facing text for a status, without detail.
const char* describe(DecodeStatus status);

}  // namespace pt_hash
