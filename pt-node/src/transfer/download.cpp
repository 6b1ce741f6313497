#include "transfer/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "blake3.hpp"
#include "blocking.hpp"
#include "core/core.hpp"
#include "outboard.hpp"
#include "random.hpp"
#include "select.hpp"
#include "transfer/fetch.hpp"
#include "transfer/history.hpp"
#include "transfer/part_files.hpp"
#include "transfer/queue/engine.hpp"
#include "transfer/recheck.hpp"
#include "transfer/resume.hpp"
#include "transfer/table.hpp"
#include "transfer/transfer_state.hpp"
#include "unique_fd.hpp"

namespace pt_node::transfer {

namespace {

namespace fs = std::filesystem;
using Path = fs::path;
using PathResult = DlResult<Path>;

constexpr const char* kLinkRefused = "refusing to use a symbolic link as a download file";

// A link, another reparse point or a folder where a part file or sidecar
// belongs. Missing or unreadable paths pass.
bool link_or_folder(const Path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0)
        return false;
    return S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode);
}

// The result of a blocking job whose own failure (it threw, or was
// abandoned) becomes Failed with its text.
template <typename T>
DlResult<T> flatten(pt_base::Result<DlResult<T>> r) {
    if (!r)
        return std::unexpected(DlErr::failed(r.error().message()));
    return std::move(*r);
}

DlErr place_error(const pt_base::Error& e) {
    if (is_disk_full(e))
        return DlErr::disk_full();
    return DlErr::failed("could not save the file: " + e.message());
}

// A job of size 0: nothing to fetch, only the empty file to place.
PathResult place_empty(const Path& dir, const Job& job, const Path& part, const FlushFile& flush) {
    remove_file_retry(part);
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        auto e = pt_base::last_os_error("cannot create the download file");
        if (is_disk_full(e))
            return std::unexpected(DlErr::disk_full());
        return std::unexpected(DlErr::failed(e.message()));
    }
    const int flushed = flush(fd);
    ::close(fd);
    if (flushed != 0) {
        remove_file_retry(part);
        return std::unexpected(
            place_error(pt_base::os_error(flushed, "cannot flush the download file to the disk")));
    }
    auto placed = place_job(dir, job.dest, part);
    if (!placed) {
        remove_file_retry(part);
        return std::unexpected(place_error(placed.error()));
    }
    return std::move(*placed);
}

// A file that came whole in memory, its bytes verified on the way in:
// written to its part file, read back and hashed to the job's root, flushed
// to the disk and placed, in one blocking step. A sidecar of an earlier try
// goes with the placement.
PathResult place_from_memory(const Path& dir, const Job& job, const Path& part, const Path& sidecar,
                             const std::vector<std::uint8_t>& data, const pt_hash::Hash& root,
                             const WriteWhole& write, const FlushFile& flush) {
    const auto write_error = [](const pt_base::Error& e) {
        if (is_disk_full(e))
            return DlErr::disk_full();
        return DlErr::failed("cannot write the download file: " + e.message());
    };
    auto opened = open_regular(part, O_RDWR | O_CREAT | O_TRUNC);
    if (!opened)
        return std::unexpected(write_error(opened.error()));
    pt_base::UniqueFd fd(*opened);
    if (const int err = write(fd.get(), data); err != 0) {
        fd.reset();
        remove_file_retry(part);
        if (is_disk_full_errno(err))
            return std::unexpected(DlErr::disk_full());
        return std::unexpected(
            DlErr::failed(pt_base::os_error(err, "cannot write the download file").message()));
    }
    // The check reads what the part file holds, not what was meant for it.
    std::vector<std::uint8_t> back(data.size());
    std::size_t got = 0;
    while (got < back.size()) {
        const ssize_t n =
            ::pread(fd.get(), back.data() + got, back.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    struct stat st;
    const bool whole = got == back.size() && ::fstat(fd.get(), &st) == 0 &&
                       static_cast<std::uint64_t>(st.st_size) == job.size;
    if (!whole || pt_hash::hash(pt_hash::ByteView(back)) != root) {
        fd.reset();
        remove_file_retry(part);
        return std::unexpected(
            DlErr::failed("the finished file did not match its signed hash and was discarded"));
    }
    // Said as the re-check of a file written as it came says it.
    const int flushed = flush(fd.get());
    fd.reset();
    if (flushed != 0) {
        remove_file_retry(part);
        if (is_disk_full_errno(flushed))
            return std::unexpected(DlErr::disk_full());
        return std::unexpected(DlErr::failed(
            "cannot re-check the downloaded file: " +
            pt_base::os_error(flushed, "cannot flush the part file to the disk").message()));
    }
    auto placed = place_job(dir, job.dest, part);
    if (!placed)
        return std::unexpected(place_error(placed.error()));
    remove_file_retry(sidecar);
    return std::move(*placed);
}

// Removes the part file and the sidecar on a blocking thread.
boost::asio::awaitable<void> remove_both(const Path& part, const Path& sidecar) {
    auto job = [part, sidecar] {
        remove_file_retry(part);
        remove_file_retry(sidecar);
    };
    (void)co_await pt_rt::spawn_blocking(std::move(job));
}

std::string history_name(const Job& job) {
    if (const auto* n = std::get_if<JobDest::Name>(&job.dest.value))
        return n->name;
    std::string out;
    for (const auto& c : std::get<JobDest::Path>(job.dest.value).components) {
        if (!out.empty())
            out += '/';
        out += c;
    }
    return out;
}

}  // namespace

std::chrono::seconds retry_wait(std::uint32_t retries) {
    return std::chrono::seconds(1u << std::min<std::uint32_t>(retries, 4));
}

boost::asio::awaitable<DlResult<fs::path>> download(std::shared_ptr<core::Core> core, Job job,
                                                    std::uint64_t id, std::shared_ptr<Ctl> ctl,
                                                    DataDone data_done) {
    TransferNote note;
    note.name = history_name(job);
    note.id = id;
    note.peer = job.peer;
    note.size = job.size;
    note.room = job.room;
    note.root = job.root;
    note.download = true;
    tlog_start(*core, note);

    const auto started = std::chrono::steady_clock::now();
    auto result = co_await download_inner(core, job, id, ctl, std::move(data_done));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const float secs = std::chrono::duration<float>(elapsed).count();

    std::uint64_t bytes = job.size;
    if (!result) {
        auto infos = core->transfer.xfer.infos.lock();
        auto it = infos->find(id);
        bytes = it == infos->end() ? 0 : it->second.done;
    }
    std::string text = "done", detail;
    std::optional<std::string> path;
    if (result) {
        path = result->string();
    } else {
        switch (result.error().kind) {
            case DlErr::Kind::Paused:
                if (core->stopping.load()) {
                    text = "interrupted";
                    detail = "the program was closed; it resumes next time";
                } else {
                    text = "paused";
                }
                break;
            case DlErr::Kind::Cancelled:
                text = "cancelled";
                break;
            case DlErr::Kind::DiskFull:
                text = "failed";
                detail = "the download drive is full";
                break;
            default:
                text = "failed";
                detail = result.error().message;
                break;
        }
    }
    tlog_end(*core, note, bytes, secs, text, detail, path);
    co_return result;
}

boost::asio::awaitable<DlResult<fs::path>> download_inner(std::shared_ptr<core::Core> core,
                                                          const Job& job, std::uint64_t id,
                                                          std::shared_ptr<Ctl> ctl,
                                                          DataDone data_done) {
    core::Core& c = *core;
    // ---- preparation ----
    const Path dir = c.download_dir();
    {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            if (is_disk_full_errno(ec.value()))
                co_return std::unexpected(DlErr::disk_full());
            co_return std::unexpected(DlErr::failed("cannot create download folder " +
                                                    dir.string() + ": " + ec.message()));
        }
    }
    auto paths = part_paths(dir, job);
    if (!paths)
        co_return std::unexpected(std::move(paths.error()));
    const Path part = paths->part, sidecar = paths->sidecar;
    if (link_or_folder(part) || link_or_folder(sidecar))
        co_return std::unexpected(DlErr::failed(kLinkRefused));

    if (job.size == 0) {
        if (pt_hash::hash(pt_hash::ByteView{}) != job.root)
            co_return std::unexpected(DlErr::failed("offer for an empty file has the wrong hash"));
        auto empty = [dir, job, part, flush = c.transfer.flush_file] {
            return place_empty(dir, job, part, flush);
        };
        co_return flatten(co_await pt_rt::spawn_blocking(std::move(empty)));
    }

    {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(part, ec)) &&
            !fs::exists(fs::symlink_status(sidecar, ec)))
            remove_file_retry(part);
    }

    pt_hash::Hash root{};
    std::copy(job.root.begin(), job.root.end(), root.begin());
    const std::uint64_t chunk_count = (job.size + pt_hash::kChunkBytes - 1) / pt_hash::kChunkBytes;
    conn::io::Counter done = conn::io::make_counter();
    conn::io::Counter wire = conn::io::make_counter();
    std::uint32_t retries = 0, segments = 0;
    std::uint64_t last_done = 0;
    pt_rt::Instant flushed_at = c.clock.now();
    PairBatch batch;
    AbortOnDrop progress;
    const auto ex = co_await boost::asio::this_coro::executor;
    // The final check, hashing what is in the part file as the download goes:
    // in the background for files of more than one of its steps.
    Recheck recheck(part, job.size, root, c.transfer.flush_file);
    AbortOnDrop rechecking;
    // What one read takes: a segment's bytes with their pairs, at most 1 MiB;
    // the second buffer only once the part file is written (two reads in
    // turn, one written while the other fills).
    const std::uint64_t encoded = job.size + job.size / 128 + 4096;
    const auto buf_len = static_cast<std::size_t>(std::min<std::uint64_t>(encoded, kReadBytes));
    std::array<std::shared_ptr<std::uint8_t[]>, 2> bufs{
        std::make_shared_for_overwrite<std::uint8_t[]>(buf_len), nullptr};
    // Writes of verified bytes that may outlast their exchange, and the part
    // file they go to, open for the length of an attempt.
    PartWrites writes;
    std::shared_ptr<pt_base::UniqueFd> part_fd;
    // A small file that is not there at all comes in memory.
    std::vector<std::uint8_t> memory;
    bool reserved = false;
    // What the sender has taken without moving the download on: time
    // waiting for data without a verified group, and since when it answers
    // that it is busy.
    pt_rt::Duration unproductive{};
    std::optional<pt_rt::Instant> busy_since;
    pt_rt::Duration busy_wait{};
    // A download stopped for its sender's sake: the user hears which one.
    const auto stopped = [&](const DlErr& e) {
        if (e.kind == DlErr::Kind::Failed &&
            (e.message == kTooSlowText || e.message == kBusyTooLongText))
            c.sys(std::nullopt, api::kNoticeWarning, history_name(job) + ": " + e.message);
    };

    // Every way out past this point stops the progress task and, for a
    // cancel or corrupt data, removes both files first.
    auto end = [&](DlErr e) -> boost::asio::awaitable<PathResult> {
        progress.abort();
        // No write of this download goes on once it has ended.
        (void)co_await settle_writes(writes, nullptr);
        if (e.kind == DlErr::Kind::Cancelled || e.kind == DlErr::Kind::Corrupt)
            co_await remove_both(part, sidecar);
        co_return std::unexpected(std::move(e));
    };

    for (;;) {
        // ---- attempt start ----
        if (auto go_on = check_ctl(*ctl); !go_on)
            co_return co_await end(go_on.error());
        set_state(c, id, api::TransferState::Connecting{});
        // The scan sees what the last attempt's writes left, whatever they met.
        (void)co_await settle_writes(writes, nullptr);
        part_fd.reset();
        // Without a part file everything is missing: no scan needed.
        pt_hash::ChunkRanges missing;
        struct stat part_st;
        const bool part_there = ::lstat(part.c_str(), &part_st) == 0;
        if (part_there) {
            auto scanned = co_await missing_ranges(part, sidecar, job.size, root);
            if (!scanned)
                co_return co_await end(DlErr::failed(scanned.error().message()));
            missing = std::move(*scanned);
        } else {
            missing = pt_hash::ChunkRanges::range(0, chunk_count);
        }
        const bool in_memory = !part_there && job.size <= kInMemoryBytes;
        if (in_memory) {
            memory.assign(static_cast<std::size_t>(job.size), 0);
        } else {
            recheck.start_attempt(missing);
            if (!rechecking.task().valid() && job.size > pt_hash::RootSteps::kStepBytes)
                rechecking = AbortOnDrop(pt_rt::spawn(ex, recheck.run()));
        }
        const std::uint64_t lacking = pt_hash::covered_bytes(missing, job.size);
        done->store(job.size > lacking ? job.size - lacking : 0);
        // A small file in memory is mostly in before a first progress figure
        // would be due: its exchange starts the task only when it is not.
        const pt_rt::Instant attempt_at = c.clock.now();
        if (!progress.task().valid() && !in_memory)
            progress = spawn_progress(ex, core, id, done, wire);
        if (done->load() > last_done)
            retries = 0;
        last_done = done->load();

        // ---- segment loop ----
        std::optional<DlErr> failure;
        while (!missing.empty()) {
            if (ctl->mode() == kModePause) {
                co_await write_sidecar(sidecar, batch);
                co_return co_await end(DlErr::paused());
            }
            if (ctl->mode() == kModeCancel)
                co_return co_await end(DlErr::cancelled());
            auto [segment, rest] = pt_hash::split_segment(missing, chunk_count, kSegmentChunks);
            Exchange x{id, ctl, part, segment, done, wire, &batch, &recheck};
            if (!in_memory && !bufs[1])
                bufs[1] = std::make_shared_for_overwrite<std::uint8_t[]>(buf_len);
            x.bufs = bufs;
            x.buf_len = buf_len;
            x.writes = &writes;
            x.part_fd = &part_fd;
            x.unproductive = &unproductive;
            x.busy_since = &busy_since;
            x.busy_wait = &busy_wait;
            if (in_memory) {
                x.memory = &memory;
                x.recheck = nullptr;
                x.lazy_progress = &progress;
                x.progress_from = attempt_at + kProgressPeriod;
            } else if (!reserved && job.size >= kReserveFrom) {
                // Once per download, for everything still to come.
                x.reserve = pt_hash::chunks_to_byte_ranges(missing, job.size);
                reserved = true;
            }
            auto got = co_await fetch_once(core, job, x);
            if (got && *got) {
                retries = 0;
                if (busy_since) {
                    busy_since.reset();
                    queue::note_busy(c, id, false);
                }
                missing = std::move(rest);
                ++segments;
                const std::uint64_t left = pt_hash::covered_bytes(missing, job.size);
                done->store(job.size > left ? job.size - left : 0);
                if (!missing.empty() &&
                    (segments >= kFlushSegments || c.clock.now() - flushed_at >= kFlushEvery)) {
                    co_await write_sidecar(sidecar, batch);
                    segments = 0;
                    flushed_at = c.clock.now();
                }
                continue;
            }
            if (got) {
                // A busy sender: waiting is a state with a bound, not a
                // failure. Nothing moves meanwhile, so nothing is sampled:
                // the row shows no rate until the data comes again.
                const pt_rt::Instant until = *busy_since + kBusyLimit;
                if (c.clock.now() < until) {
                    progress.abort();
                    show_idle(c, id, done->load());
                    const auto wait = std::min<pt_rt::Duration>(busy_wait, until - c.clock.now());
                    (void)co_await pt_rt::select(pt_rt::after(wait, c.clock), ctl->on_stop());
                }
                if (c.clock.now() >= until) {
                    co_await write_sidecar(sidecar, batch);
                    const DlErr e = DlErr::failed(kBusyTooLongText);
                    stopped(e);
                    co_return co_await end(e);
                }
                if (!in_memory)
                    progress = spawn_progress(ex, core, id, done, wire);
                continue;  // the loop's head reads the mode
            }
            DlErr e = std::move(got.error());
            if (e.kind != DlErr::Kind::Cancelled && e.kind != DlErr::Kind::Corrupt)
                co_await write_sidecar(sidecar, batch);
            if (e.kind != DlErr::Kind::Transient) {
                stopped(e);
                co_return co_await end(std::move(e));
            }
            failure = std::move(e);
            break;
        }
        // The last segments' writes end before the final check reads the
        // part file; one that failed is retried as a write inside them is.
        if (!failure && !in_memory)
            if (auto w = co_await settle_writes(writes, &recheck); !w) {
                if (is_disk_full(w.error()))
                    co_return co_await end(DlErr::disk_full());
                failure = DlErr::transient("connection problem: " + w.error().message());
            }

        if (failure) {
            // ---- retry ladder ----
            ++retries;
            if (retries > kMaxRetries)
                co_return co_await end(DlErr::gave_up(failure->message + " — giving up after " +
                                                      std::to_string(kMaxRetries) +
                                                      " retries (your progress is saved)"));
            c.sys(std::nullopt, api::kNoticeWarning,
                  failure->message + " — retrying (" + std::to_string(retries) + "/" +
                      std::to_string(kMaxRetries) + ")");
            const auto wait =
                retry_wait(retries) + std::chrono::milliseconds(pt_base::random_u64() % 500);
            (void)co_await pt_rt::select(pt_rt::after(wait, c.clock), ctl->on_stop());
            continue;  // the attempt start reads the mode
        }

        if (data_done)
            data_done();
        if (in_memory) {
            progress.abort();
            auto place = [dir, job, part, sidecar, memory = std::move(memory), root,
                          write = c.transfer.write_whole, flush = c.transfer.flush_file] {
                return place_from_memory(dir, job, part, sidecar, memory, root, write, flush);
            };
            co_return flatten(co_await pt_rt::spawn_blocking(std::move(place)));
        }

        // ---- final check and placement ----
        progress.abort();
        recheck.stop();
        if (rechecking.task().valid())
            (void)co_await rechecking.task().join();
        auto hashed = co_await recheck.finish();
        if (!hashed && is_disk_full(hashed.error()))
            co_return std::unexpected(DlErr::disk_full());
        if (!hashed)
            co_return std::unexpected(
                DlErr::failed("cannot re-check the downloaded file: " + hashed.error().message()));
        if (!*hashed) {
            co_await remove_both(part, sidecar);
            co_return std::unexpected(
                DlErr::failed("the finished file did not match its signed hash and was discarded"));
        }
        auto place = [dir, dest = job.dest, part, sidecar]() -> PathResult {
            auto placed = place_job(dir, dest, part);
            if (!placed)
                return std::unexpected(place_error(placed.error()));
            remove_file_retry(sidecar);
            return std::move(*placed);
        };
        co_return flatten(co_await pt_rt::spawn_blocking(std::move(place)));
    }
}

}  // namespace pt_node::transfer

// Core's member, defined on the floor whose state it reads.
namespace pt_node::core {

std::filesystem::path Core::download_dir() {
    if (transfer.download_override)
        return *transfer.download_override;
    return state.with([](State& s) { return s.persist.download_dir; });
}

}  // namespace pt_node::core
