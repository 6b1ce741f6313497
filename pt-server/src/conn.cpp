#include "conn.hpp"

#include <algorithm>
#include <variant>

#include <sodium.h>
#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "serve.hpp"
#include "task.hpp"
#include "time.hpp"

namespace pt_server::server {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "pt_server::server";

pt_rt::Clock& clock_of(const ConnSettings& s) {
    return s.clock ? *s.clock : pt_rt::steady_clock();
}

// A request stream over one accepted two-way QUIC stream.
class QuicRequestStream final : public RequestStream {
  public:
    QuicRequestStream(pt_net::SendStream send, pt_net::RecvStream recv)
        : send_(std::move(send)), recv_(std::move(recv)) {}

    asio::awaitable<std::expected<void, std::string>> read_exact(
        std::span<std::uint8_t> out) override {
        auto r = co_await recv_.read_exact(out);
        if (!r)
            co_return std::unexpected(r.error().text());
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> write_all(pt_proto::ByteView bytes) override {
        auto r = co_await send_.write_all(bytes);
        if (!r)
            co_return std::unexpected(r.error().text());
        co_return std::expected<void, std::string>{};
    }
    std::expected<void, std::string> finish() override {
        auto r = send_.finish();
        if (!r)
            return std::unexpected(r.error().text());
        return {};
    }
    asio::awaitable<void> stopped() override { (void)co_await send_.stopped(); }

  private:
    pt_net::SendStream send_;
    pt_net::RecvStream recv_;
};

Source source_of(const pt_net::AttemptInfo& a) {
    Source s;
    if (a.relayed) {
        if (a.relay_peer) {
            s.kind = Source::relayed;
            s.peer = *a.relay_peer;
        }
        return s;
    }
    s.kind = Source::direct;
    s.addr = a.remote;
    return s;
}

pt_net::AttemptInfo info_of(const pt_net::Incoming& in) {
    return {in.remote_addr(), in.relay_url().has_value(), in.relay_peer(),
            in.remote_address_validated()};
}

// After the turn-away check: a Retry while places run short.
pt_net::AttemptVerdict retry_or_queue(const ConnTable& table, const ConnSettings& settings,
                                      bool validated) {
    if (!validated && table.free() <= settings.retry_threshold)
        return pt_net::AttemptVerdict::retry;
    return pt_net::AttemptVerdict::queue;
}

// What, besides its operation, ended a bounded wait of a connection task.
enum class Cut { time, evicted };

template <typename X>
using Bounded = std::variant<pt_base::Result<X>, Cut>;

// Runs `op` until it ends, `at` passes or `slot` is evicted. When it is cut
// short, an operation on `conn` is not cancelled: `conn` is closed with
// code 1 "time limit" and the operation awaited until its stream calls fail
// (cancelled, it would leave the time limits it started running on streams
// that are about to go). Without `conn` (a handshake) the operation is
// cancelled and awaited; if it succeeded all the same, its value is kept
// rather than lost, and the caller looks at slot.evicted() before going on.
template <typename X>
asio::awaitable<Bounded<X>> bounded(asio::awaitable<pt_base::Result<X>> op, pt_rt::Instant at,
                                    ConnTable::Slot& slot, pt_rt::Clock& clock,
                                    const pt_net::Connection* conn = nullptr) {
    auto child = pt_rt::spawn(co_await asio::this_coro::executor, std::move(op));
    auto first =
        co_await pt_rt::select(child.on_join(), pt_rt::until(at, clock), slot.on_evicted());
    if (first.index() == 0) {
        auto done = std::move(std::get<0>(first));
        if (!done)
            co_return Bounded<X>(std::in_place_index<0>, std::unexpected(std::move(done.error())));
        co_return Bounded<X>(std::in_place_index<0>, std::move(*done));
    }
    const Cut cut = first.index() == 1 ? Cut::time : Cut::evicted;
    if (conn) {
        conn->close(kCloseTimeLimit, "time limit");
        (void)co_await child.join();
        co_return cut;
    }
    child.abort();
    // The transport ends a cancelled wait with an error value: only a
    // success counts as having come in time.
    if (auto late = co_await child.join(); late && *late)
        co_return Bounded<X>(std::in_place_index<0>, std::move(*late));
    co_return cut;
}

// What a connection task holds, given back in this order when it ends: the
// connection, the source count, the table place.
struct Held {
    ConnTable::Slot slot;
    SourceGuard guard;
    std::optional<pt_net::Connection> conn;
};

// The silent limit of a connection whose handshake just completed. While
// the table is crowded (at or past the Retry threshold) it is spread over
// the limit's second half: connections that came in one burst, as an
// attacker refilling the table brings them, then neither end nor come back
// for their next handshakes all at once.
pt_rt::Duration silent_limit_of(const ConnTable& table, const ConnSettings& settings) {
    const pt_rt::Duration full = settings.silent_limit;
    if (table.free() > settings.retry_threshold)
        return full;
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(full) / 2;
    if (half.count() <= 0)
        return full;
    return full - std::chrono::milliseconds(
                      randombytes_uniform(static_cast<std::uint32_t>(half.count()) + 1));
}

asio::awaitable<void> connection_task(pt_net::Incoming in, SourceGuard guard, ConnTable::Slot slot,
                                      std::shared_ptr<ConnTable> table,
                                      std::shared_ptr<Shared> shared, ConnSettings settings) {
    Held held{std::move(slot), std::move(guard), std::nullopt};
    pt_rt::Clock& clock = clock_of(settings);
    const pt_rt::Instant limit = clock.now() + settings.handshake_limit;
    auto hs = co_await bounded(in.accept(), limit, held.slot, clock);
    if (const Cut* cut = std::get_if<Cut>(&hs)) {
        // An evicted handshake is given up silently, like a refusal.
        if (*cut == Cut::time)
            PT_DEBUG(kTarget, "handshake timed out");
        co_return;
    }
    auto& made = std::get<0>(hs);
    if (!made) {
        const std::string msg = "handshake failed: " + made.error().full();
        PT_DEBUG(kTarget, msg);
        co_return;
    }
    held.conn = std::move(*made);
    held.slot.handshake_done(clock.now());
    shared->connections.fetch_add(1);
    co_await handle_conn(*held.conn, *shared, settings, held.slot,
                         silent_limit_of(*table, settings));
}

// Screens attempts until the endpoint is closed (or the task is aborted).
// One task for all of them: an attempt already queued in the endpoint is
// taken at once, with no task started and no thread woken for it, so a
// flood of attempts does not make an honest one wait its turn for long.
asio::awaitable<void> screen_attempts(pt_net::Endpoint endpoint, std::shared_ptr<Shared> shared,
                                      std::shared_ptr<ConnTable> table,
                                      std::shared_ptr<SourceTracker> tracker, ConnSettings settings,
                                      asio::any_io_executor ex) {
    for (;;) {
        auto in = co_await endpoint.accept();
        if (!in)
            co_return;  // the endpoint was closed
        pt_net::Incoming& attempt = *in;
        // Every check below runs before any handshake work: screen_attempt's
        // again, then the source's count and a place in the table.
        const pt_net::AttemptInfo info = info_of(attempt);
        const Source source = source_of(info);
        const auto key = tracker->key_of(source);
        // Turned away since it was screened: the table filled meanwhile.
        if (table->turns_away(key)) {
            attempt.refuse();
            continue;
        }
        if (retry_or_queue(*table, settings, info.validated) == pt_net::AttemptVerdict::retry) {
            // A Retry that cannot be sent drops the attempt: a refusal.
            (void)attempt.retry();
            continue;
        }
        auto guard = tracker->try_acquire(source);
        if (!guard) {
            attempt.refuse();
            continue;
        }
        auto slot = table->admit(clock_of(settings).now(), key);
        if (!slot) {
            attempt.refuse();
            continue;  // the guard gives its count back here
        }
        pt_rt::spawn_detached(ex, connection_task(std::move(attempt), std::move(*guard),
                                                  std::move(*slot), table, shared, settings));
    }
}

}  // namespace

pt_net::AttemptVerdict screen_attempt(const pt_net::AttemptInfo& attempt, ConnTable& table,
                                      const SourceTracker& tracker, const ConnSettings& settings) {
    switch (table.turn_away(clock_of(settings).now(), tracker.key_of(source_of(attempt)))) {
        case ConnTable::TurnAway::no:
            break;
        case ConnTable::TurnAway::refuse:
            return pt_net::AttemptVerdict::refuse;
        case ConnTable::TurnAway::ignore:
            return pt_net::AttemptVerdict::ignore;
    }
    return retry_or_queue(table, settings, attempt.validated);
}

std::function<pt_net::AttemptVerdict(const pt_net::AttemptInfo&)> attempt_screen(
    std::shared_ptr<ConnTable> table, std::shared_ptr<SourceTracker> tracker,
    ConnSettings settings) {
    return [table = std::move(table), tracker = std::move(tracker),
            settings](const pt_net::AttemptInfo& a) {
        return screen_attempt(a, *table, *tracker, settings);
    };
}

pt_net::TransportConfig dir_transport_config() {
    pt_net::TransportConfig t;
    t.max_streams_bidi = 2;
    t.max_streams_uni = 0;
    t.stream_window = 32 << 10;
    t.conn_window = 64 << 10;
    t.send_window = 128 << 10;
    t.idle_timeout = std::chrono::milliseconds(15'000);
    return t;
}

asio::awaitable<void> handle_conn(pt_net::Connection conn, Shared& shared,
                                  const ConnSettings& settings, ConnTable::Slot& slot,
                                  std::optional<std::chrono::steady_clock::duration> silent_limit) {
    pt_rt::Clock& clock = clock_of(settings);
    const pt_rt::Instant deadline = clock.now() + settings.lifetime;
    const pt_rt::Instant first_stream_by = std::min(
        deadline, clock.now() + silent_limit.value_or(pt_rt::Duration(settings.silent_limit)));
    std::uint64_t streams = 0;
    for (;;) {
        // An evicted connection is told the same as one whose time ran out.
        if (slot.evicted()) {
            conn.close(kCloseTimeLimit, "time limit");
            co_return;
        }
        auto next = co_await bounded(conn.accept_bi(), streams == 0 ? first_stream_by : deadline,
                                     slot, clock, &conn);
        if (std::holds_alternative<Cut>(next))
            co_return;  // closed with "time limit"
        auto& got = std::get<0>(next);
        if (!got)
            co_return;  // closed or lost by the peer
        if (++streams > settings.max_streams) {
            conn.close(kCloseTooMany, "too many requests");
            co_return;
        }
        QuicRequestStream stream(std::move(got->first), std::move(got->second));
        // The same deadline: a connection's life does not grow per request.
        auto served = co_await bounded(handle_stream(shared, stream, clock, &slot), deadline, slot,
                                       clock, &conn);
        if (std::holds_alternative<Cut>(served))
            co_return;
        if (auto& st = std::get<0>(served); !st) {
            const std::string msg = "request failed: " + st.error().full();
            PT_DEBUG(kTarget, msg);
            conn.close(kCloseBadRequest, "bad request");
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(pt_net::Endpoint endpoint, std::shared_ptr<Shared> shared,
                                  std::shared_ptr<ConnTable> table,
                                  std::shared_ptr<SourceTracker> tracker,
                                  pt_rt::WatchReceiver<bool> closing, ConnSettings settings,
                                  asio::any_io_executor ex) {
    auto screening =
        pt_rt::spawn(ex, screen_attempts(std::move(endpoint), std::move(shared), std::move(table),
                                         std::move(tracker), settings, ex));
    auto first = co_await pt_rt::select(screening.on_join(), closing.on_changed());
    if (first.index() == 1) {
        screening.abort();
        (void)co_await screening.join();
    }
}

}  // namespace pt_server::server
