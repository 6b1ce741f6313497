#include "scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pt_hash {

namespace {

// The scan meets pairs in ascending offsets, so the sidecar is read forward
// through a buffer rather than 64 bytes per system call.
class ForwardReader {
  public:
    explicit ForwardReader(const ReadAt& read) : read_(read) {}

    // False on a read error or when the bytes reach past the end.
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) {
        if (offset < start_ || offset + out.size() > start_ + len_) {
            buf_.resize(kBuffer);
            auto r = read_(offset, buf_);
            if (!r)
                return false;
            start_ = offset;
            len_ = *r;
            if (out.size() > len_)
                return false;
        }
        std::memcpy(out.data(), buf_.data() + (offset - start_), out.size());
        return true;
    }

  private:
    static constexpr std::size_t kBuffer = 64 * 1024;
    const ReadAt& read_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t start_ = 0;
    std::size_t len_ = 0;
};

struct Scan {
    const ReadAt& part;
    ForwardReader sidecar;
    Geometry geo;
    const ChunkRanges& wanted;
    std::vector<std::uint64_t> valid;  // boundaries, built in ascending order
    std::vector<std::uint8_t> group;

    void add(std::uint64_t start, std::uint64_t end) {
        if (!valid.empty() && valid.back() == start) {
            valid.back() = end;
        } else {
            valid.push_back(start);
            valid.push_back(end);
        }
    }

    // False when the scan must end.
    bool visit(std::uint64_t lo, std::uint64_t n, std::uint64_t p, const Cv& expected, bool root) {
        std::uint64_t first = geo.group_first_chunk(lo);
        std::uint64_t end = geo.group_end_chunk(lo + n - 1);
        if (!wanted.intersects(first, end))
            return true;
        if (n > 1) {
            Pair pair;
            if (!sidecar.read(p * kPairBytes, pair))
                return false;
            if (parent_cv(pair, root) != expected)
                return true;
            std::uint64_t l = left_leaves(n);
            return visit(lo, l, p + 1, left_cv(pair), false) &&
                   visit(lo + l, n - l, p + l, right_cv(pair), false);
        }
        group.resize(geo.group_len(lo));
        auto r = part(geo.group_start(lo), group);
        if (!r || *r != group.size())
            return false;
        if (group_cv(group, lo, geo.groups()) == expected)
            add(first, end);
        return true;
    }
};

}  // namespace

ChunkRanges scan_valid(const ReadAt& part, const ReadAt& sidecar, std::uint64_t size,
                       const Hash& root, const ChunkRanges& wanted) {
    Geometry geo{size};
    if (size == 0)
        return {};
    Scan s{part, ForwardReader(sidecar), geo, wanted, {}, {}};
    s.visit(0, geo.groups(), 0, root, true);
    return ChunkRanges(std::move(s.valid)) & wanted;
}

namespace {

// Opens one of a download's own files: never through a link, never a FIFO
// or device (which could block the thread or read forever), only a regular
// file. Errors: the system error; "not a regular file".
pt_base::Result<int> open_own_file(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected(pt_base::last_os_error(path.string()));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        auto err = pt_base::last_os_error(path.string());
        ::close(fd);
        return std::unexpected(std::move(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return pt_base::fail(path.string() + ": not a regular file");
    }
    return fd;
}

// Whether anything (a link included) is at the path.
bool present(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

pt_base::Result<ChunkRanges> missing_chunks(const std::filesystem::path& part,
                                            const std::filesystem::path& sidecar,
                                            std::uint64_t size, const Hash& root) {
    Geometry geo{size};
    ChunkRanges wanted = geo.all_chunks();
    if (!present(part))
        return wanted;
    bool has_pairs = geo.parents() > 0;
    if (has_pairs && !present(sidecar))
        return wanted;

    auto fail_io = [](pt_base::Error e) {
        std::string text = "cannot read partial file: " + e.message();
        return std::unexpected(std::move(e).context(std::move(text)));
    };
    auto part_fd = open_own_file(part, O_RDONLY);
    if (!part_fd)
        return fail_io(std::move(part_fd.error()));
    int side_fd = -1;
    if (has_pairs) {
        auto side = open_own_file(sidecar, O_RDONLY);
        if (!side) {
            ::close(*part_fd);
            return fail_io(std::move(side.error()));
        }
        side_fd = *side;
        struct stat st;
        if (::fstat(side_fd, &st) != 0) {
            auto err = pt_base::last_os_error(sidecar.string());
            ::close(*part_fd);
            ::close(side_fd);
            return fail_io(std::move(err));
        }
        if (st.st_size == 0) {
            ::close(*part_fd);
            ::close(side_fd);
            return wanted;
        }
    }
    ReadAt part_read = read_at_fd(*part_fd);
    ReadAt side_read =
        has_pairs ? read_at_fd(side_fd) : ReadAt([](std::uint64_t, std::span<std::uint8_t>) {
            return pt_base::Result<std::size_t>(0);
        });
    ChunkRanges valid = scan_valid(part_read, side_read, size, root, wanted);
    ::close(*part_fd);
    if (side_fd >= 0)
        ::close(side_fd);
    return wanted - valid;
}

std::vector<SidecarRun> plan_sidecar_writes(std::vector<PairWrite> batch) {
    std::sort(batch.begin(), batch.end(),
              [](const PairWrite& a, const PairWrite& b) { return a.offset < b.offset; });
    std::vector<SidecarRun> runs;
    for (const auto& e : batch) {
        if (runs.empty() || e.offset != runs.back().offset + runs.back().bytes.size() ||
            runs.back().bytes.size() >= kSidecarRunBytes) {
            runs.push_back({e.offset, {}});
            runs.back().bytes.reserve(kSidecarRunBytes);
        }
        auto& b = runs.back().bytes;
        b.insert(b.end(), e.pair.begin(), e.pair.end());
    }
    return runs;
}

pt_base::Status write_sidecar(const std::filesystem::path& sidecar, std::vector<PairWrite> batch) {
    if (batch.empty())
        return {};
    auto opened = open_own_file(sidecar, O_WRONLY | O_CREAT, 0644);
    if (!opened)
        return std::unexpected(std::move(opened.error()).context("cannot open the sidecar"));
    int fd = *opened;
    FileSink sink(fd);
    pt_base::Status result;
    for (const auto& run : plan_sidecar_writes(std::move(batch))) {
        result = sink.write_at(run.offset, run.bytes);
        if (!result)
            break;
    }
    ::close(fd);
    return result;
}

}  // namespace pt_hash
