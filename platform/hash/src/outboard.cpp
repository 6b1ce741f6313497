/*
 * Hashes files and memory into a root hash, with or without the pairs of the tree above the
 * groups. Bytes are read in pieces and hashed into one value per group, and the values are then
 * combined upwards. compute_outboard() keeps every group value until the end to build the pairs,
 * while hash_root_steps() folds each step into a single value that RootSteps later combines. Both
 * share work the same way: workers draw step numbers from an atomic counter, write to separate
 * slots of a common vector, and stop once one of them records an error. A file of a single group
 * takes its own path throughout, because its group value is itself the root.
 */
#include "outboard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace pt_hash {

namespace {

// Groups per step, the work one thread takes at a time (read and hashed in
// pieces, below): 2 MiB, few enough hand-outs, small enough that a cancel is
// seen within a millisecond.
constexpr std::uint64_t kStepGroups = 128;
// RootSteps describes steps in bytes and the workers here count them in groups; if the two
// differed, values would be stored for the wrong part of the file.
static_assert(RootSteps::kStepBytes == kStepGroups * kGroupBytes);

// Returns the value of the subtree over groups [lo, lo + n) and fills in its pairs, the subtree's
// own parent being number p. Children come first because the pair consists of their values, yet
// each pair lands at its pre-order place: with 3 groups, the root is parent 0 and the node over
// groups 0 and 1 is parent 1. Only the outermost call may pass root as true.
Cv build(std::span<const Cv> cvs, std::uint64_t lo, std::uint64_t n, std::uint64_t p, bool root,
         std::uint8_t* pairs) {
    if (n == 1)
        return cvs[lo];
    std::uint64_t l = left_leaves(n);
    Cv left = build(cvs, lo, l, p + 1, false, pairs);
    Cv right = build(cvs, lo + l, n - l, p + l, false, pairs);
    const Pair pair = pair_of(left, right);
    std::memcpy(pairs + p * kPairBytes, pair.data(), kPairBytes);
    return parent_cv(pair, root);
}

// Reads exactly buf.size() bytes at `offset`, or fails.
HashStatus read_exact(const ReadAt& file, std::uint64_t offset, std::span<std::uint8_t> buf) {
    auto n = file(offset, buf);
    // The plain error converts to a HashError of kind read, the constructor's default.
    if (!n)
        return std::unexpected(n.error());
    // ReadAt returns fewer bytes only at the end of the file, so a short count means that the file
    // is now shorter than the length being hashed.
    if (*n != buf.size())
        return std::unexpected(
            HashError(pt_base::Error("the file ended before its length while hashing"),
                      HashError::Kind::shrank));
    return {};
}

std::unexpected<HashError> cancelled_error() {
    return std::unexpected(
        HashError(pt_base::Error("hashing cancelled"), HashError::Kind::cancelled));
}

// Hashes the groups of one step into cvs.
void hash_step(const Geometry& geo, std::uint64_t g0, std::uint64_t count, const std::uint8_t* data,
               Cv* cvs) {
    std::uint64_t groups = geo.groups();
    std::uint64_t full = count;
    // full_group_cvs() takes whole groups only, so a shorter last group is split off and hashed by
    // group_cv(). Callers handle a file of one group themselves, since the bulk call is not told
    // the group count and could not treat the group as the root.
    if (g0 + count == groups && geo.group_len(groups - 1) != kGroupBytes)
        --full;
    full_group_cvs(data, full, g0, cvs);
    if (full < count) {
        std::uint64_t g = g0 + full;
        cvs[full] = group_cv({data + full * kGroupBytes, geo.group_len(g)}, g, groups);
    }
}

// Groups read and hashed at a time within a step. Read a piece, hash it,
// read the next: the bytes are still in the core's own cache when they are
// hashed. A whole step read at once left the cache first and cost two to
// two and a half times the processor time per byte on one thread.
constexpr std::uint64_t kPieceGroups = 8;
constexpr std::size_t kPieceBytes = kPieceGroups * kGroupBytes;

// Reads the `count` groups from `g0` a piece at a time through `buf` (room
// for a piece, or for the whole file when that is smaller) and hashes them
// into cvs.
HashStatus read_and_hash(const ReadAt& file, const Geometry& geo, std::uint64_t g0,
                         std::uint64_t count, std::span<std::uint8_t> buf, Cv* cvs) {
    for (std::uint64_t k = 0; k < count; k += kPieceGroups) {
        const std::uint64_t n = std::min(kPieceGroups, count - k);
        const std::uint64_t start = geo.group_start(g0 + k);
        // The last piece ends with the file: for 40000 bytes, 3 groups would be 49152, but only
        // 40000 are read.
        const std::uint64_t len = std::min(n * kGroupBytes, geo.size - start);
        if (auto r = read_exact(file, start, buf.first(static_cast<std::size_t>(len))); !r)
            return r;
        hash_step(geo, g0 + k, n, buf.data(), cvs + k);
    }
    return {};
}

}  // namespace

ReadAt read_at_fd(int fd) {
    // The descriptor is captured by number and not owned, so it must stay open as long as the
    // function is used. pread() takes its offset as an argument, which lets several workers read
    // through one descriptor at once.
    return [fd](std::uint64_t offset, std::span<std::uint8_t> buf) -> pt_base::Result<std::size_t> {
        std::size_t done = 0;
        // pread() may return less than asked before the end of the file. Looping until the buffer
        // is full or 0 comes back is what lets callers read a short count as the end.
        while (done < buf.size()) {
            ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done,
                                static_cast<off_t>(offset + done));
            if (n < 0) {
                // Interrupted by a signal before anything was read; the same range is tried again.
                if (errno == EINTR)
                    continue;
                return std::unexpected(pt_base::last_os_error("cannot read the file"));
            }
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    };
}

Pair Outboard::pair(std::uint64_t k) const {
    Pair p;
    std::memcpy(p.data(), pairs.data() + k * kPairBytes, kPairBytes);
    return p;
}

Hash combine_groups(std::span<const Cv> group_cvs, std::vector<std::uint8_t>& pairs) {
    // n groups have n - 1 parents, so 3 groups give 128 bytes. With no values the subtraction
    // would wrap around, and a single value would be returned without being hashed as the root,
    // hence the minimum of two.
    pairs.assign((group_cvs.size() - 1) * kPairBytes, 0);
    return build(group_cvs, 0, group_cvs.size(), 0, true, pairs.data());
}

Outboard outboard_of(ByteView data) {
    Geometry geo{data.size()};
    Outboard out;
    out.length = data.size();
    std::uint64_t groups = geo.groups();
    // There is no parent above a single group, so pairs stays empty and the group is hashed
    // directly as the root.
    if (groups == 1) {
        out.root = group_cv(data, 0, 1);
        return out;
    }
    std::vector<Cv> cvs(groups);
    for (std::uint64_t g = 0; g < groups; g += kStepGroups) {
        std::uint64_t n = std::min(kStepGroups, groups - g);
        hash_step(geo, g, n, data.data() + g * kGroupBytes, cvs.data() + g);
    }
    out.root = combine_groups(cvs, out.pairs);
    return out;
}

HashResult<Outboard> compute_outboard(int fd, const HashOptions& options) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return std::unexpected(pt_base::last_os_error("cannot read the file"));
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // The length is settled once here. Bytes added later are not read, and a file that gets
    // shorter is noticed by read_exact().
    if (options.length)
        size = std::min(size, *options.length);
    Geometry geo{size};
    const ReadAt file = read_at_fd(fd);
    Outboard out;
    out.length = geo.size;
    std::uint64_t groups = geo.groups();
    auto cancelled = [&] {
        return options.cancel && options.cancel->load(std::memory_order_relaxed);
    };

    if (groups == 1) {
        std::vector<std::uint8_t> buf(geo.size);
        if (auto r = read_exact(file, 0, buf); !r)
            return std::unexpected(r.error());
        if (cancelled())
            return cancelled_error();
        out.root = group_cv(buf, 0, 1);
        return out;
    }

    std::vector<Cv> cvs(groups);
    std::uint64_t steps = (groups + kStepGroups - 1) / kStepGroups;
    unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0, which is raised to 1. More threads than steps would
    // find nothing to do: a 5 MiB file has 320 groups, so 3 steps and at most 3 threads.
    threads = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, steps));

    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mu;
    std::optional<HashError> error;
    // Each worker has its own buffer and writes only the part of cvs belonging to its step, so
    // neither needs a lock. Relaxed ordering is enough for the counter because fetch_add() still
    // gives each number out once, and the results are read only after the threads are joined.
    auto worker = [&] {
        std::vector<std::uint8_t> buf(kPieceBytes);
        for (;;) {
            if (stop.load(std::memory_order_relaxed))
                return;
            std::uint64_t s = next.fetch_add(1, std::memory_order_relaxed);
            if (s >= steps)
                return;
            std::uint64_t g0 = s * kStepGroups;
            std::uint64_t n = std::min(kStepGroups, groups - g0);
            HashStatus r;
            // Cancellation is looked at once per step; a step already started runs to its end.
            if (cancelled()) {
                r = cancelled_error();
            } else {
                r = read_and_hash(file, geo, g0, n, buf, cvs.data() + g0);
            }
            if (!r) {
                // Several workers can fail at about the same time; the first to get the lock
                // decides which error is returned. The others leave at their next check of stop.
                std::lock_guard lock(error_mu);
                if (!error)
                    error = r.error();
                stop = true;
                return;
            }
        }
    };
    // A single worker runs on the calling thread, without the cost of starting another.
    if (threads == 1) {
        worker();
    } else {
        // The jthreads join when pool goes out of scope at the end of this block. Only then are
        // error and cvs final and readable without the lock.
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (unsigned i = 0; i < threads; ++i)
            pool.emplace_back(worker);
    }
    if (error)
        return std::unexpected(*error);
    out.root = combine_groups(cvs, out.pairs);
    return out;
}

RootSteps::RootSteps(std::uint64_t size) : geo_{size} {
    const std::uint64_t n = (geo_.groups() + kStepGroups - 1) / kStepGroups;
    values_.resize(n);
    done_.assign(n, false);
}

std::uint64_t RootSteps::step_end(std::uint64_t s) const {
    // The last step is cut to the file: for 5 MiB, step 2 ends at 5 MiB and not at 6.
    return std::min(geo_.size, (s + 1) * kStepBytes);
}

std::vector<std::uint64_t> RootSteps::missing() const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t s = 0; s < done_.size(); ++s)
        if (!done_[s])
            out.push_back(s);
    return out;
}

// A value already present is replaced, and s is not checked. Calls from several threads need a
// lock even for different steps, because the flags in a vector<bool> can share a byte.
void RootSteps::set(std::uint64_t s, const Cv& value) {
    values_[s] = value;
    done_[s] = true;
}

// Does not look at done_. forget() clears only the flag and leaves the old value in place, so
// callers must see missing() empty first.
Hash RootSteps::root() const {
    // A single step's value is the root already (see hash_root_steps).
    return values_.size() == 1 ? values_[0] : tree_cv(values_, true);
}

HashResult<std::vector<Cv>> hash_root_steps(int fd, std::uint64_t size,
                                            std::span<const std::uint64_t> which,
                                            const HashOptions& options) {
    const Geometry geo{size};
    const ReadAt file = read_at_fd(fd);
    const std::uint64_t groups = geo.groups();
    auto cancelled = [&] {
        return options.cancel && options.cancel->load(std::memory_order_relaxed);
    };

    // Steps of kStepGroups groups start at multiples of kStepGroups, so every
    // step is a whole subtree of the file's tree (the last one a left-heavy
    // tree of its own), and the tree over the steps' values is the file's
    // tree. One value per step is all that is kept.
    const std::uint64_t steps = (groups + kStepGroups - 1) / kStepGroups;
    std::vector<Cv> out(which.size());
    unsigned threads = options.threads ? options.threads : std::thread::hardware_concurrency();
    // The inner max keeps the upper bound at 1 when no steps are asked for; the worker then
    // returns at once and the result is empty.
    threads = static_cast<unsigned>(
        std::clamp<std::uint64_t>(threads, 1, std::max<std::size_t>(which.size(), 1)));

    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mu;
    std::optional<HashError> error;
    auto worker = [&] {
        // A file smaller than a piece gets a buffer of just its size, and an empty file one byte.
        std::vector<std::uint8_t> buf(
            std::min<std::uint64_t>(kPieceBytes, std::max<std::uint64_t>(geo.size, 1)));
        // Reused for every step this worker takes, so memory does not grow with the file.
        std::vector<Cv> cvs(kStepGroups);
        for (;;) {
            if (stop.load(std::memory_order_relaxed))
                return;
            const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= which.size())
                return;
            // Results follow the order of the request: out[i] is the value of step which[i], not
            // of step i.
            const std::uint64_t s = which[i];
            const std::uint64_t g0 = s * kStepGroups;
            const std::uint64_t n = std::min(kStepGroups, groups - g0);
            HashStatus r;
            if (cancelled())
                r = cancelled_error();
            else if (groups == 1)
                r = read_exact(file, 0, {buf.data(), geo.size});
            else
                r = read_and_hash(file, geo, g0, n, buf, cvs.data());
            if (!r) {
                std::lock_guard lock(error_mu);
                if (!error)
                    error = r.error();
                stop = true;
                return;
            }
            // With one group the value must be hashed as the root, which hash_step() would not do
            // for a full group. Below, n == 1 therefore means a last step of one group in a larger
            // file: 2 MiB plus one byte makes 129 groups, and step 1 passes on its only group
            // value unchanged.
            if (groups == 1) {
                out[i] = group_cv({buf.data(), geo.size}, 0, 1);  // the root itself
                continue;
            }
            // The file's root when this step is the whole file.
            out[i] = n == 1 ? cvs[0] : tree_cv({cvs.data(), n}, steps == 1);
        }
    };
    if (threads == 1) {
        worker();
    } else {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (unsigned i = 0; i < threads; ++i)
            pool.emplace_back(worker);
    }
    if (error)
        return std::unexpected(*error);
    return out;
}

HashResult<RootHash> compute_root(int fd, const HashOptions& options) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return std::unexpected(pt_base::last_os_error("cannot read the file"));
    RootSteps steps(static_cast<std::uint64_t>(st.st_size));
    // Nothing is done yet in a fresh RootSteps, so this lists every step, and the values come back
    // in the same order.
    const std::vector<std::uint64_t> all = steps.missing();
    auto values = hash_root_steps(fd, steps.size(), all, options);
    if (!values)
        return std::unexpected(std::move(values.error()));
    for (std::size_t i = 0; i < all.size(); ++i)
        steps.set(all[i], (*values)[i]);
    return RootHash{steps.root(), steps.size()};
}

HashResult<Outboard> compute_outboard(const std::filesystem::path& path,
                                      const HashOptions& options) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(pt_base::last_os_error("cannot open " + path.string()));
    // The result, including the text of an OS error, is complete before the descriptor is closed,
    // so close() cannot disturb it through errno.
    auto r = compute_outboard(fd, options);
    ::close(fd);
    return r;
}

}  // namespace pt_hash
