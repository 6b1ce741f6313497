/*
 * Decides where a download's bytes lie on disk, writes them there and renames the finished part
 * file to its final name. part_paths names a job's part file and sidecar, open_regular opens such
 * a path, PartWriter gathers runs of bytes into positioned writes, and place_final or place_job
 * ends in place_in, which does the rename. Names below the download folder are looked up relative
 * to an open directory descriptor, so the folder that was checked is the one used. Low-level
 * helpers return plain errno values, which their callers turn into errors. Renames and deletions
 * go through PlaceOps, so the retry loops hold no direct system calls.
 */
#include "transfer/part_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>

#include "names.hpp"
#include "rename_retry.hpp"
#include "unique_fd.hpp"

namespace pt_node::transfer {

namespace {

// The offered name's part in a part file's name.
constexpr std::size_t kShortNameClusters = 24;
// part_paths adds at most 15 bytes to the short name: a dot, 8 key digits, and ".part" or
// ".ptobd".
constexpr std::size_t kShortNameBytes = 32;

using pt_base::Result;

// A descriptor closed when it goes out of scope.
using Fd = pt_base::UniqueFd;

std::string hex_of(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    // High half first and leading zeros kept: byte 0x0a gives "0a", so keys of one size give names
    // of one length.
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// Runs one rename with the retries of a short-lived refusal (a scanner or
// indexer holding the file); returns 0 or the last errno value.
int rename_with_retry(const PlaceOps& ops, int from_dir, const char* from, int to_dir,
                      const char* to, unsigned flags) {
    int e = 0;
    // `attempt` indexes the wait that follows a refusal, and the size check comes before that
    // index is used. Four waits therefore allow five renames. EEXIST and EINVAL are not retried
    // but go straight back to place_in, which chooses its next step by them.
    for (std::size_t attempt = 0;; ++attempt) {
        e = ops.renameat2(from_dir, from, to_dir, to, flags);
        if (e == 0 || !pt_base::rename_error_is_transient(e) ||
            attempt == std::size(pt_base::kRenameRetryWaits))
            return e;
        ops.sleep(pt_base::kRenameRetryWaits[attempt]);
    }
}

// Waits between the attempts of a deletion.
constexpr std::chrono::milliseconds kRemoveWaits[] = {
    std::chrono::milliseconds(15), std::chrono::milliseconds(35), std::chrono::milliseconds(70)};

void unlink_with_retry(const PlaceOps& ops, int dir, const char* name) {
    for (std::size_t attempt = 0;; ++attempt) {
        const int e = ops.unlinkat(dir, name);
        // Done, gone and given up all end the same way, so a caller cannot learn from this whether
        // the file is still there.
        if (e == 0 || e == ENOENT || !pt_base::rename_error_is_transient(e) ||
            attempt == std::size(kRemoveWaits))
            return;
        ops.sleep(kRemoveWaits[attempt]);
    }
}

// Splits a cleaned name at its last dot, unless that dot comes first:
// "report.tar.gz" -> ("report.tar", ".gz"); ".profile", "README" -> (name, "").
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // Splitting at a leading dot would number ".profile" as " (1).profile"; with an empty
    // extension it becomes ".profile (1)". The views point into `name`, which must outlive them.
    if (dot == std::string_view::npos || dot == 0)
        return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

Result<fs::path> place_in(int dir, const fs::path& folder, std::string_view name,
                          const fs::path& part, const PlaceOps& ops) {
    const std::string safe = pt_proto::names::safe_filename(name);
    if (!is_plain_component(safe))  // safe_filename never gives one; kept as a guard
        return pt_base::fail(std::string(kUnsafeDestination));
    // Only a regular file is ever moved into place: a link planted at the
    // part path would become a link among the user's downloads.
    struct stat st;
    // lstat describes the link itself; stat would describe its target and let a link to a regular
    // file through.
    if (::lstat(part.c_str(), &st) != 0)
        return std::unexpected(pt_base::last_os_error(part.string()));
    if (!S_ISREG(st.st_mode))
        return pt_base::fail("the part file is not a regular file");

    const auto [stem, ext] = split_name(safe);
    bool reserve = false;  // the file system refuses RENAME_NOREPLACE
    // n = 0 tries the name as it is. If "report.tar.gz" is taken, n = 1 tries "report.tar (1).gz".
    for (int n = 0; n <= 9999; ++n) {
        std::string candidate = safe;
        if (n > 0) {
            candidate = std::string(stem);
            candidate += " (" + std::to_string(n) + ")";
            candidate += ext;
        }
        if (!reserve) {
            const int e = rename_with_retry(ops, AT_FDCWD, part.c_str(), dir, candidate.c_str(),
                                            RENAME_NOREPLACE);
            if (e == 0)
                return folder / candidate;
            // The kernel tests for the name and takes it in one step, so there is no gap in which
            // another program could create it. Only a taken name moves on to the next number.
            if (e == EEXIST)
                continue;
            // Another number would not help against errors such as a full disk or a missing
            // permission, so they end the search.
            if (e != EINVAL)
                return std::unexpected(pt_base::os_error(e, (folder / candidate).string()));
            // Falls through to reserve this same candidate, and stays set so that later numbers do
            // not try the refused flag again.
            reserve = true;
        }
        // Reserve the name atomically, then let the part file replace the
        // empty reservation.
        Fd held(::openat(dir, candidate.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!held) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(pt_base::last_os_error((folder / candidate).string()));
        }
        held.reset();
        // Without the flag a rename replaces whatever has the name, so it may only follow the
        // exclusive create above, which proved that the name was free.
        const int e = rename_with_retry(ops, AT_FDCWD, part.c_str(), dir, candidate.c_str(), 0);
        if (e == 0)
            return folder / candidate;
        // The rename's error is already kept in `e`, so whatever the deletion does to errno cannot
        // change what is reported.
        unlink_with_retry(ops, dir, candidate.c_str());
        return std::unexpected(pt_base::os_error(e, (folder / candidate).string()));
    }
    return pt_base::fail("too many files with that name");
}

// The download folder itself: the user chose it, so a link there is
// followed; only what lies below it is walked without following links.
Result<Fd> open_download_dir(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(pt_base::last_os_error(dir.string()));
    return fd;
}

}  // namespace

std::string long_key(const PartialKey& key) {
    return hex_of(key.data(), key.size());
}

std::string short_key(const PartialKey& key) {
    return hex_of(key.data(), 4);
}

bool is_plain_component(std::string_view name) {
    // The length 2 is needed: built from the bare literal, the view would end at the NUL and look
    // for '/' only. A NUL inside a name would cut it short at c_str(), so the name checked and the
    // name used would differ.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string offer_short_name(std::string_view offered) {
    namespace names = pt_proto::names;
    std::string cut = names::display_safe_bytes(names::safe_filename(offered), kShortNameClusters,
                                                kShortNameBytes);
    // Cutting can leave a name that the first cleaning never saw, so the result is cleaned again.
    return names::safe_filename(cut.empty() ? std::string_view("file") : std::string_view(cut));
}

DlResult<PartPaths> part_paths(const fs::path& download_dir, const Job& job) {
    if (auto* name = std::get_if<JobDest::Name>(&job.dest.value)) {
        // Name and key alone decide the paths, so accepting the same offer again finds the files
        // of the earlier attempt. The key digits keep apart offers that share a name. The suffix
        // is joined as text, so the name's own extension stays.
        const std::string stem = offer_short_name(name->name) + "." + short_key(job.key);
        return PartPaths{download_dir / (stem + ".part"), download_dir / (stem + ".ptobd")};
    }
    const auto& components = std::get<JobDest::Path>(job.dest.value).components;
    // The destination is checked before the disk is touched, so a bad entry does not even create
    // the partial folder.
    if (components.empty())
        return std::unexpected(DlErr::failed("empty destination"));
    for (const auto& c : components)
        if (!is_plain_component(c))
            return std::unexpected(DlErr::failed(std::string(kUnsafeDestination)));

    const fs::path partial = partial_folder(download_dir);
    struct stat st;
    if (::lstat(partial.c_str(), &st) != 0) {
        // Only a missing folder leads to creating one; with another error it is unknown what
        // stands at the path.
        if (errno != ENOENT)
            return std::unexpected(
                DlErr::failed("cannot inspect partial folder: " +
                              pt_base::last_os_error(partial.string()).message()));
        std::error_code ec;
        fs::create_directories(partial, ec);
        if (ec) {
            // A full disk gets its own kind of error instead of text, so that callers can tell it
            // apart.
            if (is_disk_full_errno(ec.value()))
                return std::unexpected(DlErr::disk_full());
            return std::unexpected(
                DlErr::failed("cannot create partial folder: " +
                              pt_base::os_error(ec.value(), partial.string()).message()));
        }
    } else if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(
            DlErr::failed("refusing to use a link or file as .plumtrove-partial"));
    }
    const std::string key = long_key(job.key);
    return PartPaths{partial / (key + ".part"), partial / (key + ".ptobd")};
}

int flush_to_disk(int fd) {
    return ::fsync(fd) == 0 ? 0 : errno;
}

int write_from_start(int fd, std::span<const std::uint8_t> data) {
    // A write may take fewer bytes than asked. Of 10 bytes with 6 taken, the next round writes 4
    // at offset 6. The file is not truncated, so older bytes past the end of `data` stay.
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = ::pwrite(fd, data.data() + at, data.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // Without this a write that takes nothing would repeat forever.
        if (n == 0)
            return EIO;
        at += static_cast<std::size_t>(n);
    }
    return 0;
}

const PlaceOps& system_place_ops() {
    // Built once on first use and kept until the program ends, so the reference may serve as a
    // default argument.
    static const PlaceOps ops{
        .renameat2 =
            [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
                return ::renameat2(from_dir, from, to_dir, to, flags) == 0 ? 0 : errno;
            },
        .unlinkat = [](int dir,
                       const char* name) { return ::unlinkat(dir, name, 0) == 0 ? 0 : errno; },
        .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
    return ops;
}

pt_base::Result<fs::path> place_final(const fs::path& folder, std::string_view name,
                                      const fs::path& part, const PlaceOps& ops) {
    auto dir = open_download_dir(folder);
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    return place_in(dir->get(), folder, name, part, ops);
}

pt_base::Result<fs::path> place_job(const fs::path& download_dir, const JobDest& dest,
                                    const fs::path& part, const PlaceOps& ops) {
    if (auto* name = std::get_if<JobDest::Name>(&dest.value))
        return place_final(download_dir, name->name, part, ops);
    const auto& components = std::get<JobDest::Path>(dest.value).components;
    if (components.empty())
        return pt_base::fail("empty destination");
    // The stored destination came from our own planning, but the queue file
    // may have been edited: whatever it says, nothing leaves the folder.
    for (const auto& c : components)
        if (!is_plain_component(c))
            return pt_base::fail(std::string(kUnsafeDestination));

    auto dir = open_download_dir(download_dir);
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    Fd fd = std::move(*dir);
    fs::path folder = download_dir;
    // Stops before the last component, which is the file's name: {"a", "b", "c.txt"} opens a, then
    // b inside it, and places c.txt in b. Lookups go through `fd`, while `folder` only builds the
    // returned path and error texts. Folders created here stay if a later step fails.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string name = pt_proto::names::safe_filename(components[i]);
        folder /= name;
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd sub(::openat(fd.get(), name.c_str(), kFlags));
        // EEXIST from mkdirat means that something else created the name in between. The second
        // open uses the same flags, so a link that appeared there is still refused.
        if (!sub && errno == ENOENT) {
            // Only this folder: its parents exist (we came through them).
            if (::mkdirat(fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(pt_base::last_os_error(folder.string()));
            sub = Fd(::openat(fd.get(), name.c_str(), kFlags));
        }
        if (!sub) {
            // A link can show up as either value and an ordinary file as ENOTDIR, so one message
            // covers both.
            if (errno == ELOOP || errno == ENOTDIR)
                return pt_base::fail("a link or file is in the way of this folder");
            return std::unexpected(pt_base::last_os_error(folder.string()));
        }
        fd = std::move(sub);
    }
    return place_in(fd.get(), folder, components.back(), part, ops);
}

void remove_file_retry(const fs::path& path, const PlaceOps& ops) {
    unlink_with_retry(ops, AT_FDCWD, path.c_str());
}

void remove_partial_files(const fs::path& download_dir, const PartialKey& key,
                          const PlaceOps& ops) {
    const fs::path partial = partial_folder(download_dir);
    Fd dir(::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return;  // no folder (nothing to remove), or a link: never delete through it
    const std::string k = long_key(key);
    // These names must match what part_paths builds for a queue item. The sidecar is tried even if
    // the part file could not be deleted.
    unlink_with_retry(ops, dir.get(), (k + ".part").c_str());
    unlink_with_retry(ops, dir.get(), (k + ".ptobd").c_str());
}

pt_base::Result<int> open_regular(const fs::path& path, int flags, mode_t mode) {
    Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd)
        return std::unexpected(pt_base::last_os_error(path.string()));
    struct stat st;
    // Checks the open descriptor and not the path, so the file checked is the file handed out even
    // if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(pt_base::last_os_error(path.string()));
    if (!S_ISREG(st.st_mode))
        return pt_base::fail(path.string() + " is not a regular file");
    // Back to ordinary blocking reads and writes for the file itself.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0)
        (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    // Ownership passes to the caller, who must close the descriptor; the error returns above leave
    // that to `fd`.
    return fd.release();
}

bool reserve_blocks(int fd, std::uint64_t offset, std::uint64_t len) {
    // Subtracting instead of adding keeps the check itself from overflowing. With `offset` 10
    // below INT64_MAX, a `len` of 10 passes and 11 is refused.
    if (len == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) ||
        len > static_cast<std::uint64_t>(INT64_MAX) - offset)
        return false;
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(len)) == 0;
}

pt_base::Status PartWriter::add(std::uint64_t offset, std::span<const std::uint8_t> data,
                                bool copy) {
    // An empty piece left alone at the end of a run would make pwritev return 0, which flush()
    // reports as an error.
    if (data.empty())
        return {};
    // With 16 bytes held from offset 0, data for offset 16 joins them, while data for offset 64
    // first writes out the 16 and starts a new run. If that write fails, the new data is not taken
    // either.
    if (len_ > 0 && (offset != start_ + len_ || pieces_.size() >= kMaxPieces)) {
        if (auto w = flush(); !w)
            return w;
    }
    if (len_ == 0)
        start_ = offset;
    const std::uint8_t* p = data.data();
    if (copy)
        p = copies_.emplace_back(data.begin(), data.end()).data();
    // iovec has no const pointer; pwritev only reads through it.
    pieces_.push_back({const_cast<std::uint8_t*>(p), data.size()});
    len_ += data.size();
    return {};
}

pt_base::Status PartWriter::flush() {
    std::size_t i = 0;
    std::uint64_t at = start_;
    pt_base::Status result;
    while (i < pieces_.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(pieces_.size() - i, IOV_MAX));
        const ssize_t n = ::pwritev(fd_, pieces_.data() + i, count, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = std::unexpected(pt_base::last_os_error("cannot write the download file"));
            break;
        }
        if (n == 0) {
            result = std::unexpected(pt_base::os_error(EIO, "cannot write the download file"));
            break;
        }
        at += static_cast<std::uint64_t>(n);
        // Past the pieces written whole; a piece written in part continues
        // where the write stopped.
        for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
            // With pieces of 10 and 20 bytes and 15 written, the first is finished and the second
            // moves on by 5 with 15 left. The next call then starts at that piece, 15 bytes
            // further into the file.
            auto& v = pieces_[i];
            const std::size_t take = std::min(left, v.iov_len);
            v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + take;
            v.iov_len -= take;
            left -= take;
            if (v.iov_len == 0)
                ++i;
        }
    }
    // Moves only when the whole run is written; a run that failed partway does not count, though
    // some of its bytes may be in the file.
    if (result && len_ > 0)
        written_end_ = start_ + len_;
    // Cleared after a failure too, so another flush() has nothing to write and returns success.
    // The first error is the only notice that bytes were dropped.
    pieces_.clear();
    copies_.clear();
    len_ = 0;
    return result;
}

bool is_disk_full_errno(int errno_value) {
    return errno_value == ENOSPC || errno_value == EDQUOT;
}

bool is_disk_full(const pt_base::Error& error) {
    return is_disk_full_errno(error.os_code());
}

std::string human(std::uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // 3670016 bytes are 3584 KiB, divided once more to give "3.5 MiB". The unit check stops at
    // TiB, where larger values just keep growing.
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
    return buf;
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> mtime_of(const struct stat& st) {
    // A negative time cast to unsigned would become a huge one: -1 would turn into
    // 18446744073709551615.
    if (st.st_mtim.tv_sec < 0)
        return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                     static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace pt_node::transfer
