#include "transfer/download.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "blake3.hpp"
#include "blocking.hpp"
#include "core/core.hpp"
#include "outboard.hpp"
#include "select.hpp"
#include "transfer/fetch.hpp"
#include "transfer/history.hpp"
#include "transfer/part_files.hpp"
#include "transfer/recheck.hpp"
#include "transfer/resume.hpp"
#include "transfer/table.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::transfer {

namespace {

namespace fs = std::filesystem;
using Path = fs::path;
using PathResult = DlResult<Path>;

constexpr const char* kLinkRefused = "refusing to use a symbolic link as a download file";

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    return v;
}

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
                                                    std::uint64_t id, std::shared_ptr<Ctl> ctl) {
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
    auto result = co_await download_inner(core, job, id, ctl);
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
                                                          std::shared_ptr<Ctl> ctl) {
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
    std::uint32_t retries = 0, idle_waits = 0, segments = 0;
    std::uint64_t last_done = 0;
    pt_rt::Instant flushed_at = c.clock.now();
    PairBatch batch;
    AbortOnDrop progress;
    const auto ex = co_await boost::asio::this_coro::executor;
    // The final check, hashing what is in the part file as the download goes.
    Recheck recheck(part, job.size, root, c.transfer.flush_file);
    AbortOnDrop rechecking(pt_rt::spawn(ex, recheck.run()));

    // Every way out past this point stops the progress task and, for a
    // cancel or corrupt data, removes both files first.
    auto end = [&](DlErr e) -> boost::asio::awaitable<PathResult> {
        progress.abort();
        if (e.kind == DlErr::Kind::Cancelled || e.kind == DlErr::Kind::Corrupt)
            co_await remove_both(part, sidecar);
        co_return std::unexpected(std::move(e));
    };

    for (;;) {
        // ---- attempt start ----
        if (auto go_on = check_ctl(*ctl); !go_on)
            co_return co_await end(go_on.error());
        set_state(c, id, api::TransferState::Connecting{});
        auto scanned = co_await missing_ranges(part, sidecar, job.size, root);
        if (!scanned)
            co_return co_await end(DlErr::failed(scanned.error().message()));
        pt_hash::ChunkRanges missing = std::move(*scanned);
        recheck.start_attempt(missing);
        const std::uint64_t lacking = pt_hash::covered_bytes(missing, job.size);
        done->store(job.size > lacking ? job.size - lacking : 0);
        if (!progress.task().valid())
            progress = spawn_progress(ex, core, id, done, wire);
        if (done->load() > last_done) {
            retries = 0;
            idle_waits = 0;
        }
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
            auto got = co_await fetch_once(core, job, x);
            if (got && *got) {
                retries = 0;
                idle_waits = 0;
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
                if (idle_waits < UINT32_MAX)
                    ++idle_waits;
                if (idle_waits > kMaxIdleWaits) {
                    co_await write_sidecar(sidecar, batch);
                    failure = DlErr::transient("the sender stayed busy too long");
                    break;
                }
                continue;
            }
            DlErr e = std::move(got.error());
            if (e.kind != DlErr::Kind::Cancelled && e.kind != DlErr::Kind::Corrupt)
                co_await write_sidecar(sidecar, batch);
            if (e.kind != DlErr::Kind::Transient)
                co_return co_await end(std::move(e));
            failure = std::move(e);
            break;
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
            const auto wait = retry_wait(retries) + std::chrono::milliseconds(random_u64() % 500);
            (void)co_await pt_rt::select(pt_rt::after(wait, c.clock), ctl->on_stop());
            continue;  // the attempt start reads the mode
        }

        // ---- final check and placement ----
        progress.abort();
        recheck.stop();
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
