#include "conn.hpp"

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

Source source_of(const pt_net::Incoming& in) {
    Source s;
    if (in.relay_url()) {
        if (auto peer = in.relay_peer()) {
            s.kind = Source::relayed;
            s.peer = *peer;
        }
        return s;
    }
    s.kind = Source::direct;
    s.addr = in.remote_addr();
    return s;
}

// What a connection task holds, given back in this order when it ends: the
// connection, the source count, the permit.
struct Held {
    pt_rt::Permit permit;
    SourceGuard guard;
    std::optional<pt_net::Connection> conn;
};

asio::awaitable<void> connection_task(pt_net::Incoming in, SourceGuard guard, pt_rt::Permit permit,
                                      std::shared_ptr<Shared> shared, ConnSettings settings) {
    Held held{std::move(permit), std::move(guard), std::nullopt};
    pt_rt::Clock& clock = clock_of(settings);
    const pt_rt::Instant limit = clock.now() + settings.handshake_limit;
    auto hs = co_await pt_rt::deadline(limit, in.accept(), clock);
    // The transport ends a cancelled wait with an error value, which the
    // time limit passes on as the outcome: the clock tells which it was.
    if (!hs || (!*hs && clock.now() >= limit)) {
        PT_DEBUG(kTarget, "handshake timed out");
        co_return;
    }
    if (!*hs) {
        const std::string msg = "handshake failed: " + hs->error().full();
        PT_DEBUG(kTarget, msg);
        co_return;
    }
    held.conn = std::move(**hs);
    shared->connections.fetch_add(1);
    co_await handle_conn(*held.conn, *shared, settings);
}

// The next attempt, with the endpoint held by the task itself.
asio::awaitable<pt_base::Result<pt_net::Incoming>> next_attempt(pt_net::Endpoint ep) {
    co_return co_await ep.accept();
}

}  // namespace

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
                                  const ConnSettings& settings) {
    pt_rt::Clock& clock = clock_of(settings);
    const pt_rt::Instant deadline = clock.now() + settings.lifetime;
    std::uint64_t streams = 0;
    for (;;) {
        auto next = co_await pt_rt::deadline(deadline, conn.accept_bi(), clock);
        // A cancelled wait of the transport ends in an error value: past the
        // deadline, that is the time limit too.
        if (!next || (!*next && clock.now() >= deadline)) {
            conn.close(kCloseTimeLimit, "time limit");
            co_return;
        }
        if (!*next)
            co_return;  // closed or lost by the peer
        if (++streams > settings.max_streams) {
            conn.close(kCloseTooMany, "too many requests");
            co_return;
        }
        QuicRequestStream stream(std::move((*next)->first), std::move((*next)->second));
        // The same deadline: a connection's life does not grow per request.
        auto served =
            co_await pt_rt::deadline(deadline, handle_stream(shared, stream, clock), clock);
        if (!served || (!*served && clock.now() >= deadline)) {
            conn.close(kCloseTimeLimit, "time limit");
            co_return;
        }
        if (!*served) {
            const std::string msg = "request failed: " + served->error().full();
            PT_DEBUG(kTarget, msg);
            conn.close(kCloseBadRequest, "bad request");
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(pt_net::Endpoint endpoint, std::shared_ptr<Shared> shared,
                                  pt_rt::Semaphore permits, std::shared_ptr<SourceTracker> tracker,
                                  pt_rt::WatchReceiver<bool> closing, ConnSettings settings,
                                  asio::any_io_executor ex) {
    for (;;) {
        auto attempt = pt_rt::spawn(ex, next_attempt(endpoint));
        auto first = co_await pt_rt::select(attempt.on_join(), closing.on_changed());
        if (first.index() == 1) {
            attempt.abort();
            (void)co_await attempt.join();
            co_return;
        }
        auto in = std::move(std::get<0>(first));
        if (!in || !*in)
            co_return;  // the endpoint was closed
        pt_net::Incoming& attempt_in = **in;
        // Every check below runs before any handshake work.
        const std::size_t free = permits.available();
        if (free == 0) {
            attempt_in.refuse();
            continue;
        }
        if (free <= settings.retry_threshold && !attempt_in.remote_address_validated()) {
            // A Retry that cannot be sent drops the attempt: a refusal.
            (void)attempt_in.retry();
            continue;
        }
        auto guard = tracker->try_acquire(source_of(attempt_in));
        if (!guard) {
            attempt_in.refuse();
            continue;
        }
        auto permit = permits.try_acquire();
        if (!permit) {
            attempt_in.refuse();
            continue;  // the guard gives its count back here
        }
        pt_rt::spawn_detached(ex, connection_task(std::move(attempt_in), std::move(*guard),
                                                  std::move(*permit), shared, settings));
    }
}

}  // namespace pt_server::server
