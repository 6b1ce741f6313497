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

// The scan in two passes with the same outcome as one pre-order walk that
// reads each pair and group as it meets them. First the pairs alone: which
// groups are reached through verified pairs, with the value each must have,
// and where an unreadable pair ends the walk. Then the data of those groups
// in ascending order, read in large blocks and hashed many groups at once
// (as an outboard is computed), until a group cannot be read whole. Both
// ends are a group number, since pre-order meets pairs and groups in
// ascending group order.
struct Scan {
    ForwardReader sidecar;
    Geometry geo;
    const ChunkRanges& wanted;
    struct Reached {
        std::uint64_t group;
        Cv expected;
    };
    std::vector<Reached> reached;  // ascending
    std::uint64_t end_group;       // the walk ended before this group

    // False when the walk must end.
    bool walk(std::uint64_t lo, std::uint64_t n, std::uint64_t p, const Cv& expected, bool root) {
        if (!wanted.intersects(geo.group_first_chunk(lo), geo.group_end_chunk(lo + n - 1)))
            return true;
        if (n == 1) {
            reached.push_back({lo, expected});
            return true;
        }
        Pair pair;
        if (!sidecar.read(p * kPairBytes, pair)) {
            end_group = lo;
            return false;
        }
        if (parent_cv(pair, root) != expected)
            return true;
        std::uint64_t l = left_leaves(n);
        return walk(lo, l, p + 1, left_cv(pair), false) &&
               walk(lo + l, n - l, p + l, right_cv(pair), false);
    }
};

// Groups hashed per read: 1 MiB.
constexpr std::uint64_t kScanBlockGroups = 64;

// Appends [start, end) to boundaries built in ascending order.
void add_range(std::vector<std::uint64_t>& valid, std::uint64_t start, std::uint64_t end) {
    if (!valid.empty() && valid.back() == start) {
        valid.back() = end;
    } else {
        valid.push_back(start);
        valid.push_back(end);
    }
}

}  // namespace

ChunkRanges scan_valid(const ReadAt& part, const ReadAt& sidecar, std::uint64_t size,
                       const Hash& root, const ChunkRanges& wanted) {
    Geometry geo{size};
    if (size == 0)
        return {};
    const std::uint64_t groups = geo.groups();
    Scan s{ForwardReader(sidecar), geo, wanted, {}, groups};
    s.walk(0, groups, 0, root, true);

    std::vector<std::uint64_t> valid;
    std::vector<std::uint8_t> buf;
    std::vector<Cv> cvs(kScanBlockGroups);
    const auto& reached = s.reached;
    for (std::size_t i = 0; i < reached.size() && reached[i].group < s.end_group;) {
        // A run of consecutive reached groups, at most one block.
        const std::uint64_t g0 = reached[i].group;
        std::size_t n = 1;
        while (i + n < reached.size() && n < kScanBlockGroups && reached[i + n].group == g0 + n &&
               g0 + n < s.end_group)
            ++n;
        const std::uint64_t start = geo.group_start(g0);
        const std::uint64_t len = std::min<std::uint64_t>(n * kGroupBytes, size - start);
        buf.resize(len);
        auto r = part(start, buf);
        // The groups read whole. A read error counts from the block's start:
        // a group lost that way is only fetched again.
        const std::uint64_t got = r ? *r : 0;
        std::size_t whole = 0;
        while (whole < n && geo.group_start(g0 + whole) + geo.group_len(g0 + whole) <= start + got)
            ++whole;
        // Full groups below the root go the many-groups-at-once way.
        std::size_t full = whole;
        if (whole > 0 && (groups == 1 || geo.group_len(g0 + whole - 1) != kGroupBytes))
            --full;
        full_group_cvs(buf.data(), full, g0, cvs.data());
        if (full < whole)
            cvs[full] = group_cv({buf.data() + full * kGroupBytes, geo.group_len(g0 + full)},
                                 g0 + full, groups);
        for (std::size_t k = 0; k < whole; ++k) {
            if (cvs[k] == reached[i + k].expected)
                add_range(valid, geo.group_first_chunk(g0 + k), geo.group_end_chunk(g0 + k));
        }
        if (whole < n)
            break;  // a group could not be read whole: the scan ends there
        i += n;
    }
    return ChunkRanges(std::move(valid)) & wanted;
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
