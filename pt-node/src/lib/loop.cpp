#include "lib/loop.hpp"
#include "conn/close_code.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "channel.hpp"
#include "conn/conns.hpp"
#include "conn/peers.hpp"
#include "dir_client/transport.hpp"
#include "exec/exec.hpp"
#include "log.hpp"
#include "rooms/dm_ops.hpp"
#include "select.hpp"
#include "shares/presence.hpp"
#include "task.hpp"
#include "time.hpp"
#include "transfer/ctl.hpp"
#include "transfer/queue/saver.hpp"
#include "transfer/table.hpp"

namespace pt_node::lib {

namespace {

constexpr std::string_view kTarget = "pt_node::lib";

using api::Command;

// The share-work queue: creations and removals of shares, run one at a time
// by a worker of their own.
struct ShareWork {
    pt_rt::Sender<Command> tx;
    pt_rt::Task<void> worker;
};

boost::asio::awaitable<void> share_worker(std::shared_ptr<Core> core, pt_rt::Receiver<Command> rx) {
    while (auto cmd = co_await rx.recv())
        co_await exec::handle_command(core, std::move(*cmd));
}

// Runs in the loop itself: these change settings that later commands read.
bool runs_inline(const Command& c) {
    return c.is<Command::SetNick>() || c.is<Command::SetDownloadDir>() ||
           c.is<Command::SetLogLevel>() || c.is<Command::SetLimits>() ||
           c.is<Command::SetRelays>() || c.is<Command::SetRelayOnly>();
}

// Says goodbye to every room, then gives the goodbyes 300 ms to leave.
boost::asio::awaitable<void> send_bye(Core& core) {
    // Each room with own shares gets a leaving presence record, sent to its
    // connected room-mates without waiting.
    shares::sets::push_goodbyes(core.shared_from_this());
    co_await pt_rt::sleep(kGoodbyeWait, core.clock);
}

// The shutdown sequence. Holds no lock across a wait.
boost::asio::awaitable<void> run_shutdown(std::shared_ptr<Core> core, ShareWork work,
                                          bool cancelled) {
    // A user who gave up is told to every peer first: the other side of a
    // one-shot transfer hears it at once, not after the steps below.
    if (cancelled)
        core->endpoint.close_connections(conn::code_of(conn::CloseCode::ended),
                                         conn::kCancelledReason);
    // Let the share worker finish what is queued, for at most 3 s.
    work.tx.close();
    if (work.worker.valid()) {
        auto joined = co_await pt_rt::timeout(kShareWorkerJoin, work.worker.on_join(), core->clock);
        // A worker that failed has ended as well; one still running is cut off.
        if (!joined)
            work.worker.abort();
    }
    // Save.
    {
        auto save = [core] { core->save(); };
        (void)co_await pt_rt::spawn_blocking(std::move(save));
    }
    // The private messages still waiting for delivery.
    rooms::dm::fail_pending_dms(*core);

    // Goodbyes.
    co_await send_bye(*core);
    // From now on only the queue (and the final save below) is written;
    // every background task ends.
    core->stopping.store(true);
    core->shutdown.send(true);
    // Pause the running transfers and wait for them to end, at most
    // 30 looks 100 ms apart.
    for (auto id : transfer::running_transfers(*core))
        transfer::pause_or_cancel(*core, id, transfer::kModePause);
    for (int look = 0; look < kTransferLooks; ++look) {
        if (transfer::none_running(*core))
            break;
        co_await pt_rt::sleep(kTransferLookEvery, core->clock);
    }
    // The queue.
    (void)co_await transfer::queue::flush_queue_async(core);
    // Every connection.
    conn::close_all_conns(*core, "shutting down");
    // The endpoints.
    if (auto* dir = dir_client::built_endpoint(*core))
        (void)co_await pt_rt::timeout(kDirEndpointClose, dir->close(), core->clock);
    (void)co_await pt_rt::timeout(kEndpointClose, core->endpoint.close(), core->clock);
    // The final save, then the store lock. Changes that reached memory
    // after step 3 (a join completing, a contact learnt from a hello, an
    // offer accepted during the goodbye wait) were refused by saves since
    // `stopping`, so this write keeps them; nothing is written after it.
    {
        auto finish = [core] {
            // The history's last lines, which its writer may still hold.
            core->transfer_log->flush();
            std::lock_guard guard(core->save_lock);
            core->final_save_locked();
            core->store->release_lock();
        };
        (void)co_await pt_rt::spawn_blocking(std::move(finish));
    }
    // Stopped, the last event.
    core->emit(api::Event::Stopped{});
}

}  // namespace

boost::asio::awaitable<void> command_loop(std::shared_ptr<Core> core, api::CommandRx commands,
                                          std::vector<std::string> moved_aside) {
    core->snapshot();
    for (auto& text : moved_aside)
        core->sys(std::nullopt, api::kNoticeWarning, std::move(text));

    const auto ex = co_await boost::asio::this_coro::executor;
    ShareWork work;
    {
        auto [tx, rx] = pt_rt::channel<Command>();
        work.tx = std::move(tx);
        work.worker = pt_rt::spawn(ex, share_worker(core, std::move(rx)));
    }

    bool cancelled = false;
    for (;;) {
        auto next = co_await commands.recv();
        // Every sender gone means the interface has gone: stop as for Shutdown.
        if (!next)
            break;
        if (const auto* stop = next->as<Command::Shutdown>()) {
            cancelled = stop->cancelled;
            break;
        }
        Command cmd = std::move(*next);
        if (runs_inline(cmd)) {
            co_await exec::handle_command(core, std::move(cmd));
        } else if (cmd.is<Command::CreateShare>() || cmd.is<Command::Unshare>()) {
            if (auto back = work.tx.send(std::move(cmd)); !back)
                PT_WARN(kTarget, "share work queue closed");
        } else if (auto* set = cmd.as<Command::SetServer>()) {
            co_await dir_client::cmd_set_server(core, std::move(set->code), ex);
        } else if (const auto* dm = cmd.as<Command::SendDm>()) {
            // Queued in command order; the lane sends in that order.
            auto start = rooms::dm::enqueue_dm(*core, dm->peer, dm->text, dm->kind);
            if (!start)
                core->sys(std::nullopt, api::kNoticeProblem, std::move(start.error()));
            else if (*start)
                pt_rt::spawn_detached(ex, rooms::dm::lane_task(core, dm->peer));
        } else {
            pt_rt::spawn_detached(ex, exec::handle_command(core, std::move(cmd)));
        }
    }
    // Commands sent from now on are never read; they go with the channel.
    co_await run_shutdown(core, std::move(work), cancelled);
}

}  // namespace pt_node::lib
