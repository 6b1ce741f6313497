/*
 * Carries each directory request from a saved server code to a decoded reply, and keeps that saved
 * code and its status event up to date. A call goes through dir_call, which retries dir_once;
 * dir_once picks an endpoint, then connects, sends and reads as three separate stages, each run by
 * bounded against its own deadline and the node's shutdown. A refusal by the server travels as a
 * successful result holding DirReply::Err, so callers must look at the variant as well as at the
 * error. Changing the server goes through set_server_now, which alters the state, saves it and
 * only then emits the status; check_server follows as a separate task and reports through notices.
 */
#include "dir_client/transport.hpp"
#include "conn/close_code.hpp"

#include <sodium.h>

#include <cstdlib>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/io.hpp"
#include "conn/net_settings.hpp"
#include "dir_client/dir_state.hpp"
#include "ids.hpp"
#include "log.hpp"
#include "relay_url.hpp"
#include "select.hpp"
#include "task.hpp"
#include "time.hpp"

namespace pt_node::dir_client {

namespace {

constexpr std::string_view kTarget = "pt_node::dir_client";
constexpr std::string_view kNotInTime = "the directory server did not answer in time";
constexpr std::string_view kShuttingDown = "shutting down";

// Why a bounded wait ended without the operation's own result.
enum class Cut { time, shutdown };

// Runs `op` as a child task until it ends, the clock reaches `at` or the
// node's shutdown is raised; a cut-off child is aborted and awaited, so its
// streams and connection attempts are released before this returns. A
// result that arrives while it is being cut off is kept.
template <typename X>
Co<std::expected<pt_base::Result<X>, Cut>> bounded(Core& core, pt_rt::WatchReceiver<bool>& shutdown,
                                                   pt_rt::Instant at, Co<pt_base::Result<X>> op) {
    // The child is spawned on the root executor rather than awaited in place, so that it has a
    // task handle that can be aborted on its own.
    const auto ex = co_await boost::asio::this_coro::executor;
    auto task = pt_rt::spawn(conn::root_executor(ex), std::move(op));
    // The order of the arguments matters: index 0 is the operation, 1 the clock and 2 the
    // shutdown, and the tests below rely on these positions.
    auto r =
        co_await pt_rt::select(task.on_join(), pt_rt::until(at, core.clock), shutdown.on_changed());
    if (r.index() == 0) {
        auto joined = std::move(std::get<0>(r));
        // A failed join is passed on as an ordinary operation error, so the caller sees a Cut only
        // when the time ran out or the node is stopping.
        if (!joined)
            co_return pt_base::Result<X>(std::unexpected(std::move(joined.error())));
        co_return std::move(*joined);
    }
    task.abort();
    auto late = co_await task.join();
    // Only a late success replaces the cut. A late error is dropped, because it may merely be the
    // result of the abort, and the caller should hear of the timeout or shutdown instead.
    if (late && *late)
        co_return std::move(*late);
    co_return std::unexpected(r.index() == 1 ? Cut::time : Cut::shutdown);
}

// The caller supplies the text for a timeout; a shutdown reads the same at every stage.
std::string to_text(Cut cut, std::string_view on_time) {
    return std::string(cut == Cut::time ? on_time : kShuttingDown);
}

// A fresh key that lives only in this process: the directory endpoint's.
pt_proto::sign::SecretKey fresh_key() {
    pt_proto::sign::Seed seed{};
    randombytes_buf(seed.data(), seed.size());
    auto key = pt_proto::sign::SecretKey::from_seed(seed);
    // The seed is enough to derive the key again, so it is wiped as soon as the key exists.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

// Built like the node's own endpoint, with the same relays and modes, but
// with a new key and no data folder: it never binds the remembered LAN port.
Co<pt_base::Result<pt_net::Endpoint>> build_dir_endpoint(std::shared_ptr<Core> core) {
    const auto key = fresh_key();
    // The relay list is copied under the state lock and the lock is released before the build is
    // awaited.
    auto saved = core->state.with([](core::State& s) { return s.persist.relays; });
    co_return conn::build_endpoint({.secret = key,
                                    .data_dir = std::nullopt,
                                    .saved_relays = std::move(saved),
                                    .offline = core->offline,
                                    .relay_only = core->relay_only,
                                    .bind = std::nullopt,
                                    .env = *core->env});
}

// The server's address from its code: hints that are socket addresses are
// dialled directly, relay addresses through the relay; others are ignored.
pt_net::NodeAddr server_addr(const ServerTicket& server) {
    // The address starts with the server's key alone. If no hint parses, both lists stay empty and
    // the connection attempt has only the key to go by.
    pt_net::NodeAddr addr{conn::to_net_key(server.server), {}, {}};
    for (const auto& hint : server.hints) {
        // Each hint is tried as a socket address first and as a relay URL second, so it lands in
        // at most one list. Relays are stored as the parsed URL's own text, not as the hint was
        // written.
        if (auto sock = pt_net::SocketAddr::parse(hint))
            addr.direct.push_back(*sock);
        else if (auto relay = pt_net::RelayUrl::parse(hint))
            addr.relays.push_back(relay->text());
    }
    return addr;
}

// Arguments are taken by value because the coroutine runs as a task of its own: its frame must own
// them for as long as the attempt lasts.
Co<pt_base::Result<pt_net::Connection>> connect_op(pt_net::Endpoint ep, pt_net::NodeAddr addr) {
    std::string alpn(kDirAlpn);
    co_return co_await ep.connect(std::move(addr), std::move(alpn));
}

// Both halves of the stream, handed from the sending stage to the reading one. The receiving half
// is moved on into read_op, while the sending half stays with dir_once until it returns.
struct Sent {
    pt_net::SendStream tx;
    pt_net::RecvStream rx;
};

// Opens the stream, writes the request frame and finishes the sending side.
Co<pt_base::Result<Sent>> send_op(pt_net::Connection conn, DirRequest request) {
    // The stream is opened before the request is encoded, so even an encoding error leaves a live
    // connection behind; dir_once closes it on every error from here.
    auto streams = co_await conn.open_bi();
    if (!streams)
        co_return std::unexpected(std::move(streams.error()));
    Sent s{std::move(streams->first), std::move(streams->second)};
    auto body = pt_proto::dir::encode(request, kRequestCap);
    if (!body)
        co_return pt_base::fail(body.error().to_string());
    if (auto w = co_await conn::io::write_frame(s.tx, kKindRequest, *body); !w)
        co_return std::unexpected(std::move(w.error()));
    // Finishing marks the end of the request, as one connection carries a single request and a
    // single reply.
    if (auto f = s.tx.finish(); !f)
        co_return pt_base::fail(f.error().text());
    co_return std::move(s);
}

// Owns the receiving half while it waits, and reads under kReplyCap so that the peer's frame
// cannot grow without limit.
Co<pt_base::Result<conn::io::Frame>> read_op(pt_net::RecvStream rx) {
    const conn::io::CapFn cap = conn::io::cap_of(kReplyCap);
    co_return co_await conn::io::read_frame_capped(rx, cap);
}

// A connection given up on is closed at once rather than left to time out
// on the server, where it would hold one of the server's connection slots.
void drop(pt_net::Connection& conn) {
    conn::close_conn(conn, conn::CloseCode::ended, "");
}

}  // namespace

std::string dir_error_text(DirError e) {
    switch (e) {
        case DirError::Invalid:
            return "the server did not accept that (bad name or record)";
        case DirError::NameTaken:
            return "that name is already taken on this server - pick another";
        case DirError::Stale:
            return "the server already has a newer or equal record for that name";
        case DirError::Expired:
            return "the record was already expired - check that your clock is right";
        case DirError::NotFound:
            return "no room with that name on this server";
        case DirError::RateLimited:
        case DirError::Busy:
            return "the server is busy - try again in a minute";
        case DirError::Full:
            return "the server is full";
        case DirError::TooManyNames:
            return "you already have the maximum number of names on this server";
    }
    // Reached only by a value outside the enumerators, which the language allows an enum to hold;
    // it gets the same text as Invalid.
    return "the server did not accept that (bad name or record)";
}

std::string reply_debug(const DirReply& reply) {
    // Indexed by the variant's position, so the names must stay in the order of DirReply's
    // alternatives, and a new alternative needs its name at the same place. An Err with error
    // number 2 gives "Err(2)".
    static constexpr std::string_view kNames[] = {"Info", "Stored", "Released", "Record",
                                                  "Page", "Err",    "Relay"};
    std::string out(kNames[reply.value.index()]);
    if (const auto* err = std::get_if<DirReply::Err>(&reply.value))
        out += "(" + std::to_string(static_cast<int>(err->error)) + ")";
    return out;
}

Co<pt_base::Result<DirReply>> dir_once(std::shared_ptr<Core> core, ServerTicket server,
                                       DirRequest request) {
    auto shutdown = core->shutdown.subscribe();
    // A shutdown raised before this call is caught here, before an endpoint is built or a
    // connection opened.
    if (shutdown.borrow())
        co_return pt_base::fail(std::string(kShuttingDown));

    // The local endpoint.
    pt_net::Endpoint ep;
    if (!core->relays.empty() && !core->offline) {
        ep = core->endpoint;
    } else {
        auto make = [core] { return build_dir_endpoint(core); };
        auto built = co_await core->dir.endpoint.get_or_try_init(std::move(make));
        if (!built)
            co_return std::unexpected(std::move(built.error()));
        ep = **built;
    }

    // Connect.
    auto connect = connect_op(ep, server_addr(server));
    // The result has two layers: the outer error is a Cut, the inner one the operation's own. Each
    // stage tests the outer first. The deadline is taken afresh per stage, so the three network
    // stages may use 15 + 15 + 15 = 45 s in one attempt.
    auto connected =
        co_await bounded(*core, shutdown, core->clock.now() + kConnectLimit, std::move(connect));
    if (!connected)
        co_return pt_base::fail(to_text(connected.error(), kNotInTime));
    if (!*connected)
        co_return pt_base::fail("cannot reach the directory server: " +
                                connected->error().message());
    pt_net::Connection conn = std::move(**connected);

    // The request, under one limit for opening, writing and finishing.
    auto send = send_op(conn, std::move(request));
    auto sent = co_await bounded(*core, shutdown, core->clock.now() + kSendLimit, std::move(send));
    // The connection is closed before either kind of error is returned; send_op was given its own
    // copy of the handle, so this one is still usable here.
    if (!sent || !*sent) {
        drop(conn);
        if (!sent)
            co_return pt_base::fail(to_text(sent.error(), kNotInTime));
        co_return std::unexpected(std::move(sent->error()));
    }
    Sent streams = std::move(**sent);

    // The reply.
    auto receive = read_op(std::move(streams.rx));
    auto read =
        co_await bounded(*core, shutdown, core->clock.now() + kReplyLimit, std::move(receive));
    if (!read || !*read) {
        drop(conn);
        // Only a shutdown keeps its own text. A timeout and a read error share the "no answer"
        // prefix, which tells the user that the connection itself had worked.
        if (!read && read.error() == Cut::shutdown)
            co_return pt_base::fail(std::string(kShuttingDown));
        co_return pt_base::fail(
            "no answer from the directory server: " +
            (read ? read->error().message() : std::string("timed out waiting for peer")));
    }
    conn::io::Frame frame = std::move(**read);

    // Whatever the frame holds, this exchange is over.
    conn::close_conn(conn, conn::CloseCode::ended, "done");

    // A reply frame, decoded under its cap.
    if (frame.kind != kKindReply)
        co_return pt_base::fail("the directory server sent something unexpected");
    auto reply = pt_proto::dir::decode_reply(frame.body, kReplyCap);
    if (!reply)
        co_return pt_base::fail("the directory server's answer was malformed: " +
                                reply.error().to_string());
    co_return std::move(*reply);
}

Co<pt_base::Result<DirReply>> dir_call(std::shared_ptr<Core> core, ServerTicket server,
                                       DirRequest request) {
    pt_base::Result<DirReply> result = pt_base::fail("no attempt made");
    // Subscribed before the first attempt, so that a shutdown raised while it runs also ends the
    // pause after it.
    auto shutdown = core->shutdown.subscribe();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Server and request are copied into each attempt, leaving them intact for the next. The
        // same request is sent again even if the first one arrived and only its reply was lost, so
        // the answer may be to a repeat.
        result = co_await dir_once(core, server, request);
        // Any decoded reply ends the loop, refusals included: NameTaken, for example, is returned
        // at once and not retried.
        if (result)
            co_return result;
        const std::string what = "directory request failed: " + result.error().message();
        PT_DEBUG(kTarget, what, {"attempt", attempt});
        // The pause falls only between attempts: with kAttempts at 2, attempt 0 waits (1 < 2) and
        // attempt 1 goes straight to returning its error.
        if (attempt + 1 < kAttempts) {
            auto woke = co_await pt_rt::select(pt_rt::after(kRetryPause, core->clock),
                                               shutdown.on_changed());
            // The flag is read as well as the index, since the pause may run out at the same
            // moment as the shutdown is raised.
            if (woke.index() != 0 || shutdown.borrow())
                co_return pt_base::fail(std::string(kShuttingDown));
        }
    }
    co_return result;
}

pt_base::Result<ServerTicket> server_ticket(Core& core) {
    auto saved = core.state.with([](core::State& s) { return s.persist.dir_server; });
    if (!saved)
        return pt_base::fail(std::string(kNoServer));
    // Only tests for a code made up of white space, which counts as no server set; the saved text
    // goes to the decoder untrimmed.
    const auto first = saved->find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return pt_base::fail(std::string(kNoServer));
    auto ticket = ServerTicket::decode(*saved);
    if (!ticket)
        return pt_base::fail("the saved server code is not valid (" + ticket.error().to_string() +
                             "); set it again with /server pts1:...");
    return std::move(*ticket);
}

Co<void> save_state(std::shared_ptr<Core> core) {
    // The job holds its own Core handle, which keeps the Core alive while the blocking thread
    // works. The caller resumes once the job has ended.
    auto job = [core] { core->save(); };
    (void)co_await pt_rt::spawn_blocking(std::move(job));
}

Co<pt_base::Result<std::optional<ServerTicket>>> set_server_now(std::shared_ptr<Core> core,
                                                                std::optional<std::string> code) {
    using Out = pt_base::Result<std::optional<ServerTicket>>;
    if (!code) {
        core->state.with([](core::State& s) { s.persist.dir_server.reset(); });
        co_await save_state(core);
        dir_status(*core);
        core->sys(std::nullopt, api::kNoticeInfo,
                  "Directory server removed. Invite codes keep working as before.");
        co_return Out(std::nullopt);
    }
    // Decoding and encoding both come before the state is touched, so a bad code leaves the
    // earlier server in place.
    auto ticket = ServerTicket::decode(*code);
    if (!ticket)
        co_return pt_base::fail("that is not a server code: " + ticket.error().to_string());
    auto canonical = ticket->encode();
    if (!canonical)
        co_return pt_base::fail(canonical.error().to_string());
    core->state.with([&](core::State& s) { s.persist.dir_server = std::move(*canonical); });
    co_await save_state(core);
    // Must follow the state change, because dir_status reads the server back from the saved state.
    dir_status(*core);
    co_return Out(std::move(*ticket));
}

Co<void> check_server(std::shared_ptr<Core> core, ServerTicket server) {
    const std::string tag = pt_proto::ids::peer_tag(server.server);
    DirRequest ask_info{DirRequest::Info{}};
    // The server is copied here because the relay question below needs it again.
    auto info = co_await dir_call(core, server, std::move(ask_info));
    if (!info) {
        core->sys(
            std::nullopt, api::kNoticeWarning,
            "Saved the server, but I could not reach it right now: " + info.error().message());
        co_return;
    }
    if (auto* err = std::get_if<DirReply::Err>(&info->value)) {
        core->sys(std::nullopt, api::kNoticeWarning,
                  "Saved the server, but it said: " + dir_error_text(err->error));
        co_return;
    }
    const auto* ready = std::get_if<DirReply::Info>(&info->value);
    if (!ready) {
        core->sys(std::nullopt, api::kNoticeWarning,
                  "Saved the server, but its answer was unexpected.");
        co_return;
    }
    const std::uint64_t now = core->now_unix();
    // The smaller time is taken from the larger because unsigned subtraction would wrap. With the
    // server at 1000 and this node at 1400 the skew is 400, which is over 300 and is shown as
    // about 400 / 60 = 6 minutes.
    const std::uint64_t skew =
        ready->now_unix > now ? ready->now_unix - now : now - ready->now_unix;
    core->sys(
        std::nullopt, api::kNoticeInfo,
        "Directory server " + tag + " is ready (" + std::to_string(ready->records) + " rooms).");

    DirRequest ask_relay{DirRequest::Relay{}};
    auto relay = co_await dir_call(core, server, std::move(ask_relay));
    // A failed call, a refusal or a reply without a URL is passed over silently: the relay is an
    // extra, and the server has already been reported ready.
    if (relay) {
        if (auto* r = std::get_if<DirReply::Relay>(&relay->value); r && r->url)
            conn::suggest_relays_from(*core, {*r->url}, tag);
    }

    // Shown last but measured right after the Info reply, so the time spent on the relay question
    // does not count as clock difference. A skew of exactly 300 s draws no warning.
    if (skew > kClockWarnSecs)
        core->sys(std::nullopt, api::kNoticeWarning,
                  "Your clock differs from the server's by about " + std::to_string(skew / 60) +
                      " minutes. Fix your clock, or names may be refused.");
}

void dir_status(Core& core) {
    api::Event::DirStatus ev;
    // The event is filled under the state lock and emitted after it is released. Published rooms
    // are listed even when no server is set.
    core.state.with([&](core::State& s) {
        if (s.persist.dir_server)
            if (auto t = ServerTicket::decode(*s.persist.dir_server))
                ev.server = pt_proto::ids::peer_tag(t->server);
        for (const auto& room : s.persist.rooms)
            if (room.published)
                ev.published.push_back(
                    {api::RoomId{room.id}, room.published->label, room.published->listed});
    });
    core.emit(std::move(ev));
}

Co<void> cmd_set_server(std::shared_ptr<Core> core, std::optional<std::string> code,
                        boost::asio::any_io_executor ex) {
    auto stored = co_await set_server_now(core, std::move(code));
    if (!stored) {
        core->sys(std::nullopt, api::kNoticeProblem, stored.error().message());
        // set_server_now emits no status when it fails, so it is sent here to show the setting
        // that still stands.
        dir_status(*core);
        co_return;
    }
    // Holds nothing when the setting was forgotten, in which case there is no server to check.
    if (*stored)
        pt_rt::spawn_detached(conn::root_executor(ex), check_server(core, std::move(**stored)));
}

pt_net::Endpoint* built_endpoint(Core& core) {
    return core.dir.endpoint.get();
}

void on_room_gone(Core& core, core::RoomGone& gone) {
    // A room that was not published does not appear in the status, so its leaving changes nothing
    // there.
    if (gone.published)
        dir_status(core);
}

void on_published_changed(Core& core, const core::PublishedChanged&) {
    // The event's content is not needed: the refresh goes through every publication anyway, so
    // waking its task is enough.
    core.dir.notify.notify_one();
}

}  // namespace pt_node::dir_client
