/*
 * Gets the file list of a share and turns it into rows for the interface. browse_share looks up
 * the record and asks get_manifest, which tries the recorded refusals, the memory cache, the
 * stored copy and then the sources one by one through fetch_from. fetch_from asks for the list
 * over a two-way stream, waits out busy replies, and hands the stream to receive_list, which
 * checks the bytes against the record's root as they arrive. Waits on the network run inside race,
 * so a shutdown or a deadline ends them. Refusals are shared state keyed by root, so one bad list
 * counts for every record that carries that root.
 */
#include "shares/fetch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/io.hpp"
#include "conn/limit.hpp"
#include "conn/peers.hpp"
#include "decoder.hpp"
#include "fetch_reply.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "names.hpp"
#include "select.hpp"
#include "shares/shares_state.hpp"
#include "shares/sync.hpp"
#include "task.hpp"
#include "time.hpp"
#include "wire.hpp"

namespace pt_node::shares {

namespace {

using pt_proto::FetchReply;
template <typename T>
using Co = boost::asio::awaitable<T>;
using BytesResult = std::expected<pt_base::Bytes, ManifestError>;

constexpr const char* kTarget = "pt_node::shares";
constexpr const char* kShuttingDown = "shutting down";

// An error that says nothing about the list itself, such as a timeout or a lost connection. With
// the flag false, get_manifest does not record a refusal, so a later call can fetch again.
ManifestError plain(std::string text) {
    return ManifestError{std::move(text), false};
}

// Records a refused list under its root, so that it is not fetched again,
// shows every share announced with it as unreadable, and gives the user's
// sentence.
ManifestError refuse(Core& core, const store::ShareRec& rec, InvalidManifest why) {
    // The text is made first because `why` is moved into the map below.
    const std::string text = refused_text(rec, why);
    PT_WARN(kTarget, "file list refused: " + text);
    core.shares.bad_manifests.with([&](auto& bad) {
        // A full map is emptied whole before a new root goes in, which bounds its size; the price
        // is that lists refused earlier may be fetched once more. A root already present is only
        // overwritten, so it clears nothing.
        if (bad.size() >= sets::kMaxBadManifests && !bad.contains(rec.manifest_root))
            bad.clear();
        bad.insert_or_assign(rec.manifest_root, std::move(why));
    });
    // The matching records are copied out under the lock, and the events are built and emitted
    // after it is released. The node's own shares are left out.
    const auto same = core.shares.records.with([&](const std::vector<store::ShareRec>& list) {
        std::vector<store::ShareRec> out;
        for (const auto& r : list)
            if (!r.mine && r.manifest_root == rec.manifest_root)
                out.push_back(r);
        return out;
    });
    for (const auto& r : same)
        core.emit(api::Event::Share{share_info(core, r)});
    return ManifestError{text, true};
}

// The refusal recorded for the record's root, if any.
std::optional<ManifestError> refused_before(Core& core, const store::ShareRec& rec) {
    // The reason is copied out, so the sentence is built without the lock. It is worded for this
    // record, though the refusal may have come from another share with the same root.
    auto why = core.shares.bad_manifests.with([&](auto& bad) -> std::optional<InvalidManifest> {
        auto it = bad.find(rec.manifest_root);
        return it == bad.end() ? std::nullopt : std::optional(it->second);
    });
    if (!why)
        return std::nullopt;
    return ManifestError{refused_text(rec, *why), true};
}

// How an operation raced against the shutdown and a deadline ended.
template <typename T>
struct Raced {
    // Holds the join result, so it can carry a failure of the child task itself around whatever T
    // the operation returned.
    std::optional<pt_base::Result<T>> value;  // none: shutdown or deadline
    bool shutdown = false;
};

// Runs `op` as a child task until it ends, the shutdown is raised or
// `until` passes; the child is cancelled and awaited in the last two cases,
// so anything it borrowed may go right after.
template <typename T>
Co<Raced<T>> race(Core& core, pt_rt::WatchReceiver<bool>& shutdown, pt_rt::Instant until,
                  Co<T> op) {
    Raced<T> out;
    // A shutdown raised before the call ends the race here. The operation has not run at all then,
    // since an awaitable starts only when it is awaited or spawned.
    if (shutdown.borrow()) {
        out.shutdown = true;
        co_return out;
    }
    const auto ex = co_await boost::asio::this_coro::executor;
    auto task = pt_rt::spawn(ex, std::move(op));
    auto r = co_await pt_rt::select(task.on_join(), shutdown.on_changed(),
                                    pt_rt::until(until, core.clock));
    // The index follows the order of the select arguments: 0 the operation ended, 1 the shutdown
    // changed, 2 the time passed.
    if (r.index() == 0) {
        out.value = std::move(std::get<0>(r));
        co_return out;
    }
    out.shutdown = r.index() == 1;
    // Abort only asks the child to stop; the join after it is what makes the caller's references
    // free again. A result that still arrives in between is thrown away.
    task.abort();
    (void)co_await task.join();
    co_return out;
}

// Opens a two-way stream, writes the request frame and finishes the
// sending side.
Co<pt_base::Result<std::pair<pt_net::SendStream, pt_net::RecvStream>>> open_request(
    pt_net::Connection conn, pt_base::Bytes request) {
    auto s = co_await conn.open_bi();
    if (!s)
        co_return pt_base::fail("connection lost: " + s.error().message());
    auto& [send, recv] = *s;
    if (auto w = co_await conn::io::write_frame(
            send, static_cast<std::uint16_t>(pt_proto::FrameKind::FetchManifest), request);
        !w)
        co_return std::unexpected(w.error());
    // The sharer stops our side (code 0) once it has read the request; when
    // that comes before the finish, the request is whole and the reply on
    // its way.
    if (auto f = send.finish();
        !f && !(f.error().kind == pt_net::StreamError::stopped && f.error().code == 0))
        co_return pt_base::fail(f.error().text());
    co_return std::move(*s);
}

// A random 0 to 299 ms added to a retry wait, so that nodes told to wait equally long do not all
// return at once. The generator is per thread, so it needs no lock.
std::chrono::milliseconds jitter() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::chrono::milliseconds(rng() % 300);
}

// Reads the verified stream of the whole list into memory.
Co<BytesResult> receive_list(Core& core, pt_net::RecvStream& recv, std::uint64_t size,
                             pt_hash::Hash root) {
    // Reads go through the node's download limit, so list traffic counts against it like other
    // throttled reads. `recv` is borrowed and must outlive this coroutine.
    conn::limit::ThrottledR<pt_net::RecvStream> in(recv, conn::down_limit(core));
    pt_hash::Decoder decoder(size, root, pt_hash::ChunkRanges::range(0, UINT64_MAX));
    pt_hash::MemorySink sink(size);
    std::vector<std::uint8_t> buf(64 * 1024);
    pt_base::ByteView pending;
    for (;;) {
        auto ev = decoder.next(pending);
        switch (ev.kind) {
            case pt_hash::DecodeEvent::Kind::kData:
                if (auto w = sink.write_at(ev.offset, ev.data); !w)
                    co_return std::unexpected(
                        plain("the file list failed verification: " + w.error().message()));
                continue;
            case pt_hash::DecodeEvent::Kind::kPair:
                continue;
            case pt_hash::DecodeEvent::Kind::kDone:
                co_return std::move(sink.bytes());
            case pt_hash::DecodeEvent::Kind::kError:
                // The one failure here marked invalid: the decoder rejected the bytes. Read errors
                // and an early end of the stream stay plain, because a broken connection does not
                // prove the list bad.
                co_return std::unexpected(
                    ManifestError{std::string("the file list failed verification: ") +
                                      pt_hash::describe(ev.status),
                                  true});
            case pt_hash::DecodeEvent::Kind::kNeedMore:
                break;
        }
        // Reached only through kNeedMore, whose break leaves the switch and not the loop; the
        // other cases return or ask the decoder for its next event.
        auto n = co_await in.read(buf);
        if (!n)
            co_return std::unexpected(
                plain("the file list failed verification: " + n.error().text()));
        if (*n == 0)
            co_return std::unexpected(
                plain(std::string("the file list failed verification: ") +
                      pt_hash::describe(pt_hash::DecodeStatus::kUnexpectedEnd)));
        pending = pt_base::ByteView(buf.data(), *n);
    }
}

}  // namespace

// Asks one source for the whole list and returns the verified bytes; parsing and storing are left
// to get_manifest. Up to kFetchAttempts requests are made, a new one only after a reply that asks
// to come back later. Any other failure ends the call, so that the caller can turn to the next
// source.
Co<BytesResult> fetch_from(std::shared_ptr<Core> core, store::ShareRec rec,
                           pt_proto::PeerKey source) {
    auto from = store::peer_from_bytes(rec.from);
    if (!from)
        co_return std::unexpected(plain("invalid sharer key"));
    pt_proto::msg::FetchManifestRequest req;
    req.room = api::RoomId{rec.room};
    // The owner is the sharer from the record, which need not be the source being asked. The
    // share's id is derived from room, owner and raw, so the request carries those three.
    req.owner = *from;
    req.share = rec.raw;
    req.manifest_root = rec.manifest_root;
    req.ranges = {pt_proto::msg::ByteRange{0, rec.manifest_size}};
    auto body = pt_proto::msg::to_body(req);
    if (!body)
        co_return std::unexpected(plain(body.error().to_string()));
    // Set once for all attempts and the waits between them; a retry does not extend it.
    const auto deadline = core->clock.now() + kFetchDeadline;
    auto shutdown = core->shutdown.subscribe();
    const std::string nick = core->nick_of(source);
    const std::string timed_out = "timed out waiting for " + nick + "'s file list";

    std::optional<pt_net::RecvStream> data;
    for (int attempt = 0; attempt < kFetchAttempts && !data; ++attempt) {
        // The result is nested, and each layer is checked before the next is opened: no value
        // means the deadline passed, then comes a failure of the child task, then the operation's
        // own error. The same order is used for the later races.
        auto conn = co_await race(*core, shutdown, deadline, conn::ensure_conn(core, source));
        if (conn.shutdown)
            co_return std::unexpected(plain(kShuttingDown));
        if (!conn.value)
            co_return std::unexpected(plain(timed_out));
        if (!*conn.value)
            co_return std::unexpected(plain(conn.value->error().message()));
        if (!**conn.value)
            co_return std::unexpected(plain((**conn.value).error().message()));
        auto opened = co_await race(*core, shutdown, deadline, open_request(***conn.value, *body));
        if (opened.shutdown)
            co_return std::unexpected(plain(kShuttingDown));
        if (!opened.value)
            co_return std::unexpected(plain(timed_out));
        if (!*opened.value)
            co_return std::unexpected(plain(opened.value->error().message()));
        if (!**opened.value)
            co_return std::unexpected(plain((**opened.value).error().message()));
        auto [send, recv] = std::move(***opened.value);

        std::optional<std::chrono::milliseconds> wait;
        while (!wait) {
            const auto now = core->clock.now();
            if (now >= deadline) {
                recv.stop(0);
                co_return std::unexpected(plain(timed_out));
            }
            // The read's own limit ends at the deadline or sooner, so the later time given to race
            // is only a backstop. With 3 s left and a longer kReplyReadLimit, the read gets 3 s.
            const auto limit = std::min<pt_rt::Duration>(deadline - now, kReplyReadLimit);
            auto frame = co_await race(*core, shutdown, deadline + kReplyReadLimit,
                                       conn::io::read_frame(recv, limit, core->clock));
            if (frame.shutdown) {
                recv.stop(0);
                co_return std::unexpected(plain(kShuttingDown));
            }
            if (!frame.value || !*frame.value)
                co_return std::unexpected(
                    plain(frame.value ? frame.value->error().message() : kShuttingDown));
            if (!**frame.value)
                co_return std::unexpected(plain((**frame.value).error().message()));
            auto reply = pt_proto::msg::from_body<FetchReply>((***frame.value).body);
            if (!reply)
                co_return std::unexpected(plain(reply.error().to_string()));
            if (reply->is<FetchReply::Go>()) {
                // The list follows on this same stream, so it is moved out of the attempt's scope,
                // where `recv` would end.
                data = std::move(recv);
                break;
            }
            // The source is still working on the request: keep reading the same stream. This uses
            // up no attempt; the deadline bounds it.
            if (reply->is<FetchReply::Queued>() || reply->is<FetchReply::Preparing>())
                continue;
            if (reply->is<FetchReply::Busy>()) {
                wait = std::chrono::milliseconds(1000);
            } else if (auto* ra = std::get_if<FetchReply::RetryAfter>(&reply->value)) {
                // The peer's number is kept within bounds: 0 becomes 150 ms, so it cannot cause a
                // tight loop, and 60000 becomes 5000 ms.
                wait = std::chrono::milliseconds(std::clamp<std::uint32_t>(ra->ms, 150, 5000));
            } else {
                co_return std::unexpected(plain(nick + " does not have this file list"));
            }
        }
        if (data)
            break;
        // After the last attempt there is nothing to wait for, so the call ends before the sleep.
        if (attempt == kFetchAttempts - 1)
            co_return std::unexpected(plain(nick + " is busy right now"));
        if (core->clock.now() >= deadline)
            co_return std::unexpected(plain(timed_out));
        // A wait never runs past the deadline. For a Busy reply it is 1000 to 1299 ms, or less
        // when the deadline is nearer.
        const auto wake = std::min(core->clock.now() + *wait + jitter(), deadline);
        auto slept = co_await race(*core, shutdown, wake + kReplyReadLimit,
                                   pt_rt::sleep_until(wake, core->clock));
        if (slept.shutdown)
            co_return std::unexpected(plain(kShuttingDown));
    }
    if (!data)
        co_return std::unexpected(plain(nick + " is busy right now"));

    // The transfer gets a time limit of its own, counted from now, so time spent queued is not
    // taken from it.
    auto received = co_await race(*core, shutdown, core->clock.now() + kReceiveLimit,
                                  receive_list(*core, *data, rec.manifest_size, rec.manifest_root));
    if (received.shutdown) {
        // The stream may be touched again here because race has already awaited the child that was
        // reading from it.
        data->stop(0);
        co_return std::unexpected(plain(kShuttingDown));
    }
    if (!received.value) {
        data->stop(0);
        co_return std::unexpected(plain("timed out receiving the file list"));
    }
    if (!*received.value)
        co_return std::unexpected(plain(received.value->error().message()));
    co_return std::move(**received.value);
}

// Goes from the cheapest source of the list to the dearest and returns a shared pointer to the
// checked list. A failure recorded by refuse also answers later calls for the same root; a plain
// one leaves the next call free to try again.
Co<ManifestResult> get_manifest(std::shared_ptr<Core> core, store::ShareRec rec) {
    // A list refused once is refused again without asking: its root names
    // the same bytes.
    if (!rec.mine)
        if (auto refused = refused_before(*core, rec))
            co_return std::unexpected(std::move(*refused));
    // A list cached in memory is the answer.
    if (auto cached = core->shares.manifests.with([&](auto& m) -> ManifestPtr {
            auto it = m.find(rec.id);
            return it == m.end() ? nullptr : it->second;
        }))
        co_return cached;
    // Else the stored copy, when it still checks.
    {
        auto load = [core, rec] { return load_manifest_cached(*core, rec); };
        auto stored = co_await pt_rt::spawn_blocking(std::move(load));
        // Any failure here, of the job or of the stored copy, is passed over and the list is
        // fetched instead.
        if (stored && *stored)
            co_return std::move(*stored);
    }
    // Else the sources, one after another.
    auto sources = manifest_sources(*core, rec);
    if (sources.size() > kMaxSources)
        sources.resize(kMaxSources);
    std::optional<ManifestError> last;
    std::optional<pt_base::Bytes> bytes;
    for (const auto& source : sources) {
        auto got = co_await fetch_from(core, rec, source);
        if (got) {
            bytes = std::move(*got);
            break;
        }
        // Each failure replaces the one before, so the last source tried decides the error that is
        // reported.
        last = std::move(got.error());
    }
    if (!bytes) {
        // Bytes that failed verification against the root are not the
        // list that was announced.
        if (last && last->invalid)
            co_return std::unexpected(refuse(*core, rec, InvalidManifest{kMismatchReason, true}));
        if (last)
            co_return std::unexpected(std::move(*last));
        co_return std::unexpected(plain("the person who shares this is not online right now"));
    }
    // Checked, then stored before it is cached. The stored copy only saves
    // fetching the list again after a restart: a data disk that cannot take
    // it (full, say) must not keep the user from the list they asked for.
    using Kept = std::expected<ManifestPtr, InvalidManifest>;
    auto keep = [core, rec, b = std::move(*bytes)]() -> Kept {
        // The bytes already match the announced root; this checks the list they hold. It runs with
        // the disk write on a blocking thread, away from the network tasks.
        auto m = check_manifest(rec, b);
        if (!m)
            return std::unexpected(std::move(m.error()));
        if (auto w = core->store->write_manifest(rec.id, b); !w)
            PT_WARN(kTarget, "could not keep a copy of a file list",
                    {"error", w.error().message()});
        return std::make_shared<const Manifest>(std::move(*m));
    };
    auto kept = co_await pt_rt::spawn_blocking(std::move(keep));
    if (!kept)
        co_return std::unexpected(plain(kept.error().message()));
    // The same bytes would fail the same way from any source, so the root is recorded as refused.
    if (!*kept)
        co_return std::unexpected(refuse(*core, rec, std::move(kept->error())));
    // The list cached.
    cache_manifest(*core, rec.id, **kept);
    co_return std::move(**kept);
}

// Emits the share's rows as one ManifestRows event; errors are returned and no event is sent.
// `queued_in` may be empty, and then no row is marked as held. It is called after the list has
// arrived, so rows queued during the fetch are counted too.
Co<pt_base::Status> browse_share(std::shared_ptr<Core> core, ShareId id, QueuedInShare queued_in) {
    auto rec = find_share(*core, id);
    if (!rec)
        co_return pt_base::fail("unknown share");
    auto manifest = co_await get_manifest(core, *rec);
    if (!manifest)
        co_return pt_base::fail(manifest.error().message);
    // Rows the download queue already holds (queued, running or done).
    const auto queued = queued_in ? queued_in() : std::set<std::uint32_t>{};
    // Copied from a std::set, so the numbers are in ascending order, as the binary search below
    // requires.
    std::vector<std::uint32_t> held(queued.begin(), queued.end());
    // The job holds its own pointer to the list, which keeps the entries alive even if the cache
    // drops them meanwhile.
    auto rows = [m = *manifest, held] {
        std::vector<api::ManifestRow> out;
        out.reserve(m->entries.size());
        std::uint32_t i = 0;
        for (const auto& e : m->entries) {
            api::ManifestRow row;
            for (auto part : e.path)
                row.path.push_back(pt_proto::names::visible_text(part, api::kRowNameClusters));
            row.size = e.size;
            // The position in the list identifies the row, since the shown path is altered for
            // display. With held rows 0 and 2 of three, `have` comes out true, false, true.
            row.index = i;
            row.have = std::binary_search(held.begin(), held.end(), i);
            out.push_back(std::move(row));
            ++i;
        }
        return out;
    };
    auto built = co_await pt_rt::spawn_blocking(std::move(rows));
    if (!built)
        co_return std::unexpected(std::move(built.error()));
    core->emit(api::Event::ManifestRows{std::move(*built), id});
    co_return pt_base::Status{};
}

}  // namespace pt_node::shares
