// Sending one frame per one-way stream: plain, on a given connection, or
// acknowledged by the peer's transport.
#include <charconv>
#include <cmath>

#include "conn/close_code.hpp"
#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/io.hpp"
#include "log.hpp"
#include "time.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

constexpr std::string_view kTarget = "pt_node::conn";

// The connection and body come by value, so they live in the coroutine's own frame while the steps
// run. Success means the stream was written and finished; nothing here waits for the peer to
// acknowledge it.
Co<pt_base::Status> uni_steps(pt_net::Connection conn, std::uint16_t kind, Bytes body) {
    auto s = co_await conn.open_uni();
    if (!s)
        co_return pt_base::fail(s.error().message());
    if (auto w = co_await io::write_frame(*s, kind, body); !w)
        co_return w;
    if (auto f = s->finish(); !f)
        co_return pt_base::fail(f.error().text());
    co_return pt_base::Status{};
}

// The three steps under one 15 s limit.
Co<pt_base::Status> uni_core(Core& core, const pt_net::Connection& conn, std::uint16_t kind,
                             Bytes body) {
    const auto deadline = core.clock.now() + kUniSendLimit;
    auto r = co_await pt_rt::deadline(deadline, uni_steps(conn, kind, std::move(body)), core.clock);
    // Steps cut short by the limit end with errors of their own.
    if (!r || (!*r && core.clock.now() >= deadline))
        co_return pt_base::fail("uni send timed out");
    co_return std::move(*r);
}

// Takes references, so the caller must keep the stream and the body alive until this ends;
// send_uni_acked holds both in its own frame.
Co<pt_base::Status> write_steps(pt_net::SendStream& s, std::uint16_t kind, const Bytes& body) {
    co_return co_await io::write_frame(s, kind, body);
}

// Drops `conn` from the table when the table still holds this very one.
void forget_conn(Core& core, const PeerKey& peer, const pt_net::Connection& conn) {
    // A newer connection may have been registered for the peer while the send was waiting; the
    // comparison keeps that one in place.
    auto conns = core.conn.conns.lock();
    if (auto it = conns->find(peer); it != conns->end() && it->second.conn == conn)
        conns->erase(it);
}

std::string shortest(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

// False while the connection is open, when this side closed it, and when the peer closed it with
// `ended`, which is an ordinary goodbye and must not lead to a hold-off.
bool is_remote_refusal(const pt_net::Connection& conn) {
    auto r = conn.close_reason();
    return r && r->kind == pt_net::CloseKind::application_by_peer &&
           r->code != code_of(CloseCode::ended);
}

// The code alone is not enough: `ended` is also used for other closes, such as "reconnecting"
// below, so the reason text has to match too.
bool is_peer_cancel(const pt_net::Connection& conn) {
    auto r = conn.close_reason();
    return r && r->kind == pt_net::CloseKind::application_by_peer &&
           r->code == code_of(CloseCode::ended) && r->reason == kCancelledReason;
}

// Whole seconds are tested first and printed as integers, so 15 s gives "15s" and zero gives "0s".
// Other values use the largest unit that fits: 1'500'000'000 gives "1.5s" and 250'000'000 gives
// "250ms".
std::string duration_text(std::chrono::nanoseconds d) {
    const auto ns = d.count();
    if (ns % 1'000'000'000 == 0)
        return std::to_string(ns / 1'000'000'000) + "s";
    if (ns >= 1'000'000'000)
        return shortest(static_cast<double>(ns) / 1e9) + "s";
    if (ns >= 1'000'000)
        return shortest(static_cast<double>(ns) / 1e6) + "ms";
    if (ns >= 1'000)
        return shortest(static_cast<double>(ns) / 1e3) + "µs";
    return std::to_string(ns) + "ns";
}

// uni_core takes Core by reference; the shared_ptr held here keeps it alive until the send is
// over.
Co<pt_base::Status> send_uni_on(std::shared_ptr<Core> core, pt_net::Connection conn,
                                std::uint16_t kind, Bytes body) {
    co_return co_await uni_core(*core, conn, kind, std::move(body));
}

Co<pt_base::Status> send_uni(std::shared_ptr<Core> core, PeerKey peer, std::uint16_t kind,
                             Bytes body) {
    auto r = co_await send_uni_via(std::move(core), peer, kind, std::move(body));
    if (!r)
        co_return std::unexpected(r.error());
    co_return pt_base::Status{};
}

// Returns the connection the frame went out on, which after a retry may not be the one first
// tried.
Co<pt_base::Result<pt_net::Connection>> send_uni_via(std::shared_ptr<Core> core, PeerKey peer,
                                                     std::uint16_t kind, Bytes body) {
    // Two attempts at most. The first sends a copy of the body so that the second still has it to
    // move from.
    for (int attempt = 1;; ++attempt) {
        auto conn = co_await ensure_conn(core, peer);
        if (!conn)
            co_return std::unexpected(conn.error());
        // (Named first: g++ 12 destroys some temporaries in a co_await twice.)
        Bytes copy = attempt == 1 ? body : std::move(body);
        auto r = co_await uni_core(*core, *conn, kind, std::move(copy));
        if (r)
            co_return *conn;
        if (attempt == 2)
            co_return std::unexpected(r.error());
        const bool refusal = is_remote_refusal(*conn);
        {
            // The entry goes only if it is still this connection and that one has closed. After a
            // timeout on a connection that is still open, it stays registered.
            auto conns = core->conn.conns.lock();
            if (auto it = conns->find(peer);
                it != conns->end() && it->second.conn == *conn && it->second.conn.close_reason())
                conns->erase(it);
        }
        // The peer turned this node away on purpose, so dialling again at once would be pointless:
        // the hold-off is recorded and the first error returned.
        if (refusal) {
            record_conn_backoff(*core, peer);
            co_return std::unexpected(r.error());
        }
        PT_DEBUG(kTarget, "retrying uni stream after connection error: " + r.error().message(),
                 {"peer", short_key(peer)});
    }
}

// Opening, writing and waiting for the acknowledgement each get the full `limit`, so a 5 s limit
// can take 15 s, besides the time spent connecting and waiting for a permit. Success means the
// peer's transport acknowledged the whole stream.
Co<pt_base::Status> send_uni_acked(std::shared_ptr<Core> core, PeerKey peer, std::uint16_t kind,
                                   Bytes body, std::chrono::nanoseconds limit) {
    auto c = co_await ensure_conn(core, peer);
    if (!c)
        co_return std::unexpected(c.error());
    const pt_net::Connection conn = *c;
    const auto lim = std::chrono::duration_cast<pt_rt::Duration>(limit);
    // Taken after the connection is there, so a slow dial holds no permit, and before the first
    // deadline is set, so queuing for one does not use up the limit.
    std::optional<pt_rt::Permit> permit;
    if (core->conn.routes.bounded_sends(kind))
        permit = co_await core->conn.send_sem.acquire();
    // Whether the connection is to be given up. An error before the deadline sets it; a timeout
    // does so only if the connection has closed meanwhile, since a slow peer may still be usable.
    bool broken = false;
    pt_base::Status result;
    auto closed = [&] { return conn.close_reason().has_value(); };
    pt_net::SendStream stream;
    bool opened = false;
    // Each wait cut short by its limit ends with an error of its own; past
    // the deadline an error is the limit's.
    auto deadline = core->clock.now() + lim;
    auto expired = [&] { return core->clock.now() >= deadline; };
    if (auto o = co_await pt_rt::deadline(deadline, conn.open_uni(), core->clock);
        !o || (!*o && expired())) {
        broken = closed();
        result = pt_base::fail("open_uni timed out after " + duration_text(limit));
    } else if (!*o) {
        broken = true;
        result = pt_base::fail((*o).error().message());
    } else {
        stream = std::move(**o);
        opened = true;
    }
    if (opened) {
        deadline = core->clock.now() + lim;
        auto w = co_await pt_rt::deadline(deadline, write_steps(stream, kind, body), core->clock);
        if (!w || (!*w && expired())) {
            broken = closed();
            result = pt_base::fail("write timed out after " + duration_text(limit));
        } else if (!*w) {
            broken = true;
            result = std::move(*w);
        } else if (auto f = stream.finish(); !f) {
            broken = true;
            result = pt_base::fail(f.error().text());
        }
    }
    // Waiting for the acknowledgement holds no permit.
    permit.reset();
    // `result` starts as success, so it still is one here only if the write and the finish both
    // went through.
    if (opened && result) {
        deadline = core->clock.now() + lim;
        auto a = co_await pt_rt::deadline(deadline, stream.stopped(), core->clock);
        if (!a || (!*a && expired())) {
            broken = closed();
            result = pt_base::fail("not acknowledged within " + duration_text(limit));
        } else if (!*a) {
            broken = true;
            result =
                pt_base::fail("stream failed before it was acknowledged: " + (*a).error().text());
        } else if (**a) {
            // `broken` stays false: the peer rejected this one stream, and the connection still
            // works for others.
            result =
                pt_base::fail("the peer stopped the stream (code " + std::to_string(***a) + ")");
        }
    }
    // The table entry goes first, so that later sends do not pick up this connection. Closing with
    // `ended` keeps a peer running this code from taking it for a refusal (is_remote_refusal) and
    // holding off its reconnect.
    if (broken) {
        forget_conn(*core, peer, conn);
        if (!closed())
            close_conn(conn, CloseCode::ended, "reconnecting");
    }
    co_return result;
}

}  // namespace pt_node::conn
