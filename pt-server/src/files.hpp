// What the server keeps in its data folder besides its log: the record
// snapshot records.bin, the identity key, the UDP port it listens on, the
// folder lock, and the one way
// the server writes a file (a unique temporary file, flushed, then renamed
// over the target).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dir.hpp"
#include "error.hpp"
#include "rename_retry.hpp"
#include "sign.hpp"
#include "store.hpp"
#include "unique_fd.hpp"

namespace pt_server::server {

inline constexpr std::string_view kRecordsFile = "records.bin";
inline constexpr std::string_view kIdentityFile = "identity.key";
inline constexpr std::string_view kLockFile = "server.lock";
// The UDP port of the last start, so that the pts1: code, whose direct
// addresses carry it, stays the same from one start to the next.
inline constexpr std::string_view kPortFile = "udp-port";

// Reads a whole file of at most `limit` bytes; the errno value on failure
// (ENOENT for a missing file, EISDIR for a folder, EFBIG past the limit).
std::expected<pt_proto::Bytes, int> read_file(const std::filesystem::path& path,
                                              std::size_t limit = SIZE_MAX);

// Writes `bytes` to `target` through ".{name}.{pid}.{counter}.tmp" beside
// it, flushed to disk, then renamed over the target (retrying short-lived
// refusals). The new file gets `mode`. Errors: "cannot write {temporary}"
// when the temporary file cannot be created; the system error when writing,
// flushing or closing it fails; "cannot replace {target}" when the rename
// fails. No temporary file is left behind on failure.
pt_base::Status write_atomic(const std::filesystem::path& target, pt_proto::ByteView bytes,
                             unsigned mode = 0644,
                             const pt_base::RenameOps& ops = pt_base::system_rename_ops());

// The record store to serve: empty when records.bin is missing; refuses to
// start when the file exists but cannot be read, or is damaged and cannot be
// moved aside; moves a damaged file to "records.bin.corrupt-{secs}" and
// starts empty. `wall` gives Unix seconds.
pt_base::Result<store::DirStore> load_store(const std::filesystem::path& data_dir,
                                            std::uint64_t max_records, std::uint64_t max_per_owner,
                                            const std::function<std::uint64_t()>& wall);

// The directory endpoint's secret key from identity.key, created (mode
// 0600) with a fresh random key when missing.
pt_base::Result<pt_proto::sign::SecretKey> load_or_create_identity(
    const std::filesystem::path& data_dir);

// The port in udp-port: decimal digits from 1 to 65535, white space around
// them allowed. Nullopt when the file is missing. Errors: "cannot read
// {path}" (system error as cause); "{path} is damaged (expected a port
// number from 1 to 65535): fix it, or delete it to let the server choose a
// new port (its pts1: code then changes)".
pt_base::Result<std::optional<std::uint16_t>> load_port(const std::filesystem::path& data_dir);
// Writes `port` into udp-port (decimal digits, no line end) with
// write_atomic; its errors.
pt_base::Status remember_port(const std::filesystem::path& data_dir, std::uint16_t port);

// Encodes the records and writes them to `path` with write_atomic.
pt_base::Status write_snapshot(const std::vector<pt_proto::dir::Signed>& records,
                               const std::filesystem::path& path,
                               const pt_base::RenameOps& ops = pt_base::system_rename_ops());

// Serialises snapshot writes in the order their copies were taken: a copy
// older than the last one written is skipped, so a slow background write can
// never replace the final snapshot taken at shutdown.
class SnapshotWriter {
  public:
    // Call with the store lock held, right when the copy is taken.
    std::uint64_t next_generation() { return ++taken_; }
    // Writes unless a newer copy was written already (then succeeds as is).
    pt_base::Status write(std::uint64_t generation,
                          const std::vector<pt_proto::dir::Signed>& records,
                          const std::filesystem::path& path,
                          const pt_base::RenameOps& ops = pt_base::system_rename_ops());

  private:
    std::uint64_t taken_ = 0;  // guarded by the store lock
    std::mutex write_mu_;
    std::uint64_t written_ = 0;  // guarded by write_mu_
};

// The data folder's exclusive lock, held while the object lives.
class FolderLock {
  public:
    // "cannot open the lock file" (system error as cause); "another
    // pt-server is already using {folder}" when another holder has it; any
    // other locking failure as "cannot lock {file}" with the system error.
    static pt_base::Result<FolderLock> acquire(const std::filesystem::path& data_dir);

  private:
    explicit FolderLock(pt_base::UniqueFd fd) : fd_(std::move(fd)) {}
    pt_base::UniqueFd fd_;  // closing it drops the lock
};

}  // namespace pt_server::server
