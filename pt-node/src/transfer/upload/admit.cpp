#include "transfer/upload/admit.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/core.hpp"
#include "transfer/table.hpp"
#include "transfer/transfer_state.hpp"
#include "transfer/upload/branches.hpp"

namespace pt_node::transfer::upload {

using transfer::FetchReply;

namespace {
using Out = pt_base::Result<std::optional<Permit>>;
}

boost::asio::awaitable<Out> admit(core::Core& core, const PeerKey& peer, std::uint64_t size,
                                  const transfer::SendHalf& send) {
    pt_rt::Clock& clock = core.clock;
    Admission a = core.transfer.xfer.upload->request(peer, size, clock.now());
    if (auto* r = std::get_if<Refused>(&a)) {
        auto w = co_await transfer::reply(*send, FetchReply::RetryAfter{r->ms});
        if (!w)
            co_return std::unexpected(std::move(w.error()));
        co_return std::optional<Permit>{};
    }
    if (auto* g = std::get_if<Granted>(&a))
        co_return std::optional<Permit>(std::move(g->permit));

    Ticket ticket = std::move(std::get<Waiting>(a).ticket);
    // The requester leaving shows as its stop of the stream (or the end of
    // the connection); the watcher is stopped with this wait.
    transfer::AbortOnDrop gone(watch_stopped(co_await boost::asio::this_coro::executor, send));
    pt_rt::Instant deadline = clock.now();
    std::optional<pt_rt::Instant> last_sent;
    for (;;) {
        if (clock.now() >= deadline) {
            const auto [pos, len] = ticket.position_rx().borrow();
            auto w = co_await transfer::reply(*send, FetchReply::Queued{pos, len});
            if (!w)
                co_return std::unexpected(std::move(w.error()));
            last_sent = clock.now();
            deadline = *last_sent + kQueuedEvery;
        }
        auto r = co_await pt_rt::select(ticket.permit_rx().on_recv(),
                                        ChangedOpen<Place>(ticket.position_rx()),
                                        pt_rt::until(deadline, clock), gone.task().on_join());
        switch (r.index()) {
            case 0: {
                auto got = std::move(std::get<0>(r));
                if (!got)
                    co_return std::optional<Permit>{};  // left the line without a grant
                co_return std::optional<Permit>(std::move(*got));
            }
            case 1:
                // A new place is told soon, but never sooner than 2 s after
                // the previous Queued.
                deadline = std::min(deadline, last_sent ? *last_sent + kQueuedGap : clock.now());
                break;
            case 2:
                break;
            default:
                co_return std::optional<Permit>{};  // the ticket leaves the line
        }
    }
}

}  // namespace pt_node::transfer::upload
