/*
 * Walks a folder or a single file into a sorted list of files to share, and hashes such files
 * while checking that they hold still. scan works on an explicit stack of relative folder paths
 * and opens each folder afresh from the root's descriptor. hash_files hands its list to several
 * threads, each of which goes through hash_in_share for the guarded walk and then hash_fd for the
 * reading; hash_one reaches hash_fd from a plain path. Kinds are tested both before opening and on
 * the open descriptor, because a path can change in between.
 */
#include "shares/scanning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "outboard.hpp"
#include "share.hpp"
#include "unique_fd.hpp"
#include "utf8.hpp"

namespace pt_node::shares {

namespace {

using Fd = pt_base::UniqueFd;

// O_NOFOLLOW guards only the last component of a path, so a longer path has to be opened one
// component at a time to be covered whole, as open_folder_below does.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The share's root itself was checked when the share was made; it is
// opened like any folder the user names.
constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer; the
// S_ISREG test in hash_fd then refuses it.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A signal can interrupt the open before it does anything, so EINTR means trying again. Any other
// failure returns a negative descriptor with errno left for the caller to read.
int open_retry(int dirfd, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder `rel` below the open folder `root`, every component opened
// without following a link. Empty on failure (errno set).
Fd open_folder_below(int root, const std::vector<std::string>& rel, std::size_t count) {
    // Opening "." yields a separate descriptor with its own read position, so the caller's `root`
    // stays open and unread. With a count of 0 this copy is the result, which is how scan lists
    // the root itself.
    Fd cur(open_retry(root, ".", kDirFlags));
    for (std::size_t i = 0; cur && i < count; ++i)
        cur = Fd(open_retry(cur.get(), rel[i].c_str(), kDirFlags));
    return cur;
}

// Dot files, plus a few system names compared without regard to case: "Thumbs.db" and "THUMBS.DB"
// both match. The lambda takes unsigned char because std::tolower is undefined for negative
// values, which bytes above 127 would be where char is signed.
bool is_hidden(std::string_view name) {
    if (name.starts_with('.'))
        return true;
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "thumbs.db" || lower == "desktop.ini" || lower == "$recycle.bin" ||
           lower == "system volume information";
}

// Adds without wrapping: the test subtracts from the maximum first, so it cannot overflow itself.
// A sum past the maximum stays at UINT64_MAX.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Reads the open regular file `fd` whole and checks that its size and time
// did not move meanwhile.
pt_base::Result<Hashed> hash_fd(int fd, const HashSettings& settings) {
    // Taken from the descriptor, not from the path, so it describes the very file that will be
    // read even if the name now points elsewhere.
    struct stat before;
    if (::fstat(fd, &before) != 0)
        return std::unexpected(pt_base::last_os_error("cannot read the file"));
    if (!S_ISREG(before.st_mode))
        return pt_base::fail(kNotRegular);
    const auto size = static_cast<std::uint64_t>(before.st_size);
    if (settings.after_open)
        settings.after_open(fd);
    pt_hash::HashOptions opts;
    // A file of exactly 16 MiB already gets settings.threads, one byte less gets a single thread.
    // A setting of 0 is raised to 1.
    opts.threads = size >= kThreadedBytes ? std::max(1u, settings.threads) : 1;
    opts.cancel = settings.cancel;
    auto root = pt_hash::compute_root(fd, opts);
    if (!root) {
        // A file cut short while it was read has changed, like one that grew.
        if (root.error().kind == pt_hash::HashError::Kind::shrank)
            return pt_base::fail(kChanged);
        return std::unexpected(root.error());
    }
    struct stat after;
    if (::fstat(fd, &after) != 0)
        return std::unexpected(pt_base::last_os_error("cannot read the file"));
    // Three things must agree: the bytes hashed, the size afterwards and the modification time
    // down to the nanosecond. A rewrite that keeps the length, say 100 bytes over 100 bytes, shows
    // only in the time.
    if (root->length != size || static_cast<std::uint64_t>(after.st_size) != size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return pt_base::fail(kChanged);
    // Size and time come from the first fstat; the test above has just shown that the second one
    // gave the same values, so they belong to the hashed content.
    Hashed out;
    out.hash = root->root;
    out.size = size;
    // Times before the epoch count as none.
    if (before.st_mtim.tv_sec >= 0) {
        out.mtime_secs = static_cast<std::uint64_t>(before.st_mtim.tv_sec);
        out.mtime_nanos = static_cast<std::uint32_t>(before.st_mtim.tv_nsec);
    }
    return out;
}

std::string errno_text(int e) {
    return std::strerror(e);
}

}  // namespace

std::optional<fs::path> home_folder(const std::optional<std::string>& home_var) {
    if (home_var && !home_var->empty())
        return fs::path(*home_var);
    // sysconf returns -1 when the system names no limit; the buffer is then 16384 bytes.
    long len = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(len > 0 ? static_cast<std::size_t>(len) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // A user without an entry is not an error for getpwuid_r: it returns 0 and leaves `found`
    // null, so both have to be tested. An empty folder name counts as no home.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir || !*found->pw_dir)
        return std::nullopt;
    // pw_dir points into `buf`; the returned path holds its own copy of the text.
    return fs::path(found->pw_dir);
}

std::vector<std::string> place_warnings(const fs::path& abs, const fs::path& canonical,
                                        const std::optional<fs::path>& home) {
    std::vector<std::string> out;
    // Only a bare root has no relative part. Both forms are tested because the absolute path is
    // not normalised: "/home/.." still has components, while its canonical form is "/".
    if (!abs.has_relative_path() || !canonical.has_relative_path())
        out.push_back(
            "This is a whole drive. Everyone in the room would see every (non-hidden) file on "
            "it. Pick a smaller folder.");
    if (home) {
        std::error_code ec;
        // Resolved like the share's own path, so that a home reached through a link still compares
        // equal. A home that cannot be resolved gives no warning.
        const fs::path h = fs::canonical(*home, ec);
        if (!ec && h == canonical)
            out.push_back(
                "This is your whole home folder. Everyone in the room would see all your "
                "documents. Pick a smaller folder.");
    }
    return out;
}

std::vector<std::optional<Hashed>> hash_files(const std::vector<ScanFile>& files,
                                              const fs::path& root, unsigned workers,
                                              const HashSettings& settings,
                                              const std::atomic<bool>& stop,
                                              std::atomic<std::uint64_t>& finished) {
    std::vector<std::optional<Hashed>> slots(files.size());
    std::mutex slots_mu;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        // Looked at only between files: a file already being hashed runs on unless settings.cancel
        // interrupts it.
        while (!stop.load()) {
            // The shared counter gives each index to exactly one worker. Near the end every worker
            // may draw one index past the list, which is its sign to leave.
            const std::size_t i = next.fetch_add(1);
            if (i >= files.size())
                return;
            // The walk from the root refuses a link anywhere on the way.
            auto h = hash_in_share(root, files[i].rel, settings);
            if (h) {
                std::lock_guard lk(slots_mu);
                slots[i] = *h;
            }
            finished.fetch_add(1);
        }
    };
    // No more threads than files, and at least one: 3 files with 8 workers give 3, an empty list
    // gives 1, and workers set to 0 counts as 1.
    workers =
        static_cast<unsigned>(std::clamp<std::size_t>(files.size(), 1, std::max(1u, workers)));
    {
        // The calling thread is the remaining worker, so only workers - 1 are started. The
        // jthreads join when this block ends, which must come before `slots` is returned, as they
        // write into it.
        std::vector<std::jthread> pool;
        for (unsigned w = 1; w < workers; ++w)
            pool.emplace_back(worker);
        worker();
    }
    return slots;
}

pt_base::Result<Scan> scan(const fs::path& path, bool include_hidden,
                           const std::optional<fs::path>& home) {
    std::error_code ec;
    // An empty path is left empty, so the lstat below fails and reports it instead of the current
    // folder being taken.
    fs::path abs = path.empty() ? path : fs::absolute(path, ec);
    if (ec)
        abs = path;
    // "/a/b/" names b, like "/a/b".
    while (!abs.has_filename() && abs.has_relative_path())
        abs = abs.parent_path();

    // lstat reports a link itself rather than its target. With a trailing slash it would follow
    // the link, so the loop above has to run first.
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0)
        return pt_base::fail("cannot open " + abs.string() + ": " + errno_text(errno));
    if (S_ISLNK(st.st_mode))
        return pt_base::fail(kLinkRefusal);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return pt_base::fail(kNotRegular);

    Scan out;
    // The share's own name may be repaired to valid UTF-8, since it is only a label. Names in the
    // file list are refused instead, because they are used to find the files again.
    out.name = pt_text::utf8_lossy(abs.filename().string());
    if (out.name.empty())
        out.name = "share";

    // The resolved form serves the warnings alone; the walk and the stored root keep the path as
    // given, made absolute.
    fs::path canonical = fs::canonical(abs, ec);
    if (ec)
        canonical = abs;
    out.warnings = place_warnings(abs, canonical, home);

    // A single file becomes a list of one below its parent folder, so root plus rel works the same
    // as for a folder. The hidden rule is not applied to a file picked directly.
    if (S_ISREG(st.st_mode)) {
        const std::string name = abs.filename().string();
        if (pt_proto::share::bad_component(name) || !pt_text::is_valid_utf8(name))
            return pt_base::fail("that file name cannot be shared");
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > kMaxScanFileSize)
            return pt_base::fail("that file is too large to share");
        out.root = abs.parent_path();
        out.files.push_back(ScanFile{{name}, abs});
        out.total = size;
        return out;
    }

    out.root = abs;
    // Opened without following, so a link put in place of the folder after the lstat is refused
    // here. This descriptor stays the start of every later walk, even if the folder is renamed
    // meanwhile.
    Fd root_fd(open_retry(AT_FDCWD, abs.c_str(), kDirFlags));
    if (!root_fd)
        return pt_base::fail("cannot open " + abs.string() + ": " + errno_text(errno));

    std::uint64_t estimate = 16;
    // Holds paths rather than descriptors, so the number of open folders does not grow with the
    // tree. The first, empty entry is the root.
    std::vector<std::vector<std::string>> stack;
    stack.emplace_back();
    while (!stack.empty()) {
        std::vector<std::string> rel = std::move(stack.back());
        stack.pop_back();
        Fd dir_fd = open_folder_below(root_fd.get(), rel, rel.size());
        // A folder that vanished, turned into a link or cannot be read since it was listed costs
        // one count, not the whole scan.
        if (!dir_fd) {
            ++out.skipped;
            continue;
        }
        // On success the stream owns the descriptor; on failure dir_fd still owns it and closes
        // it. That is why the release comes only after the null test.
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd.get()), ::closedir);
        if (!dir) {
            ++out.skipped;
            continue;
        }
        const int dfd = dir_fd.release();  // the stream closes it now
        for (;;) {
            // readdir returns null both at the end and on an error, and leaves errno alone at the
            // end, so it must be zero before each call.
            errno = 0;
            const dirent* ent = ::readdir(dir.get());
            if (!ent) {
                if (errno != 0)
                    ++out.skipped;  // the rest of this folder cannot be listed
                break;
            }
            const std::string_view name = ent->d_name;
            if (name == "." || name == "..")
                continue;
            if (!pt_text::is_valid_utf8(name)) {
                ++out.bad_names;
                continue;
            }
            unsigned char type = ent->d_type;
            struct stat est {};
            bool have_stat = false;
            // Regular files are read here too, for their size, and because the kind may have
            // changed since the listing. Some file systems report no kind at all, which arrives as
            // DT_UNKNOWN.
            if (type == DT_UNKNOWN || type == DT_REG) {
                if (::fstatat(dfd, ent->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
                    ++out.skipped;
                    continue;
                }
                have_stat = true;
                type = S_ISLNK(est.st_mode)   ? DT_LNK
                       : S_ISDIR(est.st_mode) ? DT_DIR
                       : S_ISREG(est.st_mode) ? DT_REG
                                              : DT_FIFO;  // any other kind: never opened
            }
            // The order of the tests decides which count an entry lands in: a link with a hidden
            // name counts as a link, and a hidden folder counts once, with nothing inside it
            // looked at.
            if (type == DT_LNK) {
                ++out.links;
                continue;
            }
            if (!include_hidden && is_hidden(name)) {
                ++out.hidden;
                continue;
            }
            if (pt_proto::share::bad_component(name)) {
                ++out.bad_names;
                continue;
            }
            if (type == DT_DIR) {
                // From a folder 30 deep a subfolder at 31 is still entered; from 31 the next is
                // refused. A file in a folder 31 deep has 32 components.
                if (rel.size() + 1 > kMaxFolderDepth) {
                    ++out.skipped;
                    continue;
                }
                auto sub = rel;
                sub.emplace_back(name);
                stack.push_back(std::move(sub));
                continue;
            }
            if (type != DT_REG || !have_stat) {
                ++out.skipped;  // FIFOs, sockets, devices: never opened
                continue;
            }
            const auto size = static_cast<std::uint64_t>(est.st_size);
            if (size > kMaxScanFileSize) {
                ++out.skipped;
                continue;
            }
            // Counts the name and each folder above it with 2 bytes extra apiece, plus a fixed 42.
            // For "a/bc.txt" that is 42 + 6 + 2 + 1 + 2 = 53. Deep trees thus cost more per file.
            std::uint64_t cost = 42 + name.size() + 2;
            for (const auto& c : rel)
                cost += c.size() + 2;
            estimate = sat_add(estimate, cost);
            if (estimate > kMaxListEstimate)
                return pt_base::fail(
                    "this folder's file list would be too large (over 16 MiB); pick a smaller "
                    "folder");
            // File number 100,000 is still taken and the next one fails the scan. Going over a
            // list limit yields an error rather than a shortened list.
            if (out.files.size() >= kMaxScanFiles)
                return pt_base::fail("too many files (the limit is " +
                                     std::to_string(kMaxScanFiles) + "); pick a smaller folder");
            out.total = sat_add(out.total, size);
            ScanFile f;
            f.rel = rel;
            f.rel.emplace_back(name);
            f.path = abs;
            for (const auto& c : f.rel)
                f.path /= c;
            out.files.push_back(std::move(f));
        }
    }
    // Folders arrive in whatever order the disk gives, so sorting makes the result repeatable.
    // Components are compared one by one: {"a", "z"} comes before {"a.b"}, although "a.b" sorts
    // before "a/z" as plain text.
    std::sort(out.files.begin(), out.files.end(),
              [](const ScanFile& a, const ScanFile& b) { return a.rel < b.rel; });
    if (out.files.size() > kBigFolderFiles)
        out.warnings.push_back("This is a big folder; preparing it may take a few minutes.");
    return out;
}

// The lstat keeps special files from being opened at all; the open and the fstat in hash_fd catch
// a swap made after it.
pt_base::Result<Hashed> hash_one(const fs::path& path, const HashSettings& settings) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(pt_base::last_os_error("cannot open " + path.string()));
    if (!S_ISREG(st.st_mode))
        return pt_base::fail(kNotRegular);
    Fd fd(open_retry(AT_FDCWD, path.c_str(), kFileFlags));
    if (!fd) {
        // ELOOP is what O_NOFOLLOW gives for a link, here one that appeared after the lstat.
        if (errno == ELOOP)
            return pt_base::fail(kNotRegular);
        return std::unexpected(pt_base::last_os_error("cannot open " + path.string()));
    }
    return hash_fd(fd.get(), settings);
}

pt_base::Result<Hashed> hash_in_share(const fs::path& root, const std::vector<std::string>& rel,
                                      const HashSettings& settings) {
    // Needed before the code below, where rel.size() - 1 would wrap and rel.back() would have
    // nothing to return.
    if (rel.empty())
        return pt_base::fail(kNotRegular);
    Fd root_fd(open_retry(AT_FDCWD, root.c_str(), kRootFlags));
    if (!root_fd)
        return errno == ELOOP || errno == ENOTDIR
                   ? pt_base::fail(kNotRegular)
                   : std::unexpected(pt_base::last_os_error("cannot open " + root.string()));
    Fd dir = open_folder_below(root_fd.get(), rel, rel.size() - 1);
    // With O_DIRECTORY a link or a plain file in the way can show as ENOTDIR instead of ELOOP, so
    // both mean the path is refused. Other errors, such as a missing folder, keep their own text.
    if (!dir)
        return errno == ELOOP || errno == ENOTDIR
                   ? pt_base::fail(kNotRegular)
                   : std::unexpected(pt_base::last_os_error("cannot open a folder of the share"));
    Fd fd(open_retry(dir.get(), rel.back().c_str(), kFileFlags));
    if (!fd)
        return errno == ELOOP
                   ? pt_base::fail(kNotRegular)
                   : std::unexpected(pt_base::last_os_error("cannot open " + rel.back()));
    return hash_fd(fd.get(), settings);
}

// Answers for the moment of the call only. The last component may be of any kind but a link, and
// is examined without being opened.
bool path_has_no_links(const fs::path& root, const std::vector<std::string>& rel) {
    Fd root_fd(open_retry(AT_FDCWD, root.c_str(), kRootFlags));
    if (!root_fd)
        return false;
    if (rel.empty())
        return true;
    Fd dir = open_folder_below(root_fd.get(), rel, rel.size() - 1);
    if (!dir)
        return false;
    struct stat st;
    return ::fstatat(dir.get(), rel.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISLNK(st.st_mode);
}

}  // namespace pt_node::shares
