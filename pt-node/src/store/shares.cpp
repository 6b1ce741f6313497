// shares.v2.json and the `shares` folder: file lists and local metadata.
#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "json.hpp"
#include "store/store.hpp"

namespace json = pt_base::json;
using json::opt;
using json::req;
namespace st = pt_node::store;

template <>
struct json::Record<st::ShareRec> {
    // The table is built once, at the first call, and shared from then on. The explicit true for
    // searchable repeats the member's own initial value; keep the two in step.
    static const auto& fields() {
        static const auto f = std::tuple{
            req("id", &st::ShareRec::id),
            req("room", &st::ShareRec::room),
            req("from", &st::ShareRec::from),
            req("from_nick", &st::ShareRec::from_nick),
            req("name", &st::ShareRec::name),
            req("count", &st::ShareRec::count),
            req("total_size", &st::ShareRec::total_size),
            req("manifest_root", &st::ShareRec::manifest_root),
            req("manifest_size", &st::ShareRec::manifest_size),
            req("mine", &st::ShareRec::mine),
            opt("root_dir", &st::ShareRec::root_dir),
            opt("raw", &st::ShareRec::raw),
            opt("searchable", &st::ShareRec::searchable, true),
            opt("first_seen_ms", &st::ShareRec::first_seen_ms),
        };
        return f;
    }
};

// size, seconds and nanoseconds take a byte each at least.
template <>
inline constexpr std::size_t pt_proto::kMinEncoded<st::FileStamp> = 3;

namespace pt_node::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSharesName = "shares.v2.json";
constexpr std::string_view kManifestExt = ".manifest";

}  // namespace

// One triple per file: size (u64), seconds (u64), nanoseconds (u32).
void put(pt_proto::Writer& w, const FileStamp& s) {
    w.u64(s.size);
    w.u64(s.mtime_secs);
    w.u32(s.mtime_nanos);
}
// Must read in the order in which put writes: the numbers carry nothing that tells them apart.
void get(pt_proto::Reader& r, FileStamp& s) {
    s.size = r.u64();
    s.mtime_secs = r.u64();
    s.mtime_nanos = r.u32();
}

Bytes encode_local_meta(const std::vector<FileStamp>& stamps) {
    pt_proto::Writer w;
    put(w, stamps);
    return std::move(w).take();
}

Result<std::vector<FileStamp>> decode_local_meta(ByteView bytes) {
    return pt_proto::to_result(pt_proto::msg::from_front<std::vector<FileStamp>>(bytes));
}

// Tests against the type load_shares parses, but does not look at mine: a list holding only other
// peers' shares still counts as intact.
bool parses_as_share_list(ByteView bytes) {
    return json::from_text<std::vector<ShareRec>>(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        .has_value();
}

Result<std::vector<ShareRec>> Store::load_shares() {
    auto bytes = read_file(dir_ / kSharesName);
    note_read(kSharesName, bytes.has_value());
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    if (!*bytes)
        return std::vector<ShareRec>();
    const Bytes& b = **bytes;
    // Unparsable: at start-up the damaged file has already been moved aside
    // and reported, so the node starts with no shares.
    auto recs = json::from_text<std::vector<ShareRec>>(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!recs)
        return std::vector<ShareRec>();
    // Applies the same rule as save_shares: only own shares belong in this document, so a foreign
    // record found in it is dropped.
    std::erase_if(*recs, [](const ShareRec& r) { return !r.mine; });
    return std::move(*recs);
}

// Takes the full list, room-mates' shares included, and writes just the own ones. An empty
// selection is still written, which is how the last own share disappears from disk.
Status Store::save_shares(const std::vector<ShareRec>& shares) {
    std::vector<ShareRec> mine;
    for (const auto& r : shares)
        if (r.mine)
            mine.push_back(r);
    auto text = json::to_compact(mine);
    if (!text)
        return std::unexpected(std::move(text.error()));
    // Comes after the encoding and right before the write: if the earlier read of this file
    // failed, it must be readable or gone now, or the save stops here.
    auto st = check_not_unread(kSharesName);
    if (!st)
        return st;
    return atomic_write(dir_ / kSharesName, pt_base::as_bytes(*text));
}

// The 16 id bytes become 32 hex digits, followed by ".manifest". gc_manifests_in turns such names
// back into ids, so the two must change together.
fs::path Store::manifest_path(const ShareId& id) const {
    return shares_dir() / (pt_base::hex_encode(id) + std::string(kManifestExt));
}

// Shares the stem with the file list, but the other extension keeps it out of gc_manifests_in's
// reach.
fs::path Store::local_meta_path(const ShareId& id) const {
    return shares_dir() / (pt_base::hex_encode(id) + ".local");
}

// A missing file and a failed read look the same to the caller: no list.
std::optional<Bytes> Store::read_manifest(const ShareId& id) {
    auto r = read_file(manifest_path(id));
    if (!r || !*r)
        return std::nullopt;
    return std::move(**r);
}

Status Store::write_manifest(const ShareId& id, ByteView bytes) {
    auto st = make_dirs(shares_dir());
    if (!st)
        return st;
    return atomic_write(manifest_path(id), bytes);
}

// Stamps that do not decode are treated like absent ones, so the caller gets a full list or
// nothing.
std::optional<std::vector<FileStamp>> Store::read_local_meta(const ShareId& id) {
    auto r = read_file(local_meta_path(id));
    if (!r || !*r)
        return std::nullopt;
    auto list = decode_local_meta(**r);
    if (!list)
        return std::nullopt;
    return std::move(*list);
}

Status Store::write_local_meta(const ShareId& id, const std::vector<FileStamp>& stamps) {
    auto st = make_dirs(shares_dir());
    if (!st)
        return st;
    return atomic_write(local_meta_path(id), encode_local_meta(stamps));
}

void Store::delete_share_files(const ShareId& id) {
    ::unlink(manifest_path(id).c_str());
    ::unlink(local_meta_path(id).c_str());
}

// Deletes file lists, oldest first, until the rest fits the budget. Lists in `keep` are neither
// deleted nor counted. With a budget of 100 and candidates of 60, 50 and 30 bytes from old to new,
// the total is 140; removing the first leaves 80 and the loop stops.
void gc_manifests_in(const fs::path& folder, std::uint64_t budget, const std::set<ShareId>& keep) {
    struct Candidate {
        fs::path path;
        struct timespec mtime;
        std::uint64_t size;
    };
    std::vector<Candidate> cands;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // The listing broke off: trim among what was listed.
        if (ec)
            break;
        std::string name = it->path().filename().string();
        if (name.size() < kManifestExt.size() || !name.ends_with(kManifestExt))
            continue;
        std::string_view stem(name.data(), name.size() - kManifestExt.size());
        // Only the form this store writes: 32 lower-case hex digits.
        auto id = pt_base::hex_decode(stem, 16);
        if (!id)
            continue;
        ShareId sid;
        std::copy(id->begin(), id->end(), sid.begin());
        if (keep.contains(sid))
            continue;
        struct stat st;
        // Looks at the entry itself and not at a link's target, because the entry is what unlink
        // removes. One that vanished meanwhile is passed over.
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        cands.push_back({it->path(), st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        // Nanoseconds decide between files written within the same second; full ties stay in
        // listing order.
        if (a.mtime.tv_sec != b.mtime.tv_sec)
            return a.mtime.tv_sec < b.mtime.tv_sec;
        return a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    std::uint64_t total = 0;
    for (const auto& c : cands)
        total += c.size;
    for (const auto& c : cands) {
        if (total <= budget)
            break;
        // Only a successful removal lowers the total, so a file that cannot be deleted makes the
        // loop go on to the next newer one.
        if (::unlink(c.path.c_str()) == 0)
            total -= c.size;
    }
}

}  // namespace pt_node::store
