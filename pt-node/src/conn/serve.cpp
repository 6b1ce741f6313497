#include "conn/serve.hpp"
#include "conn/close_code.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "conn/dispatch.hpp"
#include "conn/heard.hpp"
#include "conn/hello.hpp"
#include "conn/io.hpp"
#include "conn/leash.hpp"
#include "conn/net_settings.hpp"
#include "conn/newcomer.hpp"
#include "conn/refuse.hpp"
#include "log.hpp"
#include "select.hpp"
#include "task.hpp"
#include "time.hpp"
#include "watch.hpp"
#include "wire.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

constexpr std::string_view kTarget = "pt_node::conn";
using FK = pt_proto::FrameKind;
constexpr std::uint16_t k(FK kind) {
    return static_cast<std::uint16_t>(kind);
}

// What one served connection shares with its stream tasks. The stranger's
// connection permit, while the slot holds it, goes back when the last of
// them lets go.
struct ConnCtx {
    std::shared_ptr<Core> core;
    pt_net::Connection conn;
    PeerKey peer;
    std::mutex slot_mu;
    std::optional<pt_rt::Permit> slot;
    pt_rt::Semaphore uni{kUniStreamsPerConn};
    pt_rt::Semaphore bi{kBiStreamsPerConn};
    std::atomic<bool> stranger_hello{false};
    // Streams of this connection held for a newcomer now (kHeldPerConn).
    std::atomic<std::size_t> held{0};
    // Held Hellos not yet handled: the other held frames go after them, so
    // that the first line of a newcomer is shown under its name.
    std::atomic<int> held_hellos{0};
};

// One stranger cannot take every hold of the node.
constexpr std::size_t kHeldPerConn = 8;

// A place among the streams held for newcomers, when one is free.
struct Hold {
    std::optional<pt_rt::Permit> permit;
    ConnCtx* ctx = nullptr;
    bool hello = false;  // a held Hello, counted in ConnCtx::held_hellos
    Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
        release();
        if (hello)
            ctx->held_hellos.fetch_sub(1);
    }
    explicit operator bool() const { return permit.has_value(); }
    void take(ConnCtx& c) {
        if (permit)
            return;
        if (c.held.fetch_add(1) >= kHeldPerConn) {
            c.held.fetch_sub(1);
            return;
        }
        permit = c.core->conn.held_streams.try_acquire();
        if (!permit) {
            c.held.fetch_sub(1);
            return;
        }
        ctx = &c;
    }
    void release() {
        if (!permit)
            return;
        permit.reset();
        ctx->held.fetch_sub(1);
    }
    // Counts this stream's frame, a Hello, among the held ones.
    void count_hello() {
        hello = true;
        ctx->held_hellos.fetch_add(1);
    }
    // The held Hello was handled: frames waiting behind it go on.
    void hello_done() {
        if (!hello)
            return;
        hello = false;
        ctx->held_hellos.fetch_sub(1);
        peers_changed(*ctx->core);
    }
};

bool joining(Core& core, const PeerKey& peer) {
    return core.conn.joins_pending.lock()->contains(peer);
}

// One frame under the cap, within 15 s on the Core clock.
Co<pt_base::Result<io::Frame>> read_capped(Core& core, pt_net::RecvStream& s, io::CapFn cap) {
    const auto deadline = core.clock.now() + kStreamReadLimit;
    auto steps = [](pt_net::RecvStream& s, io::CapFn cap) -> Co<pt_base::Result<io::Frame>> {
        co_return co_await io::read_frame_capped(s, cap);
    };
    auto out = co_await pt_rt::deadline(deadline, steps(s, std::move(cap)), core.clock);
    if (!out || (!*out && core.clock.now() >= deadline))
        co_return pt_base::fail("timed out waiting for peer");
    co_return std::move(*out);
}

// What a room-mate's connection starts with: the floors above hear of it
// (PeerConnected), then this node's Hello goes out and they hear of that
// (PeerGreeted).
Co<void> greet_member(std::shared_ptr<Core> core, pt_net::Connection conn, PeerKey peer) {
    const auto ex = root_executor(co_await boost::asio::this_coro::executor);
    core->conn.dial_failed.lock()->erase(peer);
    core::announce(*core, core::PeerConnected{ex, conn, peer});
    if (auto h = co_await send_hello(core, conn); !h)
        PT_DEBUG(kTarget, "hello failed: " + h.error().message(), {"peer", short_key(peer)});
    core::announce(*core, core::PeerGreeted{conn, peer});
}

// A stranger that became a member while connected stops counting against
// the stranger permits, becomes the peer's registered connection and is
// greeted as a room-mate's connection is.
void promote(ConnCtx& ctx) {
    {
        std::lock_guard lk(ctx.slot_mu);
        if (!ctx.slot)
            return;
    }
    if (!is_known_peer(*ctx.core, ctx.peer))
        return;
    {
        std::lock_guard lk(ctx.slot_mu);
        ctx.slot.reset();
    }
    const auto now = ctx.core->clock.now();
    {
        auto conns = ctx.core->conn.conns.lock();
        auto it = conns->find(ctx.peer);
        if (it == conns->end() || it->second.conn.close_reason())
            (*conns)[ctx.peer] = ConnEntry{ctx.conn, false, now};
    }
    PT_DEBUG(kTarget, "a stranger's connection is a room-mate's now",
             {"peer", short_key(ctx.peer)});
    if (ctx.core->executor)
        pt_rt::spawn_detached(root_executor(ctx.core->executor),
                              greet_member(ctx.core, ctx.conn, ctx.peer));
}

Co<void> handle_uni(std::shared_ptr<ConnCtx> ctx, pt_net::RecvStream stream, pt_rt::Permit permit) {
    Core& core = *ctx->core;
    const bool joins = joining(core, ctx->peer);
    const bool member = joins || is_known_peer(core, ctx->peer);
    // A stranger may be a newcomer whose certificate has not reached this
    // node yet: its small frames are read and held rather than refused.
    Hold hold;
    if (!member && may_be_newcomer(core, std::nullopt))
        hold.take(*ctx);
    io::CapFn cap = [&routes = core.conn.routes, member,
                     held = static_cast<bool>(hold)](std::uint16_t kind) {
        if (member || !held)
            return routes.uni_cap(kind, member);
        return std::min(routes.uni_cap(kind, true), kHeldFrameCap);
    };
    auto frame = co_await read_capped(core, stream, std::move(cap));
    if (!frame) {
        if (member)
            PT_DEBUG(kTarget, "uni read: " + frame.error().message(),
                     {"peer", short_key(ctx->peer)});
        else
            conn::refuse(core, ctx->conn, "stream");
    } else {
        if (!joins) {
            // A chat line waits for its room's member list; anything else
            // for the peer to be a room-mate at all.
            const auto room = room_of_frame(frame->kind, frame->body);
            if (!member_for(core, ctx->peer, room) && may_be_newcomer(core, room)) {
                hold.take(*ctx);
                if (hold) {
                    PT_DEBUG(kTarget, "holding a stream until the room state names its sender",
                             {"peer", short_key(ctx->peer)}, {"kind", frame->kind});
                    const bool hello = frame->kind == k(FK::Hello);
                    if (hello)
                        hold.count_hello();
                    const auto deadline = core.clock.now() + kNewcomerHold;
                    const bool named =
                        co_await until_member(ctx->core, ctx->peer, room, ctx->conn, deadline);
                    if (named && !hello)
                        (void)co_await until_ready(ctx->core, ctx->conn, deadline,
                                                   [&] { return ctx->held_hellos.load() == 0; });
                }
            }
        }
        hold.release();
        // A line shows its sender's name, which this node learns from the
        // sender's Hello; on a connection the sender has just dialled, the
        // line may come first.
        if (!joins && frame->kind == k(FK::Chat))
            co_await until_named(ctx->core, ctx->peer, ctx->conn);
        auto a =
            admit_uni(core, ctx->conn, ctx->peer, frame->kind, frame->body, ctx->stranger_hello);
        // A Hello is sent only to room-mates: this node may count on the
        // peer taking what it sends on this connection.
        if (frame->kind == k(FK::Hello) && (a == Admission::dispatched || a == Admission::parked))
            record_greeting(core, ctx->peer, ctx->conn);
        if (a == Admission::dispatched)
            (void)heard_from(core, ctx->peer);
        hold.hello_done();
        if (a != Admission::refused) {
            // Normally the stream's end, read so that the sender sees the
            // stream delivered rather than stopped (a stranger's first
            // Hello too); whatever it is, it is not waited for long.
            std::uint8_t b[1];
            (void)co_await pt_rt::timeout(std::chrono::milliseconds(500), stream.read(b),
                                          core.clock);
        }
    }
    promote(*ctx);
    (void)permit;
}

// Runs the route of a two-way request; its failure is a debug line only.
Co<void> serve_bi(ConnCtx& ctx, const BiRoute& route, pt_net::SendStream& send,
                  pt_net::RecvStream& recv, Bytes body) {
    auto r = co_await route.serve(ctx.core, ctx.conn, ctx.peer, send, recv, std::move(body));
    if (!r)
        PT_DEBUG(kTarget, std::string(route.what) + ": " + r.error().message(),
                 {"peer", short_key(ctx.peer)});
}

Co<void> handle_bi(std::shared_ptr<ConnCtx> ctx, pt_net::SendStream send, pt_net::RecvStream recv,
                   pt_rt::Permit permit) {
    Core& core = *ctx->core;
    {
        const bool known = is_known_peer(core, ctx->peer);
        // As for one-way streams: a stranger's small request may be a
        // newcomer's, held until the room state names it.
        Hold hold;
        if (!known && may_be_newcomer(core, std::nullopt))
            hold.take(*ctx);
        io::CapFn cap = [&core, known, held = static_cast<bool>(hold)](std::uint16_t kind) {
            const BiRoute* route = core.conn.routes.bi_of(kind);
            if (known || !held || (route && !route->members_only))
                return core.conn.routes.bi_cap(kind, known);
            return std::min(core.conn.routes.bi_cap(kind, true), kHeldFrameCap);
        };
        auto frame = co_await read_capped(core, recv, std::move(cap));
        if (!frame) {
            if (known)
                PT_DEBUG(kTarget, "bi read: " + frame.error().message(),
                         {"peer", short_key(ctx->peer)});
            else
                conn::refuse(core, ctx->conn, "stream");
        } else {
            // A kind served to strangers runs before any membership check;
            // every other kind is refused to strangers.
            const BiRoute* route = core.conn.routes.bi_of(frame->kind);
            if (!(route && !route->members_only) && !known && hold) {
                PT_DEBUG(kTarget, "holding a request until the room state names its sender",
                         {"peer", short_key(ctx->peer)}, {"kind", frame->kind});
                (void)co_await until_member(ctx->core, ctx->peer, std::nullopt, ctx->conn,
                                            core.clock.now() + kNewcomerHold);
            }
            hold.release();
            if (route && !route->members_only) {
                co_await serve_bi(*ctx, *route, send, recv, std::move(frame->body));
            } else if (!is_known_peer(core, ctx->peer)) {
                conn::refuse(core, ctx->conn, "stream");
            } else if (route) {
                (void)heard_from(core, ctx->peer);
                co_await serve_bi(*ctx, *route, send, recv, std::move(frame->body));
            }
        }
    }  // the request's body goes first, then the halves
    recv = {};
    send = {};
    promote(*ctx);
    (void)permit;
}

// Follows the connection's paths and tells the rooms when the peer's path
// kind changed.
Co<void> watch_paths(std::shared_ptr<Core> core, pt_net::Connection conn, PeerKey peer) {
    auto last = path_kind(*core, peer);
    auto known = conn.paths();
    for (;;) {
        auto r = co_await conn.path_change(known);
        if (!r)
            co_return;
        known = std::move(*r);
        const auto now = path_kind(*core, peer);
        if (now == last)
            continue;
        last = now;
        core::announce(*core, core::PeerChanged{peer});
    }
}

Co<pt_base::Result<pt_net::RecvStream>> accept_uni(pt_net::Connection conn) {
    co_return co_await conn.accept_uni();
}
Co<pt_base::Result<std::pair<pt_net::SendStream, pt_net::RecvStream>>> accept_bi(
    pt_net::Connection conn) {
    co_return co_await conn.accept_bi();
}
Co<void> until_closed(pt_net::Connection conn) {
    (void)co_await conn.closed();
}

// A permit of `sem` at once when one is free; otherwise the first of a
// permit and the connection's close (none then).
Co<std::optional<pt_rt::Permit>> permit_or_close(pt_rt::Semaphore& sem, pt_rt::Task<void>& closed) {
    if (auto p = sem.try_acquire())
        co_return std::move(*p);
    auto r = co_await pt_rt::select(sem.on_acquire(), closed.on_join());
    if (r.index() == 0)
        co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// Holds a connection's place among its peer's served connections; once it
// goes, connections of the peer that waited for this one go on.
class ServedMark {
  public:
    ServedMark(Core& core, const PeerKey& peer, const pt_net::Connection& conn)
        : core_(core), peer_(peer), conn_(conn) {
        auto [tx, rx] = pt_rt::watch(false);
        done_ = std::move(tx);
        (*core_.conn.served.lock())[peer_].push_back(Served{conn_, std::move(rx)});
    }
    ServedMark(const ServedMark&) = delete;
    ServedMark& operator=(const ServedMark&) = delete;
    ~ServedMark() {
        auto served = core_.conn.served.lock();
        auto it = served->find(peer_);
        if (it == served->end())
            return;
        std::erase_if(it->second, [&](const Served& s) { return s.conn == conn_; });
        if (it->second.empty())
            served->erase(it);
    }

  private:
    Core& core_;
    PeerKey peer_;
    pt_net::Connection conn_;
    pt_rt::WatchSender<bool> done_;  // never sends: its end is the signal
};

// Waits until the peer's connections that were over before `conn` was
// served have handled every frame they took: the peer sent those first, and
// an older one (a Hello with the nick it had) must not undo a newer one.
Co<void> after_ended_ones(Core& core, const PeerKey& peer, const pt_net::Connection& conn) {
    std::vector<pt_rt::WatchReceiver<bool>> ended;
    {
        auto served = core.conn.served.lock();
        if (auto it = served->find(peer); it != served->end())
            for (const auto& s : it->second)
                if (s.conn != conn && s.conn.close_reason())
                    ended.push_back(s.done);
    }
    for (auto& done : ended)
        for (;;) {
            auto r = co_await done.changed();
            if (!r)
                break;
        }
}

// Serves a one-way stream taken from the connection once a permit is free.
// After the connection's end the streams being read end at once, so what
// arrived whole before it is still served.
Co<void> serve_uni(const std::shared_ptr<ConnCtx>& ctx, pt_net::RecvStream s,
                   const boost::asio::any_io_executor& ex) {
    auto permit = co_await ctx->uni.acquire();
    pt_rt::spawn_detached(ex, handle_uni(ctx, std::move(s), std::move(permit)));
}

// Removal records this node holds about a peer that shares no room with it,
// so that a member removed while away learns it on connecting.
std::optional<Bytes> removal_proofs(Core& core, const PeerKey& peer) {
    std::vector<pt_proto::sign::Signed> all;
    core.membership().each_room([&](const RoomId&, const core::Membership::Room& room) {
        if (!room.is_member(core.public_key) || room.is_member(peer))
            return;
        for (const auto* rec : room.removal_for(peer))
            all.push_back(*rec);
    });
    if (all.empty())
        return std::nullopt;
    auto body = pt_proto::msg::to_body(all);
    if (!body)
        return std::nullopt;
    return std::move(*body);
}

Co<void> send_quietly(std::shared_ptr<Core> core, pt_net::Connection conn, std::uint16_t kind,
                      Bytes body) {
    (void)co_await send_uni_on(std::move(core), std::move(conn), kind, std::move(body));
}

Co<void> conn_task(std::shared_ptr<Core> core, pt_net::Incoming incoming, pt_rt::Permit permit) {
    const auto deadline = core->clock.now() + kHandshakeLimit;
    auto r = co_await pt_rt::deadline(deadline, incoming.accept(), core->clock);
    if (!r || (!*r && core->clock.now() >= deadline)) {
        PT_DEBUG(kTarget, "incoming handshake timed out");
        co_return;
    }
    if (!*r) {
        PT_DEBUG(kTarget, "incoming failed: " + (*r).error().message());
        co_return;
    }
    pt_net::Connection conn = std::move(**r);
    const auto peer = from_net_key(conn.remote_key());
    co_await serve_conn(std::move(core), std::move(conn), peer, false);
    (void)permit;
}

}  // namespace

boost::asio::awaitable<void> run_acceptor(std::shared_ptr<Core> core) {
    const auto ex = root_executor(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto incoming = co_await core->endpoint.accept();
        if (!incoming)
            co_return;
        auto permit = core->conn.inbound_sem.try_acquire();
        if (!permit) {
            PT_DEBUG(kTarget, "inbound connection limit reached; refusing handshake");
            incoming->refuse();
            continue;
        }
        pt_rt::spawn_detached(ex, conn_task(core, std::move(*incoming), std::move(*permit)));
    }
}

void spawn_serve(const boost::asio::any_io_executor& ex, std::shared_ptr<Core> core,
                 pt_net::Connection conn, PeerKey peer, bool dialled) {
    pt_rt::spawn_detached(root_executor(ex),
                          serve_conn(std::move(core), std::move(conn), peer, dialled));
}

boost::asio::awaitable<void> serve_conn(std::shared_ptr<Core> core, pt_net::Connection conn,
                                        PeerKey peer, bool dialled) {
    const auto ex = root_executor(co_await boost::asio::this_coro::executor);
    const ServedMark mark(*core, peer, conn);
    auto ctx = std::make_shared<ConnCtx>();
    ctx->core = core;
    ctx->conn = conn;
    ctx->peer = peer;
    const bool member = is_known_peer(*core, peer);
    const bool joins = joining(*core, peer);
    if (member || joins) {
        // A connection this node dialled was registered by its dial.
        if (!dialled) {
            auto reg = register_conn(*core, peer, conn, false);
            if (reg.loser)
                close_duplicate_later(ex, core, *reg.loser);
        }
    } else {
        auto p = core->conn.conn_sem.try_acquire();
        if (!p) {
            close_conn(conn, CloseCode::refused, "busy");
            co_return;
        }
        ctx->slot = std::move(*p);
    }
    auto paths = pt_rt::spawn(ex, watch_paths(core, conn, peer));
    // Streams are taken from the transport from the start, before the
    // greeting: a frame the peer sent just before closing the connection
    // (a removal record, say) is still served once taken.
    auto closed = pt_rt::spawn(ex, until_closed(conn));
    auto uni = pt_rt::spawn(ex, accept_uni(conn));
    auto bi = pt_rt::spawn(ex, accept_bi(conn));
    PT_INFO(kTarget, "connection established", {"peer", short_key(peer)}, {"member", member});
    if (member) {
        co_await greet_member(core, conn, peer);
    } else if (!joins) {
        if (auto proofs = removal_proofs(*core, peer))
            pt_rt::spawn_detached(ex,
                                  send_quietly(core, conn, k(FK::RoomSync), std::move(*proofs)));
    }
    leash(ex, core, conn);
    co_await after_ended_ones(*core, peer, conn);

    bool uni_over = false;
    for (;;) {
        auto next = co_await pt_rt::select(uni.on_join(), bi.on_join());
        if (next.index() == 0) {
            auto s = std::move(std::get<0>(next));
            if (!s || !*s) {
                uni_over = true;
                break;
            }
            co_await serve_uni(ctx, std::move(**s), ex);
            uni = pt_rt::spawn(ex, accept_uni(conn));
        } else {
            auto s = std::move(std::get<1>(next));
            if (!s || !*s)
                break;
            auto permit = co_await permit_or_close(ctx->bi, closed);
            if (!permit)
                break;
            pt_rt::spawn_detached(ex, handle_bi(ctx, std::move((**s).first),
                                                std::move((**s).second), std::move(*permit)));
            bi = pt_rt::spawn(ex, accept_bi(conn));
        }
    }
    // Over: the one-way streams that arrived whole before the end, which the
    // peer saw acknowledged, are still taken and served.
    while (!uni_over) {
        auto s = co_await uni.join();
        if (!s || !*s)
            break;
        co_await serve_uni(ctx, std::move(**s), ex);
        uni = pt_rt::spawn(ex, accept_uni(conn));
    }
    uni.abort();
    bi.abort();
    closed.abort();
    paths.abort();

    {
        auto conns = core->conn.conns.lock();
        if (auto it = conns->find(peer); it != conns->end() && it->second.conn.close_reason())
            conns->erase(it);
    }
    if (!core->stopping.load() && is_known_peer(*core, peer) && is_remote_refusal(conn))
        record_conn_backoff(*core, peer);
    PT_INFO(kTarget, "connection closed", {"peer", short_key(peer)});
    // A peer that closed the connection itself (its shutdown, say) is not
    // around because it was heard from a moment ago.
    if (auto r = conn.close_reason();
        r && r->kind == pt_net::CloseKind::application_by_peer && !live_conn(*core, peer))
        forget_heard(*core, peer);
    peers_changed(*core);  // streams held for the peer and waits for its greeting end
    if (is_peer_cancel(conn))
        core->emit(api::Event::PeerCancelled{peer});
    core::announce(*core, core::PeerChanged{peer});
    // Every frame taken is handled before the peer's next connection is
    // served (`mark`).
    std::vector<pt_rt::Permit> all;
    while (all.size() < kUniStreamsPerConn)
        all.push_back(co_await ctx->uni.acquire());
    forget_greetings(*core, peer, conn);
}

}  // namespace pt_node::conn
