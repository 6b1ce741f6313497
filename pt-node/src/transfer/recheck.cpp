/*
 * Checks a part file against its root hash by reading it back in steps, mostly while the download
 * is still writing it. The writer raises a high-water mark and wakes a background task, which
 * takes steps that are whole, hashes them on a blocking thread without the mutex and records the
 * values under it. Each attempt has a number, and values from a job of an earlier attempt are
 * dropped. After the task has been stopped and joined, the finishing pass hashes what is left,
 * flushes the file and compares the root.
 */
#include "transfer/recheck.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "blocking.hpp"
#include "notify.hpp"
#include "outboard.hpp"
#include "transfer/part_files.hpp"

namespace pt_node::transfer {

namespace {

using pt_hash::RootSteps;

// Steps read back and hashed per blocking job: 32 MiB.
constexpr std::size_t kJobSteps = 16;

}  // namespace

// Shared by the Recheck object, the running task and its blocking jobs, so that each can outlive
// the others.
struct Recheck::State {
    State(std::filesystem::path p, std::uint64_t size, const pt_hash::Hash& r,
          std::function<int(int)> f)
        : part(std::move(p)), flush(std::move(f)), root(r), steps(size) {}

    const std::filesystem::path part;
    const std::function<int(int)> flush;
    const pt_hash::Hash root;
    std::mutex mu;
    // Step bounds and the size are also read without mu; the recorded hashes are touched only
    // under it.
    RootSteps steps;                  // under mu
    std::uint64_t attempt = 0;        // under mu: a job's values count within its attempt only
    std::deque<std::uint64_t> found;  // under mu: steps the attempt's scan found whole
    std::uint64_t below = 0;          // under mu: steps before this one were taken
    bool stopping = false;            // under mu
    // Atomic so that the writer can raise it without waiting for mu.
    std::atomic<std::uint64_t> written{0};
    pt_rt::Notify wake;

    // Up to `max` steps that are whole in the part file and not hashed yet,
    // taken so that no step is handed out twice in one attempt. Under mu.
    std::vector<std::uint64_t> take_whole(std::size_t max) {
        std::vector<std::uint64_t> out;
        const std::uint64_t w = written.load();
        // A step counts only when its end lies within the written part. With 5 MiB written, steps
        // 0 and 1 (ending at 4 MiB) are whole, while step 2 needs 6 MiB.
        while (out.size() < max && below < steps.steps() && steps.step_end(below) <= w) {
            if (!steps.done(below))
                out.push_back(below);
            ++below;
        }
        // Steps the scan found whole may lie far ahead of the written mark, so they come from a
        // list of their own once the sweep has no more to give.
        while (out.size() < max && !found.empty()) {
            const std::uint64_t s = found.front();
            found.pop_front();
            // A step before `below` was already handled by the sweep; taking it here as well would
            // hash it twice.
            if (s >= below && !steps.done(s))
                out.push_back(s);
        }
        return out;
    }
};

Recheck::Recheck(std::filesystem::path part, std::uint64_t size, const pt_hash::Hash& root,
                 std::function<int(int fd)> flush)
    : s_(std::make_shared<State>(std::move(part), size, root, std::move(flush))) {}

void Recheck::start_attempt(const pt_hash::ChunkRanges& missing) {
    {
        std::lock_guard lk(s_->mu);
        State& s = *s_;
        // From here on a job still running for the previous attempt cannot record its values,
        // which may come from bytes about to be rewritten.
        ++s.attempt;
        s.found.clear();
        s.below = 0;
        s.written.store(0);
        for (std::uint64_t i = 0; i < s.steps.steps(); ++i) {
            // The start is rounded down and the end up to whole chunks, so a short last step still
            // covers its partial chunk. A step of no bytes would give an empty range; the max
            // below widens it to one chunk.
            const std::uint64_t first = s.steps.step_start(i) / pt_hash::kChunkBytes;
            const std::uint64_t end =
                (s.steps.step_end(i) + pt_hash::kChunkBytes - 1) / pt_hash::kChunkBytes;
            // Bytes to be written again: hashed again once they are.
            if (missing.intersects(first, std::max(end, first + 1)))
                s.steps.forget(i);
            else if (!s.steps.done(i))
                s.found.push_back(i);
        }
    }
    // The task may be asleep with nothing to take, and the steps just listed in `found` need no
    // further write to wake it.
    s_->wake.notify_one();
}

void Recheck::written_to(std::uint64_t end) {
    std::uint64_t before = s_->written.load();
    // The mark only rises. A failed exchange reloads `before`, so the loop ends once the value is
    // stored or another caller has stored one at least as high.
    while (before < end && !s_->written.compare_exchange_weak(before, end)) {
    }
    // A call that raised nothing wakes nobody. Going from 3 MiB to 5 MiB passes the step end at 4
    // MiB and wakes the task; going from 4 MiB to 5 MiB does not, unless the file ends there.
    if (before >= end)
        return;
    // Woken once per step completed, not per write.
    if (end / RootSteps::kStepBytes != before / RootSteps::kStepBytes || end >= s_->steps.size())
        s_->wake.notify_one();
}

void Recheck::stop() {
    {
        std::lock_guard lk(s_->mu);
        s_->stopping = true;
    }
    s_->wake.notify_one();
}

std::uint64_t Recheck::hashed_steps() const {
    std::lock_guard lk(s_->mu);
    return s_->steps.steps() - s_->steps.missing().size();
}

std::uint64_t Recheck::steps() const {
    return s_->steps.steps();
}

namespace {

boost::asio::awaitable<void> run_recheck(std::shared_ptr<Recheck::State> s) {
    for (;;) {
        std::vector<std::uint64_t> job;
        std::uint64_t attempt = 0;
        {
            std::lock_guard lk(s->mu);
            if (s->stopping)
                co_return;
            // Steps and attempt number are read under one lock, so they belong together. The lock
            // is gone before any co_await, since the job takes mu itself.
            job = s->take_whole(kJobSteps);
            attempt = s->attempt;
        }
        if (job.empty()) {
            co_await s->wake.notified();
            continue;
        }
        auto hash_job = [s, job = std::move(job), attempt] {
            // O_NOFOLLOW makes the open fail if the part file's name is a symbolic link.
            const int fd = ::open(s->part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return false;
            auto values =
                pt_hash::hash_root_steps(fd, s->steps.size(), job,
                                         {.threads = 1, .cancel = nullptr, .length = std::nullopt});
            // The steps are whole: their pages start on their way to the disk
            // now, while the rest downloads, so that the final flush is left
            // with little to write. Only a start; the flush still decides.
            if (values)
                for (const std::uint64_t step : job) {
                    const std::uint64_t at = s->steps.step_start(step);
                    (void)::sync_file_range(fd, static_cast<off_t>(at),
                                            static_cast<off_t>(s->steps.step_end(step) - at),
                                            SYNC_FILE_RANGE_WRITE);
                }
            ::close(fd);
            if (!values)
                return false;
            std::lock_guard lk(s->mu);
            // If a new attempt began during the hashing, the values are discarded. Its start saw
            // these steps as not done, so they are hashed again in that attempt or by the
            // finishing pass.
            if (s->attempt == attempt)
                for (std::size_t i = 0; i < job.size(); ++i)
                    s->steps.set(job[i], (*values)[i]);
            return true;
        };
        auto hashed = co_await pt_rt::spawn_blocking(std::move(hash_job));
        // A failure ends the task without a report; its steps stay missing, and the finishing pass
        // reads them again.
        if (!hashed || !*hashed)
            co_return;
    }
}

boost::asio::awaitable<pt_base::Result<bool>> finish_recheck(std::shared_ptr<Recheck::State> s) {
    auto job = [s]() -> pt_base::Result<bool> {
        const int fd = ::open(s->part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(pt_base::last_os_error("cannot open the part file"));
        struct stat st;
        // Checked apart from the hash, because the steps cover only the job's size and bytes
        // beyond it would go unnoticed.
        const bool sized =
            ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == s->steps.size();
        std::vector<std::uint64_t> left;
        {
            std::lock_guard lk(s->mu);
            // Includes steps that were handed out but never recorded, so a failed or outdated job
            // leaves no gap.
            left = s->steps.missing();
        }
        auto values = sized ? pt_hash::hash_root_steps(
                                  fd, s->steps.size(), left,
                                  {.threads = 0, .cancel = nullptr, .length = std::nullopt})
                            : pt_hash::HashResult<std::vector<pt_hash::Cv>>();
        // Skipped when the answer is already an error or a mismatch. Otherwise it runs on the same
        // descriptor before the close, and its result is looked at after the read error and the
        // size.
        const int flushed = !values || !sized ? 0 : s->flush ? s->flush(fd) : flush_to_disk(fd);
        ::close(fd);
        if (!values)
            return std::unexpected(std::move(values.error()));
        if (!sized)
            return false;
        if (flushed != 0)
            return std::unexpected(
                pt_base::os_error(flushed, "cannot flush the part file to the disk"));
        std::lock_guard lk(s->mu);
        for (std::size_t i = 0; i < left.size(); ++i)
            s->steps.set(left[i], (*values)[i]);
        return s->steps.root() == s->root;
    };
    // The outer result tells whether the job ran to its end, the inner one is the job's own
    // answer.
    auto r = co_await pt_rt::spawn_blocking(std::move(job));
    if (!r)
        co_return std::unexpected(std::move(r.error()));
    co_return std::move(*r);
}

}  // namespace

boost::asio::awaitable<void> Recheck::run() {
    // A free coroutine taking the shared state keeps it alive in its own frame; a member coroutine
    // would hold only `this`.
    return run_recheck(s_);
}

boost::asio::awaitable<pt_base::Result<bool>> Recheck::finish() {
    return finish_recheck(s_);
}

}  // namespace pt_node::transfer
