// Serving one file of one of this node's own shares (kind 65).
#include <sys/stat.h>

#include <variant>

#include "blake3.hpp"
#include "blocking.hpp"
#include "conn/conns.hpp"
#include "core/core.hpp"
#include "msg.hpp"
#include "share.hpp"
#include "shares/records.hpp"
#include "shares/scanning.hpp"
#include "transfer/part_files.hpp"
#include "transfer/reply.hpp"
#include "transfer/serve.hpp"
#include "transfer/single_flight.hpp"
#include "transfer/transfer_state.hpp"

namespace pt_node::transfer {

namespace {

using pt_proto::msg::FetchFileRequest;

// Files up to this size have their outboard computed with the request's
// checks when it is not cached.
constexpr std::uint64_t kHashWithCheck = 1 << 20;

// The file a request names, checked against its share's records.
struct Checked {
    std::filesystem::path path;
    std::string name;
    std::uint64_t size = 0;
    pt_hash::Hash hash{};
    Mtime mtime;
};
using CheckOutcome = std::variant<Checked, FetchReply>;

CheckOutcome check_share_file(core::Core& core, const store::ShareRec& rec,
                              const FetchFileRequest& req) {
    auto manifest = shares::load_manifest_cached(core, rec);
    if (!manifest)
        return FetchReply::Gone{};
    if (req.index >= manifest->entries.size())
        return FetchReply::BadRequest{};
    const auto& entry = manifest->entries[req.index];
    if (!req.validate(entry.size))
        return FetchReply::BadRequest{};
    if (!rec.root_dir)
        return FetchReply::Gone{};
    // An entry without components names the share's folder itself: no file.
    if (entry.path.size() == 0)
        return FetchReply::Changed{};
    const auto rel = entry.path.parts();
    std::filesystem::path path = *rec.root_dir;
    for (const auto& part : rel)
        path /= part;
    // No link anywhere below the share's folder, then the file's own
    // metadata, its last component not followed.
    if (!shares::path_has_no_links(*rec.root_dir, rel))
        return FetchReply::Changed{};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return FetchReply::Changed{};
    auto stamps = shares::local_meta(core, rec.id);
    if (!stamps || req.index >= stamps->size())
        return FetchReply::Changed{};
    const auto& stamp = (*stamps)[req.index];
    const auto mtime = mtime_of(st).value_or(std::pair<std::uint64_t, std::uint32_t>{0, 0});
    // A regular file (no folder, link, FIFO, socket or device) of the listed
    // and recorded size with the recorded time.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size ||
        stamp.size != entry.size || mtime.first != stamp.mtime_secs ||
        mtime.second != stamp.mtime_nanos)
        return FetchReply::Changed{};
    // A small file's outboard costs less to compute here, on this thread,
    // than to have it computed by a job of its own after admission; a large
    // one is left to the single flight, which tells waiters it prepares.
    const ServedKey key = shares::served_key(rec.id, req.index);
    if (entry.size <= kHashWithCheck &&
        !core.transfer.xfer.served.lock()->get(key, core.clock.now())) {
        auto computed = hash_file_blocking(path, entry.size, nullptr);
        if (!computed && computed.error().changed)
            return FetchReply::Changed{};
        if (computed) {
            if (computed->outboard.root != entry.hash)
                return FetchReply::Changed{};
            core.transfer.xfer.served.lock()->insert(
                key, std::make_shared<const Served>(std::move(*computed)), core.clock.now());
        }
        // A failed read is met again, and reported, by the single flight.
    }
    Checked c;
    c.path = std::move(path);
    c.name = std::string(entry.path[entry.path.size() - 1]);
    c.size = entry.size;
    c.hash = entry.hash;
    c.mtime = mtime_of(st);
    return c;
}

}  // namespace

boost::asio::awaitable<pt_base::Status> on_fetch_file(CorePtr core, api::PeerKey peer,
                                                      pt_net::SendStream& send, pt_net::RecvStream&,
                                                      pt_proto::ByteView body) {
    auto req = pt_proto::msg::from_body<FetchFileRequest>(body);
    if (!req)
        co_return std::unexpected(req.error().to_error());
    SendHalf tx = std::make_shared<pt_net::SendStream>(std::move(send));
    if (!conn::is_member_of(*core, req->room, peer))
        co_return co_await reply(*tx, FetchReply::NotAllowed{});
    // The index of a share's file list is not a file.
    if (req->index == shares::kManifestEntry)
        co_return co_await reply(*tx, FetchReply::BadRequest{});
    auto rec = shares::find_record(*core, [&](const store::ShareRec& s) {
        return s.mine && s.room == req->room.bytes && s.raw == req->share;
    });
    if (!rec)
        co_return co_await reply(*tx, FetchReply::Gone{});
    auto job = [core, rec = *rec, r = *req] { return check_share_file(*core, rec, r); };
    auto checked = co_await pt_rt::spawn_blocking(std::move(job));
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    if (auto* refusal = std::get_if<FetchReply>(&*checked))
        co_return co_await reply(*tx, *refusal);
    auto& c = std::get<Checked>(*checked);
    ServeFile file;
    file.key = shares::served_key(rec->id, req->index);
    file.path = std::move(c.path);
    file.size = c.size;
    file.expected_root = c.hash;
    file.mtime = c.mtime;
    file.name = std::move(c.name);
    file.room = req->room;
    file.ranges = std::move(req->ranges);
    file.tracked = true;
    co_return co_await serve_file(std::move(core), peer, std::move(tx), std::move(file));
}

boost::asio::awaitable<pt_base::Status> on_fetch_manifest(CorePtr core, api::PeerKey peer,
                                                          pt_net::SendStream& send,
                                                          pt_proto::ByteView body) {
    using pt_proto::FetchReply;
    // The request decoded.
    auto req = pt_proto::msg::from_body<pt_proto::msg::FetchManifestRequest>(body);
    if (!req)
        co_return std::unexpected(req.error().to_error());
    SendHalf tx = std::make_shared<pt_net::SendStream>(std::move(send));
    // Only a member may ask, and only for this node's own shares.
    if (!conn::is_member_of(*core, req->room, peer))
        co_return co_await reply(*tx, FetchReply::NotAllowed{});
    if (req->owner != core->public_key)
        co_return co_await reply(*tx, FetchReply::Gone{});
    // The share record.
    const ShareId id = pt_proto::share::effective_id(req->room, core->public_key, req->share);
    auto rec = shares::find_record(*core, [&](const store::ShareRec& r) {
        return r.mine && r.id == id && r.room == req->room.bytes &&
               r.manifest_root == req->manifest_root;
    });
    if (!rec)
        co_return co_await reply(*tx, FetchReply::Gone{});
    // The range asked for must fit the list.
    if (!req->validate(rec->manifest_size))
        co_return co_await reply(*tx, FetchReply::BadRequest{});
    // The stored list, not followed through a link.
    const auto path = core->store->manifest_path(rec->id);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != rec->manifest_size)
        co_return co_await reply(*tx, FetchReply::Gone{});
    // The list served as a file of its own.
    ServeFile file;
    file.key = shares::served_key(rec->id, shares::kManifestEntry);
    file.path = path;
    file.size = rec->manifest_size;
    file.expected_root = rec->manifest_root;
    file.name = rec->name + " (file list)";
    file.room = req->room;
    file.ranges = std::move(req->ranges);
    file.tracked = false;
    co_return co_await serve_file(std::move(core), peer, std::move(tx), std::move(file));
}

}  // namespace pt_node::transfer
