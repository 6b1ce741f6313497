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

namespace pt_node::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSharesName = "shares.v2.json";
constexpr std::string_view kManifestExt = ".manifest";

void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Reads a variable-length integer of at most `max_len` bytes whose last
// allowed byte is at most `last_max` (u64: 10 and 0x01; u32: 5 and 0x0F).
bool get_varint(ByteView in, std::size_t& pos, std::size_t max_len, std::uint8_t last_max,
                std::uint64_t& out) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < max_len; ++i) {
        if (pos >= in.size()) return false;
        std::uint8_t b = in[pos++];
        if (i + 1 == max_len && b > last_max) return false;
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            out = v;
            return true;
        }
    }
    return false;
}

}  // namespace

Bytes encode_local_meta(const std::vector<FileStamp>& stamps) {
    Bytes out;
    out.reserve(2 + stamps.size() * 12);
    put_varint(out, stamps.size());
    for (const auto& s : stamps) {
        put_varint(out, s.size);
        put_varint(out, s.mtime_secs);
        put_varint(out, s.mtime_nanos);
    }
    return out;
}

Result<std::vector<FileStamp>> decode_local_meta(ByteView bytes) {
    std::size_t pos = 0;
    std::uint64_t count = 0;
    if (!get_varint(bytes, pos, 10, 0x01, count)) return pt_base::fail("bad local metadata count");
    std::vector<FileStamp> out;
    // Each entry takes at least three bytes: reserve no more than the input
    // could hold, whatever the count claims.
    out.reserve(std::min<std::uint64_t>(count, (bytes.size() - pos) / 3));
    for (std::uint64_t i = 0; i < count; ++i) {
        FileStamp s;
        std::uint64_t nanos = 0;
        if (!get_varint(bytes, pos, 10, 0x01, s.size) ||
            !get_varint(bytes, pos, 10, 0x01, s.mtime_secs) ||
            !get_varint(bytes, pos, 5, 0x0F, nanos))
            return pt_base::fail("bad local metadata entry " + std::to_string(i));
        s.mtime_nanos = static_cast<std::uint32_t>(nanos);
        out.push_back(s);
    }
    return out;
}

Result<std::vector<ShareRec>> Store::load_shares() {
    auto bytes = read_file(dir_ / kSharesName);
    note_read(kSharesName, bytes.has_value());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::vector<ShareRec>();
    const Bytes& b = **bytes;
    // Unparsable: at start-up the damaged file has already been moved aside
    // and reported, so the node starts with no shares.
    auto recs = json::from_text<std::vector<ShareRec>>(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!recs) return std::vector<ShareRec>();
    std::erase_if(*recs, [](const ShareRec& r) { return !r.mine; });
    return std::move(*recs);
}

Status Store::save_shares(const std::vector<ShareRec>& shares) {
    std::vector<ShareRec> mine;
    for (const auto& r : shares)
        if (r.mine) mine.push_back(r);
    auto text = json::to_compact(mine);
    if (!text) return std::unexpected(std::move(text.error()));
    auto st = check_not_unread(kSharesName);
    if (!st) return st;
    return atomic_write(dir_ / kSharesName, pt_base::as_bytes(*text));
}

fs::path Store::manifest_path(const ShareId& id) const {
    return shares_dir() / (pt_base::hex_encode(id) + std::string(kManifestExt));
}

fs::path Store::local_meta_path(const ShareId& id) const {
    return shares_dir() / (pt_base::hex_encode(id) + ".local");
}

std::optional<Bytes> Store::read_manifest(const ShareId& id) {
    auto r = read_file(manifest_path(id));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
}

Status Store::write_manifest(const ShareId& id, ByteView bytes) {
    auto st = make_dirs(shares_dir());
    if (!st) return st;
    return atomic_write(manifest_path(id), bytes);
}

std::optional<std::vector<FileStamp>> Store::read_local_meta(const ShareId& id) {
    auto r = read_file(local_meta_path(id));
    if (!r || !*r) return std::nullopt;
    auto list = decode_local_meta(**r);
    if (!list) return std::nullopt;
    return std::move(*list);
}

Status Store::write_local_meta(const ShareId& id, const std::vector<FileStamp>& stamps) {
    auto st = make_dirs(shares_dir());
    if (!st) return st;
    return atomic_write(local_meta_path(id), encode_local_meta(stamps));
}

void Store::delete_share_files(const ShareId& id) {
    ::unlink(manifest_path(id).c_str());
    ::unlink(local_meta_path(id).c_str());
}

void gc_manifests_in(const fs::path& folder, std::uint64_t budget, const std::set<ShareId>& keep) {
    struct Candidate {
        fs::path path;
        struct timespec mtime;
        std::uint64_t size;
    };
    std::vector<Candidate> cands;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::string name = it->path().filename().string();
        if (name.size() < kManifestExt.size() || !name.ends_with(kManifestExt)) continue;
        std::string_view stem(name.data(), name.size() - kManifestExt.size());
        // Only the form this store writes: 32 lower-case hex digits.
        auto id = pt_base::hex_decode(stem, 16);
        if (!id) continue;
        ShareId sid;
        std::copy(id->begin(), id->end(), sid.begin());
        if (keep.contains(sid)) continue;
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        cands.push_back({it->path(), st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        return a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    std::uint64_t total = 0;
    for (const auto& c : cands) total += c.size;
    for (const auto& c : cands) {
        if (total <= budget) break;
        if (::unlink(c.path.c_str()) == 0) total -= c.size;
    }
}

}  // namespace pt_node::store
