// Turning a folder or a single file on disk into a share: the walk with its
// exclusion rules and limits (scan), hashing one file with a check that it
// did not change meanwhile (hash_one, hash_in_share), and the test that a
// path inside a share reaches no link (path_has_no_links).
//
// Nothing here follows a link or opens anything but a regular file or a
// folder: types are read without following (d_type, fstatat with
// AT_SYMLINK_NOFOLLOW), files inside a share are reached by walking their
// components from the share's root with openat(O_NOFOLLOW), and files are
// opened non-blocking so that a FIFO swapped in cannot hang a worker.
//
// All functions block on the file system: run them on blocking threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "blake3.hpp"

namespace pt_node::shares {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxScanFiles = 100'000;
inline constexpr std::uint64_t kMaxScanFileSize = 1ull << 40;
inline constexpr std::uint64_t kMaxListEstimate = 16'777'216;
// Folders deeper than this below the root are not entered (files then sit
// at most 32 components deep).
inline constexpr std::size_t kMaxFolderDepth = 31;
inline constexpr std::size_t kBigFolderFiles = 20'000;

inline constexpr const char* kLinkRefusal =
    "that is a shortcut, link, or cloud placeholder (for example a cloud file kept online only) "
    "— choose a local folder or file instead";
inline constexpr const char* kNotRegular = "refusing to follow a link or non-regular file";
inline constexpr const char* kChanged = "file changed while it was being read";

struct ScanFile {
    std::vector<std::string> rel;  // components below the root, 1 to 32
    fs::path path;                 // the whole path
};

struct Scan {
    fs::path root;     // the folder the list is relative to
    std::string name;  // last component of the path, or "share"
    std::vector<ScanFile> files;  // sorted by rel
    std::vector<std::string> warnings;
    std::uint64_t total = 0;  // saturating sum of the listed sizes
    std::uint64_t hidden = 0;
    std::uint64_t links = 0;
    std::uint64_t bad_names = 0;  // names no file list may carry: controls, backslashes, not UTF-8
    std::uint64_t skipped = 0;    // unreadable, too deep, too large, not regular
};

// Walks `path` (a folder, or a single regular file). Fails with "cannot open
// {path}: {reason}", the link refusal for a root that is a link, kNotRegular
// for a root that is neither a folder nor a regular file, "that file name
// cannot be shared", "that file is too large to share", "this folder's file
// list would be too large (over 16 MiB); pick a smaller folder" or "too many
// files (the limit is 100000); pick a smaller folder". Warns about a whole
// drive ("/"), the home folder `home` (when given) and big folders.
pt_base::Result<Scan> scan(const fs::path& path, bool include_hidden,
                           const std::optional<fs::path>& home);

// The user's home folder as the node sees it: HOME, else the password
// database's entry of this user.
std::optional<fs::path> home_folder(const std::optional<std::string>& home_var);

struct Hashed {
    pt_hash::Hash hash{};
    std::uint64_t mtime_secs = 0;
    std::uint32_t mtime_nanos = 0;
    std::uint64_t size = 0;
};

struct HashSettings {
    // Threads for one file of at least kThreadedBytes; smaller files use one.
    unsigned threads = 4;
    const std::atomic<bool>* cancel = nullptr;
    // Tests only: called with the open descriptor right after its first
    // fstat, to change the file under the reader.
    std::function<void(int fd)> after_open;
};
inline constexpr std::uint64_t kThreadedBytes = 16ull << 20;

// Hashes the file at `path` (never through a link at its last component):
// kNotRegular for anything but a regular file, kChanged when its size or
// modification time moved while it was read, or the read error.
pt_base::Result<Hashed> hash_one(const fs::path& path, const HashSettings& settings = {});

// Hashes the file `rel` below `root`, reached component by component without
// following any link: kNotRegular when a component is a link or the file is
// not a regular file; otherwise as hash_one.
pt_base::Result<Hashed> hash_in_share(const fs::path& root, const std::vector<std::string>& rel,
                                      const HashSettings& settings = {});

// Hashes `files` below `root` with up to `workers` threads, taking them in
// list order; a file that fails leaves its slot empty. `finished` counts the
// files done, hashed or not. Ends early, leaving the rest empty, once
// `stop` is set.
std::vector<std::optional<Hashed>> hash_files(const std::vector<ScanFile>& files,
                                              const fs::path& root, unsigned workers,
                                              const HashSettings& settings,
                                              const std::atomic<bool>& stop,
                                              std::atomic<std::uint64_t>& finished);

// The warnings about where a share sits: a whole drive ("/" on this system)
// and the home folder `home`, given the absolute and canonical paths.
std::vector<std::string> place_warnings(const fs::path& abs, const fs::path& canonical,
                                        const std::optional<fs::path>& home);

// Whether `rel` below `root` is reached without a link: false when the root
// is not an existing folder or any component is missing or a link; true for
// an empty list.
bool path_has_no_links(const fs::path& root, const std::vector<std::string>& rel);

}  // namespace pt_node::shares
