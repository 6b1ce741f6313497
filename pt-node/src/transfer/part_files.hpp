// Part files and final placement. A download never writes into its final
// file: verified bytes go to a part file at their own offsets and verified
// hash pairs to a sidecar beside it (the pre-order outboard, 64 bytes per
// parent, no header); once the whole part file hashes to the job's root it
// is renamed to a collision-free name in the download folder.
//
//   queue item  .plumtrove-partial/{key}.part and {key}.ptobd   (32 hex digits)
//   offer       {short name}.{first 4 key bytes}.part / .ptobd in the download folder
//
// Names from peers reach the disk only cleaned (safe_filename) and, for a
// queue item's destination, only when every stored component is a plain
// name. Folders below the download folder are walked with
// openat(O_NOFOLLOW | O_DIRECTORY), so a link planted in the way is refused
// rather than followed; part file, sidecar and placed file must be regular
// files.
//
// Everything here is synchronous and may block (placement sleeps between
// retries): call it on a blocking thread. No locks are taken; writers of
// one part file are serialised by the callers (the part-file lock for queue
// items, the already-downloading check for offers).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/uio.h>

#include <deque>
#include <span>
#include <vector>

#include "error.hpp"
#include "transfer/dl_err.hpp"
#include "transfer/job.hpp"

namespace pt_node::transfer {

namespace fs = std::filesystem;

inline constexpr std::string_view kPartialFolder = ".plumtrove-partial";

struct PartPaths {
    fs::path part;
    fs::path sidecar;
    bool operator==(const PartPaths&) const = default;
};

// The key as 32 lower-case hex digits, and its first 4 bytes as 8.
std::string long_key(const PartialKey& key);
std::string short_key(const PartialKey& key);

// A plain name for one path component: not empty, not "." or "..", without
// '/' or NUL.
bool is_plain_component(std::string_view name);

// An offer's short name: the cleaned name cut to 24 clusters and 32 bytes,
// cleaned again; "file" when nothing is left.
std::string offer_short_name(std::string_view offered);

// The folder of the queue's part files.
inline fs::path partial_folder(const fs::path& download_dir) {
    return download_dir / kPartialFolder;
}

// The part file and sidecar of a job in `download_dir`. A queue item's
// partial folder is created (with missing parents) when missing. Errors:
// DiskFull; Failed with "cannot create partial folder: {}", "cannot
// inspect partial folder: {}", "refusing to use a link or file as
// .plumtrove-partial", "empty destination", or kUnsafeDestination for a
// destination component that is not a plain name (checked here too, so a
// damaged queue entry fails before anything is fetched).
DlResult<PartPaths> part_paths(const fs::path& download_dir, const Job& job);

inline constexpr std::string_view kUnsafeDestination =
    "refusing an unsafe name in the destination path";

// The system calls placement and removal make, as a seam: tests make them
// fail or skip the waits. Each returns 0 or an errno value.
struct PlaceOps {
    std::function<int(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)>
        renameat2;
    std::function<int(int dir, const char* name)> unlinkat;
    std::function<void(std::chrono::milliseconds)> sleep;
};
const PlaceOps& system_place_ops();

// Flushes a file's data and metadata to the disk: 0, or the errno value of
// the failed fsync. A file reported saved must have passed it.
int flush_to_disk(int fd);
// The flush as a seam: tests make it fail.
using FlushFile = std::function<int(int fd)>;

// Writes the bytes of a file that came whole in memory from the start of
// `fd`: 0, or the errno value of the failed write (EIO for one that took
// nothing).
int write_from_start(int fd, std::span<const std::uint8_t> data);
// That write as a seam: tests make it fail, or write what it was not given.
using WriteWhole = std::function<int(int fd, std::span<const std::uint8_t> data)>;

// Moves the part file into `folder` under safe_filename(name), or the first
// free "{stem} ({n}){ext}" for n = 1..9999 (the extension from the last dot
// that is not the first character). Returns the final path.
//
// Each candidate is taken with renameat2(RENAME_NOREPLACE), so an existing
// file is never replaced and a crash leaves either the part file or the
// placed file, never an empty one. Only where the file system refuses that
// flag (EINVAL) is each name reserved first with an exclusive create and
// then replaced by the part file; a failed rename then removes the
// reservation. A rename refused with EACCES, EPERM or EBUSY is retried
// after 15, 35, 70 and 120 ms.
//
// Errors: the system error (Error::os_code set; a failed rename leaves the
// part file where it was); "the part file is not a regular file"; "too many
// files with that name" when all 10,000 names are taken.
pt_base::Result<fs::path> place_final(const fs::path& folder, std::string_view name,
                                      const fs::path& part,
                                      const PlaceOps& ops = system_place_ops());

// Places a job's part file: an offer by its name in the download folder; a
// queue item under its destination components, creating each folder below
// the download folder as needed (never its parents) and refusing a link or
// file in the way ("a link or file is in the way of this folder"). Errors
// besides place_final's: "empty destination", kUnsafeDestination.
pt_base::Result<fs::path> place_job(const fs::path& download_dir, const JobDest& dest,
                                    const fs::path& part, const PlaceOps& ops = system_place_ops());

// Deletes a file, retrying EACCES, EPERM and EBUSY after 15, 35 and 70 ms (at
// most four attempts). Gone already counts as done; nothing is reported.
void remove_file_retry(const fs::path& path, const PlaceOps& ops = system_place_ops());

// Removes a queue item's part file and sidecar (remove_file_retry each),
// inside the partial folder only when that is a real folder, not a link.
void remove_partial_files(const fs::path& download_dir, const PartialKey& key,
                          const PlaceOps& ops = system_place_ops());

// Opens an existing or new part file or sidecar: O_NOFOLLOW (a link at the
// path is refused), O_NONBLOCK (a FIFO planted there cannot hang the
// thread) and a regular file required (fstat). `flags` are the access and
// creation flags (O_RDONLY, O_WRONLY | O_CREAT, ...). Errors: the system
// error; "{path} is not a regular file".
pt_base::Result<int> open_regular(const fs::path& path, int flags, mode_t mode = 0644);

// Reserves the disk blocks of [offset, offset + len) of the part file open
// as `fd`, which keeps its size: the bytes written there later then take
// blocks already set aside, instead of each page of them reserving and
// mapping its own on the way in, and again when it reaches the disk. A
// hint only: false where the file system cannot reserve or has no room
// left, and the writes then go on and meet what they meet as before.
bool reserve_blocks(int fd, std::uint64_t offset, std::uint64_t len);

// Verified bytes on their way into a part file, gathered so that a run of
// them that follows on in the file takes one positioned write (pwritev)
// instead of one per chunk group. Not thread-safe; owns nothing of the
// descriptor.
class PartWriter {
  public:
    explicit PartWriter(int fd) : fd_(fd) {}
    PartWriter(const PartWriter&) = delete;
    PartWriter& operator=(const PartWriter&) = delete;

    // Takes `data` for the file at `offset`. Without `copy` the bytes are
    // written from where they lie, so they must stay valid and unchanged
    // until the next flush(); with it they are copied now. Bytes that do
    // not follow on the ones held, or more pieces than one write takes,
    // first write what is held: errors as flush().
    pt_base::Status add(std::uint64_t offset, std::span<const std::uint8_t> data, bool copy);
    // Writes what is held. Error: "cannot write the download file: {system
    // text}" with the OS code; the bytes not written are dropped.
    pt_base::Status flush();
    // Bytes held, not yet written.
    std::uint64_t held() const { return len_; }
    // The file offset just past the last run written (0 before any).
    std::uint64_t written_end() const { return written_end_; }

  private:
    static constexpr std::size_t kMaxPieces = 256;
    int fd_;
    std::uint64_t written_end_ = 0;
    std::uint64_t start_ = 0;  // file offset of the first byte held
    std::uint64_t len_ = 0;
    std::vector<struct iovec> pieces_;
    std::deque<std::vector<std::uint8_t>> copies_;  // elements stay put as more are added
};

// A full download drive: ENOSPC or EDQUOT.
bool is_disk_full(const pt_base::Error& error);
bool is_disk_full_errno(int errno_value);

// "{n} B" below 1 KiB, else one decimal and KiB, MiB, GiB or TiB
// (1536 -> "1.5 KiB"; 2 PiB -> "2048.0 TiB").
std::string human(std::uint64_t bytes);

// Modification time since the Unix epoch in seconds and nanoseconds;
// nothing before 1970.
std::optional<std::pair<std::uint64_t, std::uint32_t>> mtime_of(const struct stat& st);

}  // namespace pt_node::transfer
