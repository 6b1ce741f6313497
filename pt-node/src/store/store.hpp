// The node's data folder: the lock that keeps a second node process out, the
// identity key, atomic writes of whole documents, and the documents kept in
// it (the state document, the share records and their files in `shares`).
//
// All operations are synchronous file operations; callers run them on
// blocking threads. A Store may be used from several threads at once; saves
// of one document are serialised by their callers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "codec.hpp"
#include "error.hpp"
#include "peer_key.hpp"
#include "sign.hpp"
#include "store/persist.hpp"
#include "store/share_rec.hpp"

namespace pt_node::store {

using pt_base::Bytes;
using pt_base::ByteView;
using pt_base::Result;
using pt_base::Status;

// The system calls the store makes, as a seam: a test overrides one to make
// it fail (CI runs as root, where permissions cannot be used to cause
// failures). Each behaves like the call it is named after: -1 and errno on
// failure.
class FileOps {
  public:
    virtual ~FileOps() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buf, std::size_t len);
    virtual ssize_t write(int fd, const void* buf, std::size_t len);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int flock(int fd, int op);

    // The real calls; shared by every store that was given no seam.
    static std::shared_ptr<FileOps> system();
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct StoreOptions {
    std::shared_ptr<FileOps> ops;  // null: the real system calls
    Clock clock;                   // null: the system clock (for corrupt names)
};

// The name of the temporary file of one atomic write of `target`:
// ".{name}.{pid}.{counter}.tmp" in the target's folder; "file" stands in
// for a target without a file name.
std::filesystem::path temp_path(const std::filesystem::path& target, long pid,
                                std::uint64_t counter);
// True for a name temp_path makes (of any target, process and counter).
bool is_leftover_temp(std::string_view name);

// A path in `folder` to move the damaged file `name` to: "{name}.corrupt-{T}"
// (T = `now` in whole Unix seconds, 0 before the epoch) when nothing is
// there, else the first free "{name}.corrupt-{T}-{n}" for n = 1..999, else
// the first form again (whose older copy the rename then replaces).
std::filesystem::path unique_corrupt_path(const std::filesystem::path& folder,
                                          const std::string& name,
                                          std::chrono::system_clock::time_point now);

// Trims the cache of file lists in `folder`: files named
// "{32 lower-case hex digits}.manifest" whose id is not in `keep` are
// removed oldest first (by modification time) until their sizes add up to
// at most `budget` bytes. Nothing else is ever touched; every error is
// ignored.
void gc_manifests_in(const std::filesystem::path& folder, std::uint64_t budget,
                     const std::set<ShareId>& keep);

class Store {
  public:
    // Creates the folder (mode 0700, with missing parents) and takes the
    // exclusive lock on its node.lock, held until release_lock() or the
    // end of the process; then removes the temporary files of atomic
    // writes that an earlier run left in the folder and in `shares`. Errors: "cannot create data
    // dir {}" or "cannot open lock file" over the system error; "another Plumtrove instance is
    // already using {} (close it first)" when another handle holds the lock;
    // the system error when locking fails otherwise.
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& dir,
                                               StoreOptions options = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    bool is_lock_held() const;
    // Closes the lock handle; a second call does nothing.
    void release_lock();

    // Reads identity.key, or makes a new key and writes it (mode 0600) when
    // the file is missing. A file of any length but 32 is refused and left
    // untouched.
    Result<pt_proto::sign::SecretKey> load_or_create_identity();

    // Writes `bytes` to a new temporary file beside `target`, flushes it to
    // the disk and renames it over `target`. A leftover at the temporary
    // name is removed and the write made again. On failure the temporary
    // file is removed, `target` keeps its old content, and the error is the
    // system error of the failed step.
    Status atomic_write(const std::filesystem::path& target, ByteView bytes, mode_t mode = 0644);

    // A document in the data folder, byte for byte: absent when the file
    // does not exist, an error when it exists but cannot be read. A document
    // that could not be read is not overwritten by save_raw until a later
    // read succeeds.
    Result<std::optional<Bytes>> load_raw(const std::string& name);
    Status save_raw(const std::string& name, ByteView bytes);

    std::filesystem::path unique_corrupt_path(const std::filesystem::path& folder,
                                              const std::string& name) const;

    // Moves document `name` aside when it exists but fails `parses`, and
    // returns the message for the user. Returns nothing for a missing or
    // sound document. A document that exists but cannot be read is left in
    // place, reported, and protected from being overwritten.
    std::optional<std::string> quarantine_unreadable(const std::string& name,
                                                     const std::function<bool(ByteView)>& parses);

    // state.json: absent when missing; the system error when unreadable; a
    // damaged document is moved aside and reported as an error that should
    // stop the start.
    Result<std::optional<Persist>> load_state();
    Status save_state(const Persist& state);

    // leaving.json: the leaves still to be acknowledged. Missing or
    // unparsable: empty (a damaged file is moved aside at start-up first,
    // with parses_as_leave_list). Existing but unreadable: an error, and
    // save_leaves will not overwrite the file until it has been read.
    Result<std::vector<LeaveRec>> load_leaves();
    Status save_leaves(const std::vector<LeaveRec>& leaves);

    // shares.v2.json: the own share records. Missing or unparsable: empty.
    // Existing but unreadable: an error, and save_shares will not overwrite
    // the file until it has been read.
    Result<std::vector<ShareRec>> load_shares();
    // Writes the records whose `mine` is true, in their order.
    Status save_shares(const std::vector<ShareRec>& shares);

    std::filesystem::path shares_dir() const { return dir_ / "shares"; }
    std::filesystem::path manifest_path(const ShareId& id) const;
    std::filesystem::path local_meta_path(const ShareId& id) const;
    // Absent when the file cannot be read for any reason.
    std::optional<Bytes> read_manifest(const ShareId& id);
    Status write_manifest(const ShareId& id, ByteView bytes);
    // Absent when the file cannot be read or does not decode; bytes after
    // the list are ignored.
    std::optional<std::vector<FileStamp>> read_local_meta(const ShareId& id);
    Status write_local_meta(const ShareId& id, const std::vector<FileStamp>& stamps);
    // Removes the share's .manifest and .local files; errors are ignored.
    void delete_share_files(const ShareId& id);

  private:
    Store(std::filesystem::path dir, int lock_fd, StoreOptions options);

    // Missing: absent. Any other failure: the system error.
    Result<std::optional<Bytes>> read_file(const std::filesystem::path& path);
    Status make_dirs(const std::filesystem::path& dir);
    void remove_leftover_temps();
    // Refuses to overwrite a document that could not be read, unless it can
    // be read now.
    Status check_not_unread(const std::string& name);
    void note_read(const std::string& name, bool readable);

    std::filesystem::path dir_;
    std::shared_ptr<FileOps> ops_;
    Clock clock_;
    mutable std::mutex lock_mu_;
    int lock_fd_;  // -1 once released
    std::atomic<std::uint64_t> counter_{0};
    std::mutex unread_mu_;
    std::set<std::string> unread_;  // documents that exist but could not be read
};

// A signed record as the state document keeps it (a room's `objects`): its
// compact encoding. decode_obj reads one record from the front of the bytes
// and ignores what follows; "bad stored object: {}" when it does not decode.
Result<pt_proto::sign::Signed> decode_obj(ByteView bytes);
Bytes encode_obj(const pt_proto::sign::Signed& obj);

// A stored 32-byte key (a room's owner, a share's sharer) as a peer key;
// "bad peer key: {}" when the bytes are not an Ed25519 public key.
Result<pt_proto::PeerKey> peer_from_bytes(ByteView bytes);

// The start-up checks for quarantine_unreadable: shares.v2.json parses as a
// JSON list of share records; sets.v2.bin decodes as a list of signed
// records (bytes after the list ignored, the records not checked further).
bool parses_as_share_list(ByteView bytes);
// The start-up check for leaving.json: a JSON list of leave records.
bool parses_as_leave_list(ByteView bytes);
inline constexpr const char* kLeavesName = "leaving.json";
bool parses_as_signed_list(ByteView bytes);

// Local metadata of an own share in the compact binary encoding: a count,
// then size, seconds and nanoseconds per file, as variable-length integers.
Bytes encode_local_meta(const std::vector<FileStamp>& stamps);
// Reads the list from the front of `bytes`; what follows it is ignored.
Result<std::vector<FileStamp>> decode_local_meta(ByteView bytes);

}  // namespace pt_node::store
