// The executor's cases for shares, downloads, the download queue, searches,
// the transfer history and the diagnostics report. Scans, hashing, reads of
// the history, the export and the report run on the blocking pool; the
// operations called here do that themselves, except the history and report
// cases, which hand their work over below.
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "core/core.hpp"
#include "exec/cases.hpp"
#include "exec/diagnostics.hpp"
#include "log.hpp"
#include "shares/create.hpp"
#include "shares/fetch.hpp"
#include "shares/records.hpp"
#include "shares/roomsearch.hpp"
#include "transfer/history.hpp"
#include "transfer/queue/engine.hpp"
#include "transfer/queue/plan.hpp"

namespace pt_node::exec {

// Lambdas handed to spawn_blocking are named locals: g++ 12 may destroy a
// temporary's captures twice when it lives in a co_await expression.

namespace {

pt_base::Status ok() {
    return {};
}

boost::asio::awaitable<transfer::queue::Ex> executor() {
    co_return co_await boost::asio::this_coro::executor;
}

}  // namespace

Outcome run(CorePtr core, cmd::PreviewShare c) {
    co_return co_await shares::share_preview(std::move(core), std::move(c));
}

Outcome run(CorePtr core, cmd::CreateShare c) {
    co_return co_await shares::share_create(std::move(core), std::move(c));
}

Outcome run(CorePtr core, cmd::Unshare c) {
    // An id that is not an own share is ignored without a word.
    co_await shares::unshare(std::move(core), c.share);
    co_return ok();
}

Outcome run(CorePtr core, cmd::BrowseShare c) {
    auto queued = [core, id = c.share] { return transfer::queue::queued_indices(*core, id); };
    co_return co_await shares::browse_share(std::move(core), c.share, std::move(queued));
}

// The downloads module's two handlers: the plan with its free-space check,
// and the confirmation that plans again and queues what is not queued yet
// when it is still the plan the user saw.
Outcome run(CorePtr core, cmd::PlanDownload c) {
    co_return co_await transfer::queue::plan_enqueue(std::move(core), c.share,
                                                     std::move(c.entries));
}

Outcome run(CorePtr core, cmd::ConfirmDownload c) {
    co_return co_await transfer::queue::enqueue(std::move(core), c.share, std::move(c.entries),
                                                c.plan);
}

Outcome run(CorePtr core, cmd::QueueMove c) {
    transfer::queue::queue_move(core, co_await executor(), c.id, c.to_front);
    co_return ok();
}

Outcome run(CorePtr core, cmd::QueuePause c) {
    transfer::queue::queue_pause(core, co_await executor(), c.id);
    co_return ok();
}

Outcome run(CorePtr core, cmd::QueueResume c) {
    transfer::queue::queue_resume(core, co_await executor(), c.id);
    co_return ok();
}

Outcome run(CorePtr core, cmd::QueueCancel c) {
    transfer::queue::queue_cancel(core, co_await executor(), c.id);
    co_return ok();
}

Outcome run(CorePtr core, cmd::QueueRetry c) {
    transfer::queue::queue_retry(core, co_await executor(), c.id);
    co_return ok();
}

Outcome run(CorePtr core, cmd::QueueClearFinished) {
    transfer::queue::queue_clear_finished(core, co_await executor());
    co_return ok();
}

// Results overtaken by a newer search of the room, or by a cancel, are
// dropped inside search_command; so is a failure of its blocking task.
Outcome run(CorePtr core, cmd::Search c) {
    auto queued = [core] { return transfer::queue::queued_all(*core); };
    co_await shares::roomsearch::search_command(std::move(core), c.id, c.room, std::move(c.query),
                                                c.limit, std::move(queued));
    co_return ok();
}

Outcome run(CorePtr core, cmd::CancelSearch c) {
    shares::roomsearch::search_cancel(*core, c.id);
    co_return ok();
}

Outcome run(CorePtr core, cmd::LoadTransferLog c) {
    // A failure of the blocking task is dropped: the history view simply
    // stays as it was.
    auto load = [core, limit = c.limit] { transfer::emit_transfer_log(*core, limit); };
    (void)co_await pt_rt::spawn_blocking(std::move(load));
    co_return ok();
}

Outcome run(CorePtr core, cmd::ClearTransferLog) {
    // Written before anything changes, so the audit log shows the clearing
    // even when it fails half-way.
    PT_INFO("audit", "transfers log cleared by the user");
    auto clear = [core] {
        core->transfer_log->clear();
        transfer::emit_transfer_log(*core, 50);
    };
    (void)co_await pt_rt::spawn_blocking(std::move(clear));
    co_return ok();
}

Outcome run(CorePtr core, cmd::ExportTransferLog c) {
    auto job = [core, path = c.path] { return core->transfer_log->export_csv(path); };
    auto written = co_await pt_rt::spawn_blocking(std::move(job));
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    if (!*written)
        co_return pt_base::fail("could not export the transfers log: " +
                                written->error().message());
    core->sys(std::nullopt, api::kNoticeInfo,
              "Exported " + std::to_string(**written) + " transfers to " + c.path.string());
    co_return ok();
}

Outcome run(CorePtr core, cmd::WriteDiagnostics c) {
    auto job = [core, path = c.path] { return diagnostics(*core, path); };
    auto written = co_await pt_rt::spawn_blocking(std::move(job));
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    if (!*written)
        co_return std::unexpected(std::move(written->error()));
    core->sys(std::nullopt, api::kNoticeInfo, "Diagnostics report written to " + c.path.string());
    co_return ok();
}

}  // namespace pt_node::exec
