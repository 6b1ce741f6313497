/*
 * Carries file offers from both sides. For an own file, offer_file checks and hashes it, stores
 * the record and sends a signed announcement to the room's members; an offer from someone else
 * enters through on_offer, which stores it within limits. Accepting one creates a transfer row and
 * its Ctl, then starts a detached task that downloads and writes the row's final state. The offers
 * live in core.state and the rows under the infos lock, and offer_info builds what the interface
 * sees, with the held flag worked out anew each time.
 */
#include "transfer/offers.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "conn/conns.hpp"
#include "conn/hello.hpp"
#include "core/core.hpp"
#include "names.hpp"
#include "transfer/download.hpp"
#include "transfer/part_files.hpp"
#include "transfer/queue/saver.hpp"
#include "transfer/single_flight.hpp"
#include "transfer/table.hpp"
#include "transfer/transfer_state.hpp"
#include "utf8.hpp"

namespace pt_node::transfer {

namespace {

using core::Core;

// The row is queued, connecting, active or paused.
bool unfinished(const api::TransferState& s) {
    return !s.finished();
}

// Runs Core::save on the blocking pool.
boost::asio::awaitable<void> save_async(std::shared_ptr<Core> core) {
    // The job holds its own shared_ptr, so Core stays alive until the save has run.
    auto job = [core] { core->save(); };
    (void)co_await pt_rt::spawn_blocking(std::move(job));
}

// Runs detached, one task per member, so a slow or unreachable member does not delay the others.
// The arguments are taken by value because the caller may be gone before the send ends; a failure
// shows up only as a notice in the room.
boost::asio::awaitable<void> tell_member(std::shared_ptr<Core> core, api::PeerKey member,
                                         api::RoomId room, pt_proto::Bytes body) {
    auto sent = co_await conn::send_uni(
        core, member, static_cast<std::uint16_t>(pt_proto::FrameKind::Offer), std::move(body));
    if (!sent)
        core->sys(room, api::kNoticeWarning,
                  "could not tell " + core->nick_of(member) +
                      " about the file: " + sent.error().message());
}

// The acceptance task: the download under the offer's part-file lock, then
// the row's final state.
boost::asio::awaitable<void> accept_task(std::shared_ptr<Core> core, store::OfferRec offer,
                                         std::uint64_t id, std::shared_ptr<Ctl> ctl) {
    auto job = Job::from_offer(offer);
    DlResult<std::filesystem::path> result;
    if (!job) {
        // Kept as a result instead of returning, so that the row still reaches a final state
        // below.
        result = std::unexpected(DlErr::failed(job.error().message()));
    } else {
        // Two acceptances of one offer never write its part file at once.
        auto lock = co_await queue::lock_partial(*core, job->key);
        // The lock is held to the end of this block, that is until the download has ended, and is
        // released before the row is updated.
        result = co_await download(core, *job, id, ctl);
    }
    // The download is over, so its Ctl leaves the map whatever the result was.
    core->transfer.xfer.ctls.lock()->erase(id);

    std::uint64_t done = 0;
    {
        // An error carries no byte count, so the progress reached is taken from the row; a row
        // that is no longer there counts as 0.
        auto infos = core->transfer.xfer.infos.lock();
        if (auto it = infos->find(id); it != infos->end())
            done = it->second.done;
    }
    if (result) {
        update_done(*core, id, offer.size, api::TransferState::Done{*result, false});
        co_return;
    }
    api::TransferState state;
    // A stop by the user is not a failure and gets its own state. A full disk shows the fixed
    // kDriveFullRow text, and the remaining kinds show the error's own message, such as the bad
    // peer key from above.
    switch (result.error().kind) {
        case DlErr::Kind::Paused:
            state = api::TransferState::Paused{};
            break;
        case DlErr::Kind::Cancelled:
            state = api::TransferState::Cancelled{};
            break;
        case DlErr::Kind::DiskFull:
            state = api::TransferState::Failed{kDriveFullRow};
            break;
        default:
            state = api::TransferState::Failed{result.error().message};
            break;
    }
    update_done(*core, id, done, std::move(state));
}

}  // namespace

// An offer is held while its sender is not a verified contact and goes by a nick that
// conn::copies_verified_nick matches. Nothing is stored: the answer follows the contacts and nicks
// of the moment, so verifying the sender releases the offer at the next call. Own offers and
// unreadable sender keys give false, so accept_offer checks the key itself.
bool offer_held(Core& core, const store::OfferRec& rec) {
    if (rec.mine)
        return false;
    auto from = store::peer_from_bytes(rec.from);
    if (!from)
        return false;
    const bool verified = core.state.with([&](core::State& s) {
        for (const auto& c : s.persist.contacts)
            if (c.id == rec.from)
                return c.verified;
        return false;
    });
    if (verified)
        return false;
    // The nick it goes by now, and the one the offer was made under: a
    // rename after offering does not release the offer.
    const std::string now = core.nick_of(*from);
    return conn::copies_verified_nick(core, *from, now) ||
           (rec.from_nick != now && conn::copies_verified_nick(core, *from, rec.from_nick));
}

void emit_offers_from(Core& core, const api::PeerKey& sender) {
    // The matching offers are copied out first, because offer_info goes through offer_held, which
    // enters core.state again and so must not run inside this callback.
    const auto offers = core.state.with([&](core::State& s) {
        std::vector<store::OfferRec> out;
        for (const auto& o : s.persist.offers)
            if (!o.mine && o.from == sender.bytes)
                out.push_back(o);
        return out;
    });
    for (const auto& o : offers)
        core.emit(api::Event::Offer{offer_info(core, o)});
}

api::OfferInfo offer_info(Core& core, const store::OfferRec& rec) {
    api::OfferInfo info;
    info.id = rec.id;
    info.room = api::RoomId{rec.room};
    auto from = store::peer_from_bytes(rec.from);
    // An unreadable sender key falls back to this node's own key, so `mine`, not `from`, tells
    // whose offer it is.
    info.from = from ? *from : core.public_key;
    info.from_nick =
        pt_proto::names::display_safe(rec.from_nick, pt_proto::names::kShownNickClusters);
    info.name = pt_proto::names::display_safe(rec.name, pt_proto::names::kShownFileNameClusters);
    info.size = rec.size;
    info.root = rec.root;
    info.mine = rec.mine;
    info.held = offer_held(core, rec);
    return info;
}

// Nothing is stored or announced until the file has been hashed and found unchanged. Success means
// that the sends to the members were started, not that they arrived.
boost::asio::awaitable<pt_base::Status> offer_file(std::shared_ptr<Core> core, api::RoomId room,
                                                   std::filesystem::path path) {
    if (!conn::is_member_of(*core, room, core->public_key))
        co_return pt_base::fail("you are not in that room");
    {
        // The stored path must still lead to the file when the working directory is another one.
        // If it cannot be made absolute, it is used as given.
        std::error_code ec;
        auto abs = std::filesystem::absolute(path, ec);
        if (!ec)
            path = std::move(abs);
    }
    // The path is kept in state.json, whose text must be valid Unicode: an
    // offer of such a path would make every later save of the state fail.
    if (!pt_text::is_valid_utf8(path.native()))
        co_return pt_base::fail(pt_text::utf8_lossy(path.native()) +
                                " cannot be offered: its path is not valid Unicode — rename the "
                                "file or its folder and try again");
    // lstat does not follow a link, which is what lets the S_ISLNK check below see one.
    auto stat_job = [path]() -> pt_base::Result<struct stat> {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(pt_base::last_os_error("cannot read " + path.string()));
        return st;
    };
    auto meta = co_await pt_rt::spawn_blocking(std::move(stat_job));
    // There are two layers of result: the outer from the blocking pool, the inner from lstat.
    // Moving an inner error outwards lets one check cover both, and makes the double dereference
    // below valid.
    if (meta && !*meta)
        meta = std::unexpected(std::move(meta->error()));
    if (!meta)
        co_return std::unexpected(std::move(meta.error()));
    const struct stat st = **meta;
    if (S_ISLNK(st.st_mode))
        co_return pt_base::fail(path.string() +
                                " is a shortcut/link — choose the real file instead");
    // Folders, FIFOs, sockets and devices alike: only a regular file can be
    // hashed and served without hanging a reader.
    if (!S_ISREG(st.st_mode))
        co_return pt_base::fail(path.string() + " is not a regular file");
    // A file of exactly kMaxOfferSize still passes.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxOfferSize)
        co_return pt_base::fail("file is too large to share");
    const auto mtime = mtime_of(st);
    std::string name = path.has_filename() ? pt_text::utf8_lossy(path.filename().native()) : "";
    if (name.empty())
        name = "file";

    // Sent before hashing, which can take long for a big file. Only the quoted copy of the name is
    // cleaned; the record and the announcement keep `name` itself.
    core->sys(room, api::kNoticeInfo,
              "Preparing \"" +
                  pt_proto::names::display_safe(name, pt_proto::names::kQuotedFileNameClusters) +
                  "\" (" + human(size) + ")…");
    auto hashed = co_await hash_file(path, size);
    if (!hashed) {
        if (hashed.error().changed)
            co_return pt_base::fail(kFileChanged);
        co_return std::unexpected(std::move(hashed.error().error));
    }
    // Size and root must describe one state of the file: what was hashed is
    // exactly the size read before, and the file still carries its time.
    auto recheck = [path]() -> std::optional<struct stat> {
        struct stat now;
        if (::lstat(path.c_str(), &now) != 0)
            return std::nullopt;
        return now;
    };
    // A file of 1000 bytes that grows to 1200 meanwhile fails on its size; one rewritten at the
    // same length fails on its time. A file that is gone gives an empty inner value, which must be
    // tested before it is dereferenced.
    auto again = co_await pt_rt::spawn_blocking(std::move(recheck));
    if (hashed->outboard.length != size || !again || !*again || !S_ISREG((*again)->st_mode) ||
        static_cast<std::uint64_t>((*again)->st_size) != size || mtime_of(**again) != mtime)
        co_return pt_base::fail(kFileChanged);

    store::OfferRec rec;
    // The id must be unique across nodes: a receiver ignores an offer whose id it already has, and
    // uses the id as the key of the part file.
    randombytes_buf(rec.id.data(), rec.id.size());
    std::copy(hashed->outboard.root.begin(), hashed->outboard.root.end(), rec.root.begin());
    // `hashed` is moved away here, so its root has to be copied out first.
    core->transfer.xfer.served.lock()->insert(
        rec.id, std::make_shared<const Served>(std::move(*hashed)), core->clock.now());
    rec.room = room.bytes;
    rec.from = core->public_key.bytes;
    rec.from_nick = core->nick_of(core->public_key);
    rec.name = name;
    rec.size = size;
    rec.mine = true;
    rec.path = path;
    rec.mtime = mtime;
    // The offer is in the list, and a save has been tried, before any member can learn its id.
    core->state.with([&](core::State& s) { s.persist.offers.push_back(rec); });
    co_await save_async(core);

    // The local path and modification time stay out of the body; members get the name, size and
    // root.
    pt_proto::msg::OfferBody body;
    body.room = room;
    body.id = rec.id;
    body.name = name;
    body.size = size;
    body.root = rec.root;
    body.offered_ms = core->now_ms();
    auto signed_rec =
        pt_proto::sign::sign_value(core->secret_key, pt_proto::sign::RecordKind::OfferBody, body);
    if (!signed_rec)
        co_return std::unexpected(signed_rec.error().to_error());
    auto encoded = pt_proto::msg::to_body(*signed_rec);
    if (!encoded)
        co_return std::unexpected(encoded.error().to_error());
    core->emit(api::Event::Offer{offer_info(*core, rec)});

    // An unknown room counts as having no members. Each task gets its own copy of the encoded
    // body.
    auto members = core->membership().members(room).value_or(std::vector<api::PeerKey>{});
    const auto ex = co_await boost::asio::this_coro::executor;
    for (const auto& m : members)
        if (m != core->public_key)
            pt_rt::spawn_detached(ex, tell_member(core, m, room, *encoded));
    co_return pt_base::Status{};
}

// Stores another member's offer, removing old ones when a limit is reached. An error is the text
// of a refusal; a repeat counts as success but triggers neither a save nor an event.
std::expected<void, std::string> on_offer(Core& core, const api::PeerKey& sender,
                                          const pt_proto::msg::OfferBody& offer,
                                          const pt_proto::sign::Signed&) {
    store::OfferRec rec;
    rec.id = offer.id;
    rec.room = offer.room.bytes;
    rec.from = sender.bytes;
    // The nick of this moment stays in the record, so offer_held can still compare it after a
    // rename.
    rec.from_nick = core.nick_of(sender);
    rec.name = offer.name;
    rec.size = offer.size;
    rec.root = offer.root;

    // Offers with an unfinished transfer must survive the removals below. They are collected in a
    // block of their own, so the infos lock is released before core.state is entered.
    std::set<api::OfferId> busy;
    {
        auto infos = core.transfer.xfer.infos.lock();
        for (const auto& [id, row] : *infos)
            if (unfinished(row.state))
                busy.insert(row.offer);
    }
    // True means stored, false known already, an error refused. Search and insertion share one
    // state call, so two copies arriving together cannot both be added.
    auto stored = core.state.with([&](core::State& s) -> std::expected<bool, std::string> {
        auto& offers = s.persist.offers;
        for (const auto& o : offers)
            if (o.id == rec.id)
                return false;
        auto removable = [&](const store::OfferRec& o) { return !o.mine && !busy.contains(o.id); };
        const auto from_sender = [&](const store::OfferRec& o) {
            return !o.mine && o.room == rec.room && o.from == rec.from;
        };
        // New offers go to the end, so the search from the front finds the oldest. With a limit of
        // 3 and A, B, C stored, A still downloading, B is removed and the new offer makes it three
        // again.
        if (std::count_if(offers.begin(), offers.end(), from_sender) >=
            static_cast<std::ptrdiff_t>(kOffersPerSender)) {
            auto it = std::find_if(offers.begin(), offers.end(), [&](const store::OfferRec& o) {
                return from_sender(o) && removable(o);
            });
            if (it == offers.end())
                return std::unexpected(std::string("too many active offers from this sender"));
            offers.erase(it);
        }
        // A loop, because offer_file adds own offers without looking at this limit, so the list
        // may be over it by more than one. Own offers count here but are never removed.
        while (offers.size() >= kMaxStoredOffers) {
            auto it = std::find_if(offers.begin(), offers.end(), removable);
            if (it == offers.end())
                return std::unexpected(std::string("too many stored offers"));
            offers.erase(it);
        }
        offers.push_back(rec);
        return true;
    });
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    if (!*stored)
        return {};  // known already: a repeat is ignored
    core.request_save();
    core.emit(api::Event::Offer{offer_info(core, rec)});
    return {};
}

// Works on a copy of the record, so a later removal from the list does not disturb the download.
// It returns once the task is started; how the download ends is seen only in the row.
boost::asio::awaitable<pt_base::Status> accept_offer(std::shared_ptr<Core> core, api::OfferId id) {
    auto offer = core->state.with([&](core::State& s) -> std::optional<store::OfferRec> {
        for (const auto& o : s.persist.offers)
            if (o.id == id)
                return o;
        return std::nullopt;
    });
    if (!offer)
        co_return pt_base::fail("unknown offer");
    if (offer->mine)
        co_return pt_base::fail("that is your own file");
    auto peer = store::peer_from_bytes(offer->from);
    if (!peer)
        co_return std::unexpected(std::move(peer.error()));
    if (!conn::is_member_of(*core, api::RoomId{offer->room}, *peer))
        co_return pt_base::fail("the sender is no longer in that room");
    // Decided anew here, since the flag last sent to the interface may be out of date.
    if (offer_held(*core, *offer)) {
        const std::string nick = pt_proto::names::display_safe(core->nick_of(*peer),
                                                               pt_proto::names::kShownNickClusters);
        co_return pt_base::fail("offers from " + nick +
                                " are blocked until you check with /verify " + nick);
    }

    // Each attempt takes a fresh id, even one refused below, so numbers may be skipped.
    const std::uint64_t xfer = core->transfer.next_xfer.fetch_add(1);
    api::TransferInfo row;
    row.id = xfer;
    row.offer = id;
    row.peer = *peer;
    row.peer_nick = core->nick_of(*peer);
    row.name = pt_proto::names::display_safe(offer->name, pt_proto::names::kShownFileNameClusters);
    row.size = offer->size;
    row.state = api::TransferState::Queued{};
    row.direction = api::Direction::Download;
    {
        // The check and the new row in one critical section: two acceptances
        // racing each other cannot both pass.
        auto infos = core->transfer.xfer.infos.lock();
        // A paused row does not block: with row 7 paused, a new acceptance gets a row of its own,
        // while with row 7 active it is refused.
        for (const auto& [other, r] : *infos)
            if (r.offer == id && r.direction == api::Direction::Download && !r.state.finished() &&
                !r.state.is<api::TransferState::Paused>())
                co_return pt_base::fail("already downloading that");
        (*infos)[xfer] = row;
        prune_finished_infos(*infos);
    }
    core->emit(api::Event::Transfer{row});
    auto ctl = Ctl::make();
    // Must come before the task starts: accept_task erases this entry when it ends, and an entry
    // added after that would stay behind.
    core->transfer.xfer.ctls.lock()->insert_or_assign(xfer, ctl);
    pt_rt::spawn_detached(co_await boost::asio::this_coro::executor,
                          accept_task(core, std::move(*offer), xfer, std::move(ctl)));
    co_return pt_base::Status{};
}

// Forgets the offer on this node only and sends nothing to its sender. An own or unknown id
// removes nothing, and a download already running goes on with its own copy of the record.
void reject_offer(Core& core, const api::OfferId& id) {
    core.state.with([&](core::State& s) {
        std::erase_if(s.persist.offers,
                      [&](const store::OfferRec& o) { return !o.mine && o.id == id; });
    });
    core.request_save();
}

}  // namespace pt_node::transfer
