// Serving one file of one of this node's own shares (kind 65).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include "blake3.hpp"
#include "blocking.hpp"
#include "core/conns.hpp"
#include "core/core.hpp"
#include "share.hpp"
#include "transfer/part_files.hpp"
#include "transfer/serve.hpp"

namespace pt_node::transfer {

namespace {

using pt_proto::msg::FetchFileRequest;

// The file a request names, checked against its share's records.
struct Checked {
    std::filesystem::path path;
    std::string name;
    std::uint64_t size = 0;
    pt_hash::Hash hash{};
    Mtime mtime;
};
using CheckOutcome = std::variant<Checked, FetchReply>;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The share's file list: the cached one, else the stored one when it still
// is the list the record announces. (The shares work's
// load_manifest_cached is this lookup; it also fills the cache.)
std::shared_ptr<const pt_proto::share::Manifest> manifest_of(core::Core& core,
                                                             const store::ShareRec& rec) {
    {
        auto cache = core.manifests.lock();
        if (auto it = cache->find(rec.id); it != cache->end())
            return it->second;
    }
    auto bytes = core.store->read_manifest(rec.id);
    if (!bytes || pt_hash::hash(*bytes) != rec.manifest_root)
        return nullptr;
    auto m = pt_proto::share::Manifest::decode(*bytes);
    if (!m || m->entries.size() != rec.count || m->total_size() != rec.total_size)
        return nullptr;
    return std::make_shared<const pt_proto::share::Manifest>(std::move(*m));
}

// The recorded size and time of the share's files (the shares work's
// local_meta: cache, then the share's .local file).
std::shared_ptr<const std::vector<store::FileStamp>> stamps_of(core::Core& core,
                                                               const store::ShareId& id) {
    {
        auto cache = core.local_meta.lock();
        if (auto it = cache->find(id); it != cache->end())
            return it->second;
    }
    auto stamps = core.store->read_local_meta(id);
    if (!stamps)
        return nullptr;
    return std::make_shared<const std::vector<store::FileStamp>>(std::move(*stamps));
}

// Reaches the file by walking its components from the share's folder
// without following a link anywhere below it (as the shares work's
// path_has_no_links does); its metadata, or nothing.
std::optional<struct stat> stat_no_links(const std::filesystem::path& root,
                                         const pt_proto::share::Path& components) {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || components.size() == 0)
        return std::nullopt;
    std::optional<Fd> cur;
    int at = dir.get();
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const std::string comp(components[i]);
        int next = ::openat(at, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return std::nullopt;
        cur.emplace(next);
        at = next;
    }
    struct stat st;
    const std::string last(components[components.size() - 1]);
    if (::fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

CheckOutcome check_share_file(core::Core& core, const store::ShareRec& rec,
                              const FetchFileRequest& req) {
    auto manifest = manifest_of(core, rec);
    if (!manifest)
        return FetchReply::Gone{};
    if (req.index >= manifest->entries.size())
        return FetchReply::BadRequest{};
    const auto& entry = manifest->entries[req.index];
    if (!req.validate(entry.size))
        return FetchReply::BadRequest{};
    if (!rec.root_dir)
        return FetchReply::Gone{};
    auto st = stat_no_links(*rec.root_dir, entry.path);
    if (!st)
        return FetchReply::Changed{};
    auto stamps = stamps_of(core, rec.id);
    if (!stamps || req.index >= stamps->size())
        return FetchReply::Changed{};
    const auto& stamp = (*stamps)[req.index];
    const auto mtime = mtime_of(*st).value_or(std::pair<std::uint64_t, std::uint32_t>{0, 0});
    // A regular file (no folder, link, FIFO, socket or device) of the listed
    // and recorded size with the recorded time.
    if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != entry.size ||
        stamp.size != entry.size || mtime.first != stamp.mtime_secs ||
        mtime.second != stamp.mtime_nanos)
        return FetchReply::Changed{};
    Checked c;
    c.path = *rec.root_dir;
    for (const auto& part : entry.path.parts())
        c.path /= part;
    c.name = std::string(entry.path[entry.path.size() - 1]);
    c.size = entry.size;
    c.hash = entry.hash;
    c.mtime = mtime_of(*st);
    return c;
}

}  // namespace

ServedKey served_file_key(const store::ShareId& share, std::uint32_t index) {
    std::array<std::uint8_t, 20> in{};
    std::copy(share.begin(), share.end(), in.begin());
    for (int i = 0; i < 4; ++i)
        in[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
    const auto h = pt_hash::hash(pt_hash::ByteView(in));
    ServedKey k{};
    std::copy_n(h.begin(), k.size(), k.begin());
    return k;
}

boost::asio::awaitable<pt_base::Status> on_fetch_file(CorePtr core, api::PeerKey peer,
                                                      pt_net::SendStream& send, pt_net::RecvStream&,
                                                      pt_proto::ByteView body) {
    auto req = pt_proto::msg::from_body<FetchFileRequest>(body);
    if (!req)
        co_return std::unexpected(req.error().to_error());
    SendHalf tx = std::make_shared<pt_net::SendStream>(std::move(send));
    if (!core::is_member_of(*core, req->room, peer))
        co_return co_await reply(*tx, FetchReply::NotAllowed{});
    // The index of a share's file list is not a file.
    if (req->index == 0xFFFFFFFFu)
        co_return co_await reply(*tx, FetchReply::BadRequest{});
    auto rec = core->shares.with([&](std::vector<store::ShareRec>& shares)
                                     -> std::optional<store::ShareRec> {
        for (const auto& s : shares)
            if (s.mine && s.room == req->room.bytes && s.raw == req->share)
                return s;
        return std::nullopt;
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
    file.key = served_file_key(rec->id, req->index);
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

}  // namespace pt_node::transfer
