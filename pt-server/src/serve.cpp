/*
 * Answers requests on streams and keeps the records saved on disk. handle_stream reads one frame,
 * lets Shared answer it and writes the reply, with a time limit on both reading and writing.
 * housekeeping wakes on a change or an idle tick; housekeeping_pass copies the records under the
 * store lock, and write_taken writes the copy on the blocking pool without holding that lock. The
 * dirty flag links the two: it is cleared when a copy is taken and set again when writing it
 * fails.
 */
#include "serve.hpp"

#include "blocking.hpp"
#include "log.hpp"
#include "memory.hpp"
#include "notify.hpp"
#include "relay.hpp"
#include "time.hpp"

namespace pt_server::server {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "pt_server::server";

asio::awaitable<pt_base::Result<pt_proto::WireFrame>> read_req_inner(RequestStream& stream) {
    pt_proto::Bytes buf(4);
    if (auto r = co_await stream.read_exact(std::span<std::uint8_t>(buf)); !r)
        co_return pt_base::fail("read header: " + r.error());
    // Checked before the buffer grows, so a refused length does not lead to an allocation.
    auto len = check_request_header(std::span<const std::uint8_t, 4>(buf.data(), 4));
    if (!len)
        co_return std::unexpected(len.error());
    // The header stays in front because the decoder takes the whole frame: a length of 100 gives
    // 104 bytes, and the second read fills bytes 4 to 103.
    buf.resize(std::size_t{*len} + 4);
    if (auto r = co_await stream.read_exact(std::span<std::uint8_t>(buf).subspan(4)); !r)
        co_return pt_base::fail("read body: " + r.error());
    co_return decode_request_frame(buf);
}

}  // namespace

asio::awaitable<pt_base::Result<pt_proto::WireFrame>> read_req(RequestStream& stream,
                                                               pt_rt::Clock& clock) {
    // One limit spans header and body, so a client that sends slowly gains no fresh time with the
    // second read.
    const pt_rt::Instant limit = clock.now() + kReadRequestLimit;
    auto r = co_await pt_rt::deadline(limit, read_req_inner(stream), clock);
    // A stream may end a cancelled read with an error value (QUIC streams
    // do): past the limit, that is the time-out too.
    if (!r || (!*r && clock.now() >= limit))
        co_return pt_base::fail("timed out waiting for the request");
    // Passes on the frame, or an error that came before the limit, with its own text.
    co_return std::move(*r);
}

asio::awaitable<pt_base::Status> handle_stream(Shared& shared, RequestStream& stream,
                                               pt_rt::Clock& clock, ConnTable::Slot* slot) {
    auto frame = co_await read_req(stream, clock);
    if (!frame)
        co_return std::unexpected(frame.error());
    // The slot is optional; without one the request is answered just the same, but its times are
    // not recorded.
    if (slot)
        slot->request_read(clock.now());
    auto reply = shared.answer_frame(*frame);
    if (!reply)
        co_return std::unexpected(reply.error());
    // Counted from here, so the time spent reading and answering does not shorten the time for
    // writing.
    const pt_rt::Instant write_limit = clock.now() + kWriteReplyLimit;
    auto written = co_await pt_rt::deadline(write_limit, stream.write_all(*reply), clock);
    // Past the limit a write error counts as the time-out too, as in read_req.
    if (!written || (!*written && clock.now() >= write_limit))
        co_return pt_base::fail("client too slow to read");
    if (!*written)
        co_return pt_base::fail("write: " + written->error());
    if (auto f = stream.finish(); !f)
        co_return pt_base::fail(f.error());
    // Recorded before the wait below, so that the wait does not push the time back.
    if (slot)
        slot->reply_sent(clock.now());
    // The outcome does not matter: the reply is out either way.
    (void)co_await pt_rt::timeout(kFinishWait, stream.stopped(), clock);
    co_return pt_base::Status{};
}

// Runs wholly under the store lock and does no file access; the caller writes the returned copy
// afterwards. Nullopt means there is nothing to save.
std::optional<TakenSnapshot> housekeeping_pass(Shared& shared, HousekeepingState& state,
                                               Instant now, std::uint64_t now_unix) {
    std::lock_guard lk(shared.store_mutex());
    store::DirStore& st = shared.store();
    if (now - state.last_purge >= kPurgeEvery) {
        st.purge(now_unix);
        state.last_purge = now;
    }
    if (now - state.last_stats >= kStatsEvery) {
        state.last_stats = now;
        const std::uint64_t conns = shared.connections.load();
        const std::uint64_t records = st.live_len(now_unix);
        if (const auto& policy = shared.relay_policy()) {
            const auto [admitted, refused] = policy->counters();
            PT_INFO(kTarget, "alive", {"connections_accepted", conns}, {"records", records},
                    {"relay_active", static_cast<std::uint64_t>(policy->active())},
                    {"relay_admitted", admitted}, {"relay_refused", refused},
                    {"relay_refused_directory_only", policy->restricted_count()});
        } else {
            PT_INFO(kTarget, "alive", {"connections_accepted", conns}, {"records", records});
        }
    }
    if (!st.dirty())
        return std::nullopt;
    // Clearing the flag and copying the records under one lock means a later change can set the
    // flag again and be saved by a later pass. The generation is drawn under the lock too, so
    // numbers are handed out in the order the copies are taken.
    st.set_dirty(false);
    return TakenSnapshot{st.snapshot_records(), shared.snapshots.next_generation()};
}

// A true answer also starts the next interval, so the caller has to trim when it gets one.
bool trim_due(HousekeepingState& state, Instant now) {
    if (now - state.last_trim < kTrimEvery)
        return false;
    state.last_trim = now;
    return true;
}

// Unlike housekeeping_pass, this does not ask whether the store is dirty, so there is a copy to
// write at each call.
TakenSnapshot take_final_snapshot(Shared& shared) {
    std::lock_guard lk(shared.store_mutex());
    shared.store().set_dirty(false);
    return TakenSnapshot{shared.store().snapshot_records(), shared.snapshots.next_generation()};
}

asio::awaitable<pt_base::Status> write_taken(Shared& shared, const std::filesystem::path& data_dir,
                                             TakenSnapshot taken, SnapshotUse use) {
    const auto path = data_dir / kRecordsFile;
    // References only: g++ 12 may destroy a lambda temporary of a co_await
    // expression twice, so the job owns nothing that needs destroying.
    const auto job_fn = [&shared, &taken, &path] {
        return shared.snapshots.write(taken.generation, taken.records, path);
    };
    auto job = co_await pt_rt::spawn_blocking(job_fn);
    pt_base::Status out;
    // The outer error means the pool job itself failed, the inner one that the write did; the
    // messages for the final snapshot keep them apart.
    if (!job)
        out = std::unexpected(job.error());
    else if (!*job)
        out = std::unexpected(job->error());
    if (!out) {
        const bool final = use == SnapshotUse::final;
        const std::string msg = std::string(!final ? "snapshot failed: "
                                            : !job ? "final snapshot task failed: "
                                                   : "final snapshot failed: ") +
                                out.error().full();
        PT_ERROR(kTarget, msg);
        std::lock_guard lk(shared.store_mutex());
        // Clearing the flag happened before the write, so without this the failed changes would
        // wait for the next change to be saved.
        shared.store().set_dirty(true);
    }
    co_return out;
}

asio::awaitable<void> housekeeping(std::filesystem::path data_dir, std::shared_ptr<Shared> shared,
                                   pt_rt::WatchReceiver<bool> closing, pt_rt::Clock& clock) {
    // All three timers start at the current time, so the first purge, statistics line and trim
    // come a full interval after the start.
    HousekeepingState state{clock.now(), clock.now(), clock.now()};
    for (;;) {
        // Index 0 is closing, 1 the idle timer and 2 a change. The idle timer keeps purging,
        // statistics and trimming going when no record changes.
        auto first =
            co_await pt_rt::select(closing.on_changed(), pt_rt::after(kHousekeepingIdle, clock),
                                   shared->changed.on_notified());
        // Returns without saving, here and after the settling wait: RunningServer::shutdown takes
        // the final snapshot once the tasks have ended.
        if (first.index() == 0)
            co_return;
        if (first.index() == 2) {
            // Let a burst of changes settle into one write.
            auto settle = co_await pt_rt::select(closing.on_changed(),
                                                 pt_rt::after(kHousekeepingSettle, clock));
            if (settle.index() == 0)
                co_return;
        }
        auto taken = housekeeping_pass(*shared, state, clock.now(), now_unix());
        if (taken)
            (void)co_await write_taken(*shared, data_dir, std::move(*taken));
        // What a burst of connections left behind is kept by the allocator
        // otherwise, and the server would stay at its peak.
        if (trim_due(state, clock.now()))
            (void)co_await pt_rt::spawn_blocking(return_free_memory);
    }
}

}  // namespace pt_server::server
