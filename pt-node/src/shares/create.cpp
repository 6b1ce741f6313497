#include "shares/create.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "blocking.hpp"
#include "core/abort_on_drop.hpp"
#include "names.hpp"
#include "share.hpp"
#include "shares/indexing.hpp"
#include "shares/records.hpp"
#include "shares/scanning.hpp"
#include "shares/sets.hpp"
#include "shares/shares_state.hpp"
#include "task.hpp"
#include "time.hpp"

namespace pt_node::shares {

namespace {

namespace share = pt_proto::share;

constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// Whether the node itself is a member of the room.
bool own_member_of(Core& core, const api::RoomId& room) {
    return core.membership().is_member(room, core.public_key);
}

// What the hashing job and the progress ticker share.
struct HashJob {
    std::atomic<std::uint64_t> finished{0};
    std::vector<std::optional<Hashed>> slots;
};

pt_base::Status too_large(std::string_view what) {
    return std::unexpected(pt_proto::ProtoError::too_large(what).to_error());
}

}  // namespace

boost::asio::awaitable<pt_base::Status> share_preview(std::shared_ptr<Core> core,
                                                      api::cmd::PreviewShare cmd) {
    auto job = [path = cmd.path, hidden = cmd.include_hidden, home = core->env->get("HOME")] {
        return scan(path, hidden, home_folder(home));
    };
    auto r = co_await pt_rt::spawn_blocking(std::move(job));
    if (r && !*r)
        r = std::unexpected(r->error());
    if (!r)
        co_return std::unexpected(r.error());
    const Scan& s = **r;
    core->emit(api::Event::SharePreview{cmd.path, s.warnings, s.files.size(), s.total, s.hidden,
                                        s.links, s.skipped, s.bad_names});
    co_return pt_base::Status{};
}

boost::asio::awaitable<pt_base::Status> share_create(std::shared_ptr<Core> core,
                                                     api::cmd::CreateShare cmd) {
    const api::RoomId room = cmd.room;
    // Only a member shares with a room.
    if (!own_member_of(*core, room))
        co_return pt_base::fail("you are not in that room");

    // Scan.
    auto scan_job = [path = cmd.path, hidden = cmd.include_hidden, home = core->env->get("HOME")] {
        return scan(path, hidden, home_folder(home));
    };
    auto scanned = co_await pt_rt::spawn_blocking(std::move(scan_job));
    if (scanned && !*scanned)
        scanned = std::unexpected(scanned->error());
    if (!scanned)
        co_return std::unexpected(scanned.error());
    auto s = std::make_shared<const Scan>(std::move(**scanned));
    if (s->files.empty())
        co_return pt_base::fail(
            "there is nothing to share in there (empty folder, or everything was hidden)");

    // The user told what is being prepared.
    const std::size_t n = s->files.size();
    core->sys(
        room, api::kNoticeInfo,
        "Preparing \"" +
            pt_proto::names::display_safe(s->name, pt_proto::names::kQuotedShareNameClusters) +
            "\": " + std::to_string(n) + (n == 1 ? " file…" : " files…"));

    // Hash, with the progress ticker beside it.
    auto job = std::make_shared<HashJob>();
    const auto ex = co_await boost::asio::this_coro::executor;
    auto ticker = [](std::shared_ptr<Core> c, std::shared_ptr<HashJob> j, fs::path path,
                     std::uint64_t total) -> boost::asio::awaitable<void> {
        pt_rt::Interval every(kProgressEvery, c->clock);
        for (;;) {
            co_await every.tick();
            c->emit(api::Event::ShareProgress{path, j->finished.load(), total});
        }
    };
    // Held by this frame: when the command's task is aborted in the hashing
    // wait below, the frame goes and takes the ticker with it (a dropped
    // Task handle alone would leave it ticking after the node stopped).
    core::AbortOnDrop ticks(pt_rt::spawn(ex, ticker(core, job, cmd.path, s->files.size())));
    auto hashing = [core, job, s] {
        HashSettings settings;
        // A big file alone would otherwise leave most processors idle; with
        // several big files at once the threads share them.
        settings.threads = std::max(1u, std::thread::hardware_concurrency());
        settings.cancel = &core->stopping;
        job->slots =
            hash_files(s->files, s->root, kHashWorkers, settings, core->stopping, job->finished);
    };
    auto hashed = co_await pt_rt::spawn_blocking(std::move(hashing));
    // The hashes, unless hashing failed.
    ticks.abort();
    if (!hashed)
        co_return std::unexpected(hashed.error());
    if (core->stopping.load())
        co_return pt_base::fail("shutting down");

    // The file list from the files that could be read.
    share::Manifest manifest;
    std::vector<store::FileStamp> stamps;
    std::uint64_t unread = 0;
    for (std::size_t i = 0; i < s->files.size(); ++i) {
        const auto& slot = job->slots[i];
        if (!slot) {
            ++unread;
            continue;
        }
        manifest.entries.push_back(
            share::ManifestEntry{share::Path(s->files[i].rel), slot->size, slot->hash});
        stamps.push_back(store::FileStamp{slot->size, slot->mtime_secs, slot->mtime_nanos});
    }
    if (manifest.entries.empty())
        co_return pt_base::fail("none of those files could be read");

    // The file list checked and encoded.
    if (auto v = manifest.validate(); !v)
        co_return std::unexpected(v.error().to_error());
    auto encoded = manifest.encode();
    if (!encoded)
        co_return std::unexpected(encoded.error().to_error());
    store::ShareRec rec;
    randombytes_buf(rec.raw.data(), rec.raw.size());
    rec.id = share::effective_id(room, core->public_key, rec.raw);
    rec.room = room.bytes;
    rec.from = core->public_key.bytes;
    rec.from_nick = core->nick_of(core->public_key);
    rec.name = pt_proto::names::display_safe_bytes(
        s->name, pt_proto::names::kShownShareNameClusters, pt_proto::share::kMaxShareNameBytes);
    if (rec.name.empty())
        rec.name = "share";
    rec.count = static_cast<std::uint32_t>(manifest.entries.size());
    rec.total_size = manifest.total_size();
    rec.manifest_root = pt_hash::hash(*encoded);
    rec.manifest_size = encoded->size();
    rec.mine = true;
    rec.root_dir = s->root;
    rec.searchable = true;
    rec.first_seen_ms = core->now_ms();

    // What the share set's header may carry.
    if (rec.name.size() > share::kMaxShareNameBytes)
        co_return too_large("share name");
    if (manifest.entries.size() > share::kMaxEntries)
        co_return too_large("share entries");
    if (encoded->empty() || encoded->size() > share::kMaxManifestBytes)
        co_return too_large("manifest");
    if (rec.total_size > share::kMaxShareTotal)
        co_return too_large("share size");

    // 10, 11, 12 on a blocking thread: files, record, share set, list.
    auto store_job = [core, rec, bytes = std::move(*encoded), stamps = std::move(stamps),
                      room]() -> pt_base::Result<pt_proto::sign::Signed> {
        if (auto w = core->store->write_manifest(rec.id, bytes); !w)
            return std::unexpected(w.error());
        if (auto w = core->store->write_local_meta(rec.id, stamps); !w)
            return std::unexpected(w.error());
        core->shares.records.with([&](auto& list) { list.push_back(rec); });
        auto set = sets::rebuild_my_set(*core, room);
        if (!set) {
            core->shares.records.with([&](auto& list) {
                std::erase_if(list, [&](const store::ShareRec& r) { return r.id == rec.id; });
            });
            core->store->delete_share_files(rec.id);
            return std::unexpected(set.error());
        }
        save_shares(*core);
        return set;
    };
    auto stored = co_await pt_rt::spawn_blocking(std::move(store_job));
    if (stored && !*stored)
        stored = std::unexpected(stored->error());
    if (!stored)
        co_return std::unexpected(stored.error());
    // The interface announces the new share from this event, as it does
    // every room-mate's; what the scan left out the preview has shown.
    core->emit(api::Event::Share{share_info(*core, rec)});
    // Files that could not be read while hashing are news, though.
    if (unread > 0)
        core->sys(room, api::kNoticeWarning,
                  (unread == 1 ? std::string("1 file") : std::to_string(unread) + " files") +
                      " could not be read and " + (unread == 1 ? "was" : "were") +
                      " left out of \"" + rec.name + "\".");

    // The list cached and indexed; the room gets the new share set.
    auto shared = std::make_shared<const share::Manifest>(std::move(manifest));
    cache_manifest(*core, rec.id, shared);
    co_await index::index_share(core, rec, shared);
    sets::push_set(ex, core, room, **stored, {});
    co_return pt_base::Status{};
}

}  // namespace pt_node::shares
