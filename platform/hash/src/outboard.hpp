// Computing a file's outboard: its root hash and the pre-order hash pairs of
// every parent above its 16 KiB chunk groups (64 bytes per parent, parent k
// at offset 64 * k, nothing else; empty for a file of one group).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "tree.hpp"

namespace pt_hash {

struct Outboard {
    Hash root{};
    std::vector<std::uint8_t> pairs;  // 64 * (groups - 1) bytes
    std::uint64_t length = 0;         // bytes hashed

    // The pair of parent k; k must be below pairs.size() / 64.
    Pair pair(std::uint64_t k) const;
};

// Outboard of bytes in memory.
Outboard outboard_of(ByteView data);

// Builds the outboard from the values of all groups (at least 2) in order;
// returns the root.
Hash combine_groups(std::span<const Cv> group_cvs, std::vector<std::uint8_t>& pairs);

// Reads file bytes at `offset` into `buf`; returns how many were read, fewer
// only at the end of the file.
using ReadAt =
    std::function<pt_base::Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> buf)>;

// A ReadAt over an open descriptor, by positioned reads (the descriptor's
// offset is untouched). Error: "cannot read the file: {system text}".
ReadAt read_at_fd(int fd);

// A failure while hashing a file: the sentence users see, and its kind for
// callers that treat a file cut short or a cancel apart from a failed read.
struct HashError : pt_base::Error {
    enum class Kind {
        read,       // the read's OS error, or what the ReadAt returned
        shrank,     // "the file ended before its length while hashing"
        cancelled,  // "hashing cancelled"
    };
    HashError(pt_base::Error e, Kind k = Kind::read) : pt_base::Error(std::move(e)), kind(k) {}
    Kind kind;
};
template <typename T>
using HashResult = std::expected<T, HashError>;
using HashStatus = std::expected<void, HashError>;

struct HashOptions {
    // Threads to read and hash with; 0 means one per processor.
    unsigned threads = 1;
    // Polled between groups; when it turns true the computation ends with
    // "hashing cancelled".
    const std::atomic<bool>* cancel = nullptr;
    // Hash only the first `length` bytes (at most what the file holds),
    // never reading past them, even when the file grows meanwhile.
    std::optional<std::uint64_t> length;
};

// Outboard of the open file `fd` (read with positioned reads, the descriptor's
// offset is untouched) for the length the file system reports now. Errors: the
// read's OS error; "the file ended before its length while hashing" when it
// shrank meanwhile; "hashing cancelled".
HashResult<Outboard> compute_outboard(int fd, const HashOptions& options = {});
// The same for a path, which it opens for reading.
HashResult<Outboard> compute_outboard(const std::filesystem::path& path,
                                      const HashOptions& options = {});

// The root hash alone of the open file `fd` and the bytes hashed, read once
// with positioned reads for the length the file system reports now; nothing
// of the tree is kept (a few bytes per 2 MiB while it runs). The same
// options and errors as compute_outboard.
struct RootHash {
    Hash root{};
    std::uint64_t length = 0;
};
HashResult<RootHash> compute_root(int fd, const HashOptions& options = {});

// The root hash of a file of known size built from the values of its steps
// (2 MiB of the file each, the last one shorter), which may be computed in
// any order and over many calls: a file can be hashed piece by piece as it
// is written and finished once it is whole. One value per step is kept.
class RootSteps {
  public:
    static constexpr std::uint64_t kStepBytes = 128 * kGroupBytes;

    explicit RootSteps(std::uint64_t size);
    std::uint64_t size() const { return geo_.size; }
    // At least one, also for an empty file.
    std::uint64_t steps() const { return values_.size(); }
    // The bytes of step s: [start, end).
    std::uint64_t step_start(std::uint64_t s) const { return s * kStepBytes; }
    std::uint64_t step_end(std::uint64_t s) const;
    bool done(std::uint64_t s) const { return done_[s]; }
    // Steps without a value, in order.
    std::vector<std::uint64_t> missing() const;
    void set(std::uint64_t s, const Cv& value);
    void forget(std::uint64_t s) { done_[s] = false; }
    // The file's root; every step must have its value.
    Hash root() const;

  private:
    Geometry geo_;
    std::vector<Cv> values_;
    std::vector<bool> done_;
};

// The values of `steps` (each below RootSteps(size).steps()) of a file of
// `size` bytes, read from `fd` with positioned reads, in the order given, on
// options.threads threads (its `length` is not used). Errors: the read's OS
// error; "the file ended before its length while hashing"; "hashing
// cancelled".
HashResult<std::vector<Cv>> hash_root_steps(int fd, std::uint64_t size,
                                            std::span<const std::uint64_t> steps,
                                            const HashOptions& options = {});

}  // namespace pt_hash
