/*
 * Loads and saves what the directory keeps on disk. Reads go through read_file, which returns a
 * bare errno so that each caller can tell a missing file, a normal first start, from one that
 * exists but cannot be read. Writes go through write_atomic, which picks a temporary name beside
 * the target and leaves the writing and renaming to pt_base::atomic_write. SnapshotWriter puts a
 * generation check in front of that path, and FolderLock keeps a second server out of the folder.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "atomic_write.hpp"
#include "format.hpp"
#include "log.hpp"

namespace pt_server::server {

namespace {

constexpr std::string_view kTarget = "pt_server::server";

// Numbers this process's temporary files, so that two writes to one target at the same time use
// different names; the pid in the name does the same between processes.
std::atomic<std::uint64_t> TMP_SEQ{0};

pt_base::Error sys(int code) {
    return pt_base::Error(std::strerror(code));
}

}  // namespace

std::expected<pt_proto::Bytes, int> read_file(const std::filesystem::path& path,
                                              std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may itself change errno.
        const int e = errno;
        ::close(fd);
        return std::unexpected(e);
    }
    // Opening a folder read-only succeeds on POSIX systems, so it has to be caught here to be
    // reported as EISDIR.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(EISDIR);
    }
    pt_proto::Bytes out;
    // The size only guides the reservation: the loop below reads to the end of the file, whatever
    // fstat reported. The cap keeps a huge file from reserving more than the limit.
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0)
            break;
        // Compares with the room left rather than adding, which could overflow when the limit is
        // SIZE_MAX; out never exceeds the limit, so the subtraction cannot wrap. With a limit of
        // 64, a 64-byte file passes and a 65-byte one gives EFBIG.
        if (static_cast<std::size_t>(n) > limit - out.size()) {
            ::close(fd);
            return std::unexpected(EFBIG);
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

pt_base::Status write_atomic(const std::filesystem::path& target, pt_proto::ByteView bytes,
                             unsigned mode, const pt_base::RenameOps& ops) {
    const std::uint64_t counter = TMP_SEQ.fetch_add(1);
    std::string name = target.has_filename() ? pt_log::utf8_lossy(target.filename().string())
                                             : std::string("file");
    const std::string tmp_name =
        "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".tmp";
    // Kept in the target's own folder because a rename cannot cross file systems.
    const std::filesystem::path tmp = target.has_parent_path() ? target.parent_path() / tmp_name
                                                               : std::filesystem::path(tmp_name);

    pt_base::AtomicWriteOps file_ops = pt_base::system_atomic_write_ops();
    file_ops.rename = ops;
    auto written = pt_base::atomic_write(target, bytes,
                                         {.temp = tmp, .mode = mode, .exact_mode = true}, file_ops);
    if (!written) {
        auto& failure = written.error();
        if (failure.step == pt_base::AtomicWriteStep::create)
            failure.error.context("cannot write " + tmp.string());
        else if (failure.step == pt_base::AtomicWriteStep::rename)
            failure.error.context("cannot replace " + target.string());
        return std::unexpected(std::move(failure.error));
    }
    return {};
}

pt_base::Result<store::DirStore> load_store(const std::filesystem::path& data_dir,
                                            std::uint64_t max_records, std::uint64_t max_per_owner,
                                            const std::function<std::uint64_t()>& wall) {
    const auto path = data_dir / kRecordsFile;
    auto bytes = read_file(path);
    if (!bytes) {
        if (bytes.error() == ENOENT)
            return store::DirStore(max_records, max_per_owner);
        return pt_base::fail("cannot read " + path.string() + " (" + std::strerror(bytes.error()) +
                             "); refusing to start empty and risk overwriting existing records");
    }
    auto loaded = store::DirStore::from_snapshot(*bytes, max_records, max_per_owner, wall());
    if (!loaded) {
        const auto aside = data_dir / ("records.bin.corrupt-" + std::to_string(wall()));
        // Starting empty would overwrite the only copy at the next snapshot,
        // so a file that cannot be moved aside stops the start.
        if (::rename(path.c_str(), aside.c_str()) != 0)
            return pt_base::fail("records.bin is damaged and cannot be moved aside to " +
                                 aside.string() + " (" + std::strerror(errno) +
                                 "); refusing to start empty and risk overwriting it");
        const std::string msg =
            "records.bin is damaged: moved aside to " + aside.string() + " and starting empty";
        PT_ERROR(kTarget, msg);
        return store::DirStore(max_records, max_per_owner);
    }
    PT_INFO(kTarget, "directory loaded",
            {"records", static_cast<std::uint64_t>(loaded->store.live_size() +
                                                   loaded->store.tombstone_count())},
            {"rejected", loaded->dropped});
    // The store is a member of the result, not a local variable, so without the explicit move it
    // would be copied.
    return std::move(loaded->store);
}

pt_base::Result<pt_proto::sign::SecretKey> load_or_create_identity(
    const std::filesystem::path& data_dir) {
    const auto path = data_dir / kIdentityFile;
    auto bytes = read_file(path);
    if (bytes) {
        // The length must be checked before the memcpy below, which always takes a full seed from
        // the buffer.
        if (bytes->size() != pt_proto::sign::kSeedLen) {
            sodium_memzero(bytes->data(), bytes->size());
            return pt_base::fail(
                "identity.key is damaged (expected 32 bytes); restore your backup or move it "
                "away to create a NEW server identity (every client would then need the new "
                "pts1: code)");
        }
        pt_proto::sign::Seed seed;
        std::memcpy(seed.data(), bytes->data(), seed.size());
        // The file buffer and the seed each hold the secret, so each is wiped as soon as it has
        // been used; sodium_memzero is not optimised away as a plain memset may be.
        sodium_memzero(bytes->data(), bytes->size());
        auto key = pt_proto::sign::SecretKey::from_seed(seed);
        sodium_memzero(seed.data(), seed.size());
        return key;
    }
    // Only a missing file may lead to a new key. Going on after, say, a permission error would
    // replace an existing identity.
    if (bytes.error() != ENOENT)
        return std::unexpected(pt_base::os_error(bytes.error(), "cannot read " + path.string()));
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure.
    if (sodium_init() < 0)
        return pt_base::fail("the random generator could not be started");
    pt_proto::sign::Seed seed;
    randombytes_buf(seed.data(), seed.size());
    auto written = write_atomic(path, seed, 0600);
    // The seed is wiped before the write's result is looked at, so the failure path leaves no copy
    // in it either. The key is returned only once it is on disk; otherwise the next start would
    // create another identity.
    auto key = pt_proto::sign::SecretKey::from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    if (!written)
        return std::unexpected(written.error());
    return key;
}

pt_base::Result<std::optional<std::uint16_t>> load_port(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kPortFile;
    // A port takes five digits; a file much longer is no port file.
    auto bytes = read_file(path, 64);
    if (!bytes) {
        if (bytes.error() == ENOENT)
            return std::nullopt;
        if (bytes.error() != EFBIG)
            return std::unexpected(
                pt_base::os_error(bytes.error(), "cannot read " + path.string()));
        // An oversized file is treated as empty text, which fails the digit check and so gets the
        // "is damaged" message instead of a read error.
        bytes = pt_proto::Bytes{};
    }
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    std::uint32_t port = 0;
    bool digits = !text.empty();
    for (char c : text) {
        // Testing port before each multiplication keeps it at 655359 or less, well within 32 bits.
        // "70000" is read in full and rejected by the range check below; "700001" already fails at
        // its sixth digit. Once digits is false it stays false.
        digits = digits && c >= '0' && c <= '9' && port <= 65535;
        if (digits)
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!digits || port == 0 || port > 65535)
        return pt_base::fail(path.string() +
                             " is damaged (expected a port number from 1 to 65535): fix it, or "
                             "delete it to let the server choose a new port (its pts1: code then "
                             "changes)");
    return static_cast<std::uint16_t>(port);
}

pt_base::Status remember_port(const std::filesystem::path& data_dir, std::uint16_t port) {
    const std::string text = std::to_string(port);
    return write_atomic(
        data_dir / kPortFile,
        pt_proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

pt_base::Status write_snapshot(const std::vector<pt_proto::dir::Signed>& records,
                               const std::filesystem::path& path, const pt_base::RenameOps& ops) {
    auto bytes = pt_proto::msg::to_body(records);
    if (!bytes)
        return pt_base::fail("snapshot serialisation failed: " + bytes.error().to_string());
    return write_atomic(path, *bytes, 0644, ops);
}

pt_base::Status SnapshotWriter::write(std::uint64_t generation,
                                      const std::vector<pt_proto::dir::Signed>& records,
                                      const std::filesystem::path& path,
                                      const pt_base::RenameOps& ops) {
    // Held through the whole write, so that no other writer can rename its file between the
    // generation check and the update of written_.
    std::lock_guard lk(write_mu_);
    // After generation 5 is written, a late 4 returns success without touching the disk.
    if (generation < written_)
        return {};
    auto r = write_snapshot(records, path, ops);
    // Moves only on success: if 6 fails after 5, written_ stays 5 and a retry of 6 still goes
    // through.
    if (r)
        written_ = generation;
    return r;
}

pt_base::Result<FolderLock> FolderLock::acquire(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kLockFile;
    // The file's content is never used, only its lock. An flock lock belongs to the open file
    // description, so without O_CLOEXEC a program started from here could inherit it and keep the
    // folder locked after the server ends.
    pt_base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        static const std::string kCannotOpen = "cannot open the lock file";
        return std::unexpected(sys(errno).context(kCannotOpen));
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
    // server to stop. The kernel drops the lock when its holder dies, so a leftover lock file does
    // not block the next start.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK)
            return pt_base::fail("another pt-server is already using " + data_dir.string());
        return std::unexpected(sys(e).context("cannot lock " + path.string()));
    }
    return FolderLock(std::move(fd));
}

}  // namespace pt_server::server
