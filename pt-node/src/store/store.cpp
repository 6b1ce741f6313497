/*
 * Guards a node's data folder with a lock and gives the rest of the store its file access. Opening
 * creates the folder, takes the lock on node.lock and only then clears temporary files left by an
 * earlier run. Reads tell a missing file from a failed read; writes fill a temporary file and
 * rename it over the target. Names whose read failed are remembered under a mutex, and saves that
 * consult this set do not replace such a file until it can be read or is gone. Files that do not
 * parse can be moved aside under a dated name.
 */
#include "store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_write.hpp"
#include "rename_retry.hpp"

namespace pt_node::store {

namespace fs = std::filesystem;
using pt_base::Error;
using pt_base::os_error;

namespace {

// Just the system's text, as the callers pass it on without context.
std::unexpected<Error> os_fail(int code) {
    return std::unexpected(os_error(code, ""));
}

// Creates `dir` and its missing parents, each private to the user. Returns 0,
// or the errno of the first part that failed (ENOTDIR for a part that exists
// but is not a folder).
int make_private_dirs(const fs::path& dir) {
    fs::path prefix;
    // Grows the path part by part: for /home/u/data it tries /, /home, /home/u and /home/u/data.
    // Parts that already exist keep their permissions.
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0)
            continue;
        int err = errno;
        struct stat st;
        // stat follows links, so a link to a folder is accepted as a folder.
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return err == EEXIST ? ENOTDIR : err;
    }
    return 0;
}

// Overrides nothing: the methods of FileOps already make the plain system calls.
class SystemOps final : public FileOps {};

}  // namespace

int FileOps::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t FileOps::read(int fd, void* buf, std::size_t len) {
    return ::read(fd, buf, len);
}
ssize_t FileOps::write(int fd, const void* buf, std::size_t len) {
    return ::write(fd, buf, len);
}
int FileOps::fsync(int fd) {
    return ::fsync(fd);
}
int FileOps::close(int fd) {
    return ::close(fd);
}
int FileOps::rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int FileOps::flock(int fd, int op) {
    return ::flock(fd, op);
}

// One instance serves every store that brings no operations of its own; the language makes the
// first initialisation thread-safe.
std::shared_ptr<FileOps> FileOps::system() {
    static const std::shared_ptr<FileOps> ops = std::make_shared<SystemOps>();
    return ops;
}

// Stays in the target's folder, since a rename cannot cross file systems. For /d/state.json,
// process 42 and counter 3 the result is /d/.state.json.42.3.tmp. is_leftover_temp recognises this
// form, so change both together.
fs::path temp_path(const fs::path& target, long pid, std::uint64_t counter) {
    std::string name = target.has_filename() ? target.filename().string() : std::string("file");
    return target.parent_path() /
           ("." + name + "." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp");
}

// Picks the first free name: state.json.corrupt-1700000000, then the same with -1, -2 and so on up
// to -999. A clock set before 1970 counts as second 0.
fs::path unique_corrupt_path(const fs::path& folder, const std::string& name,
                             std::chrono::system_clock::time_point now) {
    auto since = now.time_since_epoch();
    long long secs =
        since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Only the name itself counts: a dangling link is still something there.
    auto taken = [](const fs::path& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0;
    };
    fs::path first = folder / (name + ".corrupt-" + std::to_string(secs));
    if (!taken(first))
        return first;
    for (int n = 1; n <= 999; ++n) {
        fs::path p = folder / (name + ".corrupt-" + std::to_string(secs) + "-" + std::to_string(n));
        if (!taken(p))
            return p;
    }
    // With all of these names taken the plain one is returned, so the result is not unique in that
    // case.
    return first;
}

// Takes over a descriptor that is already locked; release_lock closes it, at the latest from the
// destructor.
Store::Store(fs::path dir, int lock_fd, StoreOptions options)
    : dir_(std::move(dir)),
      ops_(options.ops ? std::move(options.ops) : FileOps::system()),
      clock_(options.clock ? std::move(options.clock)
                           : Clock([] { return std::chrono::system_clock::now(); })),
      lock_fd_(lock_fd) {}

Store::~Store() {
    release_lock();
}

Result<std::unique_ptr<Store>> Store::open(const fs::path& dir, StoreOptions options) {
    // Copied and not moved out, because the options go on to the constructor below, which picks
    // its operations from them again.
    std::shared_ptr<FileOps> ops = options.ops ? options.ops : FileOps::system();
    // The folder holds the identity key and the rooms: private to the user.
    if (int err = make_private_dirs(dir); err != 0)
        return std::unexpected(os_error(err, "").context("cannot create data dir " + dir.string()));
    fs::path lock_path = dir / "node.lock";
    // Never truncated: nothing is written to it; only the lock matters.
    int fd = ops->open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(os_error(errno, "").context("cannot open lock file"));
    // LOCK_NB makes a second instance fail at once instead of waiting. The lock lives as long as
    // the open descriptor, which is why the store keeps it.
    if (ops->flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ops->close(fd);
        if (err == EWOULDBLOCK)
            return pt_base::fail("another Plumtrove instance is already using " + dir.string() +
                                 " (close it first)");
        // Not a lock held elsewhere (a file system without locks, an I/O
        // error): say what really happened.
        return std::unexpected(os_error(err, "").context("cannot lock " + lock_path.string()));
    }
    std::unique_ptr<Store> store(new Store(dir, fd, std::move(options)));
    // Under the lock nobody else writes here: what an earlier run's crash
    // left half-written is only in the way.
    store->remove_leftover_temps();
    return store;
}

bool Store::is_lock_held() const {
    std::lock_guard g(lock_mu_);
    return lock_fd_ >= 0;
}

// The descriptor is swapped for -1 under the mutex, so of several callers only one gets to close
// it, and a repeated call does nothing.
void Store::release_lock() {
    int fd;
    {
        std::lock_guard g(lock_mu_);
        fd = lock_fd_;
        lock_fd_ = -1;
    }
    if (fd >= 0)
        ops_->close(fd);
}

// The outer result reports a failed read, the inner optional a missing file. Callers depend on the
// difference: a missing file means a fresh start, a failed read must not.
Result<std::optional<Bytes>> Store::read_file(const fs::path& path) {
    int fd = ops_->open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT)
            return std::optional<Bytes>();
        return os_fail(err);
    }
    Bytes out;
    struct stat st;
    // The size is only a hint for the allocation. The loop reads to the end of the file, so one
    // that has grown since, or reports no size, is still read whole.
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ops_->read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, as closing may change errno.
            int err = errno;
            ops_->close(fd);
            return os_fail(err);
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    ops_->close(fd);
    return std::optional<Bytes>(std::move(out));
}

Status Store::make_dirs(const fs::path& dir) {
    if (int err = make_private_dirs(dir); err != 0)
        return os_fail(err);
    return {};
}

Result<pt_proto::sign::SecretKey> Store::load_or_create_identity() {
    fs::path path = dir_ / "identity.key";
    auto bytes = read_file(path);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    // Reached only when the file does not exist. A failed read has returned above, so a new key
    // never takes the place of one that could not be read.
    if (!*bytes) {
        pt_proto::sign::Seed seed{};
        std::size_t got = 0;
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop goes on until the whole seed is filled.
        while (got < seed.size()) {
            ssize_t n = ::getrandom(seed.data() + got, seed.size() - got, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return os_fail(errno);
            }
            got += static_cast<std::size_t>(n);
        }
        // Only the user may read the secret key.
        auto st = atomic_write(path, seed, 0600);
        auto key = pt_proto::sign::SecretKey::from_seed(seed);
        ::explicit_bzero(seed.data(), seed.size());
        // Looked at only after the seed is wiped, so the failure path clears it too. A key that
        // was not stored is not handed out: the next start would create a different identity.
        if (!st)
            return std::unexpected(std::move(st.error()));
        return key;
    }
    Bytes& b = **bytes;
    if (b.size() != 32) {
        // Bytes of a wrong length may still be part of a secret, so they are wiped too. An empty
        // buffer is skipped, as its data pointer may be null.
        if (!b.empty())
            ::explicit_bzero(b.data(), b.size());
        return pt_base::fail(
            "identity.key is damaged (expected 32 bytes). Restore your backup or move the file "
            "away to create a new identity");
    }
    pt_proto::sign::Seed seed;
    std::memcpy(seed.data(), b.data(), 32);
    auto key = pt_proto::sign::SecretKey::from_seed(seed);
    ::explicit_bzero(seed.data(), seed.size());
    ::explicit_bzero(b.data(), b.size());
    return key;
}

Status Store::atomic_write(const fs::path& target, ByteView bytes, mode_t mode) {
    // The counter gives each call its own temporary name, so two threads writing the same target
    // do not share a file.
    const fs::path tmp = temp_path(target, static_cast<long>(::getpid()), counter_.fetch_add(1));
    const pt_base::AtomicWriteOps write_ops{
        .open = [this](const char* p, int flags, mode_t m) { return ops_->open(p, flags, m); },
        .write = [this](int fd, const void* buf,
                        std::size_t len) { return ops_->write(fd, buf, len); },
        .fsync = [this](int fd) { return ops_->fsync(fd); },
        .close = [this](int fd) { return ops_->close(fd); },
        .rename =
            {
                .rename =
                    [this](const fs::path& a, const fs::path& b) {
                        // Translates the system convention of -1 plus errno into the plain error
                        // number, with 0 for success.
                        return ops_->rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
                    },
                .sleep = pt_base::system_rename_ops().sleep,
            },
    };
    const pt_base::AtomicWriteOptions options{.temp = tmp, .mode = mode, .sync_folder = true};
    auto written = pt_base::atomic_write(target, bytes, options, write_ops);
    // This process holds the folder's lock and never reuses a counter, so a
    // file already at the temporary name is the leftover of an earlier run
    // with the same process id (a crash between create and rename; PID 1 in
    // every container run): removed, and the write made again.
    if (!written && written.error().step == pt_base::AtomicWriteStep::create &&
        written.error().error.os_code() == EEXIST && ::unlink(tmp.c_str()) == 0)
        written = pt_base::atomic_write(target, bytes, options, write_ops);
    if (!written)
        return os_fail(written.error().error.os_code());
    return {};
}

// Works from the right, because the target's name may itself contain dots. ".state.json.42.3.tmp"
// loses ".tmp", then "3", then "42", and ".state.json" remains, so it matches; ".1.2.tmp" ends up
// empty and does not.
bool is_leftover_temp(std::string_view name) {
    // ".{name}.{pid}.{counter}.tmp", as temp_path makes them.
    if (!name.starts_with('.') || !name.ends_with(".tmp"))
        return false;
    name.remove_suffix(4);
    for (int field = 0; field < 2; ++field) {
        const auto dot = name.rfind('.');
        // An empty field is refused here, since all_of below would accept it.
        if (dot == std::string_view::npos || dot + 1 == name.size())
            return false;
        const auto digits = name.substr(dot + 1);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        name = name.substr(0, dot);
    }
    // Something must be left of the target's name besides the leading dot.
    return name.size() > 1;
}

void Store::remove_leftover_temps() {
    // Covers the two folders themselves, not their subfolders. A shares folder that does not exist
    // yet only sets ec, which ends its loop. Failures are ignored: atomic_write copes with a
    // leftover that has the name it needs.
    for (const auto& folder : {dir_, shares_dir()}) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (is_leftover_temp(name) && it->is_regular_file(ec))
                ::unlink(it->path().c_str());
        }
    }
}

// To be called before a save replaces a file whose load may have failed. Names without a noted
// failure pass without touching the disk.
Status Store::check_not_unread(const std::string& name) {
    {
        // Held only for this lookup: note_read below locks the same mutex, so keeping it would
        // deadlock.
        std::lock_guard g(unread_mu_);
        if (!unread_.contains(name))
            return {};
    }
    // It could not be read before: overwrite it only once it can be read now
    // (or is gone), so that its content is never lost unseen.
    auto again = read_file(dir_ / name);
    // A file that is gone counts as readable here, because read_file reports it as an empty
    // optional and not as an error.
    if (!again)
        return std::unexpected(
            std::move(again.error())
                .context("not overwriting " + name + ", which could not be read"));
    note_read(name, true);
    return {};
}

void Store::note_read(const std::string& name, bool readable) {
    std::lock_guard g(unread_mu_);
    if (readable)
        unread_.erase(name);
    else
        unread_.insert(name);
}

Result<std::optional<Bytes>> Store::load_raw(const std::string& name) {
    auto r = read_file(dir_ / name);
    note_read(name, r.has_value());
    return r;
}

Status Store::save_raw(const std::string& name, ByteView bytes) {
    auto st = check_not_unread(name);
    if (!st)
        return st;
    return atomic_write(dir_ / name, bytes);
}

fs::path Store::unique_corrupt_path(const fs::path& folder, const std::string& name) const {
    // The namespace must be spelled out: inside the class the plain name finds this member, which
    // hides the free function.
    return store::unique_corrupt_path(folder, name, clock_());
}

// Returns a message for the user when something was wrong, and nothing when the file is missing or
// parses. `parses` should accept exactly what the later load accepts, or a file could pass here
// and still come up empty there.
std::optional<std::string> Store::quarantine_unreadable(
    const std::string& name, const std::function<bool(ByteView)>& parses) {
    auto bytes = read_file(dir_ / name);
    if (!bytes) {
        // Existing but unreadable: not "damaged", and not to be replaced by
        // an empty document either.
        note_read(name, false);
        return name + " could not be read (" + bytes.error().message() +
               "); it was left as it is, this part starts empty, and the file will not be "
               "overwritten until it can be read.";
    }
    // Damaged content was still readable, so the name is cleared and later saves of this part are
    // not held back.
    note_read(name, true);
    if (!*bytes || parses(**bytes))
        return std::nullopt;
    fs::path corrupt = unique_corrupt_path(dir_, name);
    std::string shown = corrupt.has_filename() ? corrupt.filename().string() : name + ".corrupt";
    if (ops_->rename((dir_ / name).c_str(), corrupt.c_str()) == 0)
        return name + " was damaged and could not be read. It was kept as " + shown +
               " (in the data folder) and this part starts empty.";
    return name + " was damaged and could not be read, and could not be moved aside (" +
           os_error(errno, "").message() +
           "); this part starts empty and the file will be overwritten.";
}

Result<pt_proto::sign::Signed> decode_obj(ByteView bytes) {
    auto obj = pt_proto::msg::from_front<pt_proto::sign::Signed>(bytes);
    if (!obj)
        return pt_base::fail("bad stored object: " + obj.error().to_string());
    return std::move(*obj);
}

Bytes encode_obj(const pt_proto::sign::Signed& obj) {
    pt_proto::Writer w;
    put(w, obj);
    return std::move(w).take();
}

// Length and content are checked separately: 31 bytes give "expected 32 bytes, found 31", while 32
// bytes that are no curve point get the second message.
Result<pt_proto::PeerKey> peer_from_bytes(ByteView bytes) {
    if (bytes.size() != 32)
        return pt_base::fail("bad peer key: expected 32 bytes, found " +
                             std::to_string(bytes.size()));
    auto key = pt_proto::PeerKey::from_bytes(bytes);
    if (!key)
        return pt_base::fail("bad peer key: not a point of the Ed25519 curve");
    return *key;
}

bool parses_as_signed_list(ByteView bytes) {
    return pt_proto::msg::from_front<std::vector<pt_proto::sign::Signed>>(bytes).has_value();
}

}  // namespace pt_node::store
