#include "share.hpp"

#include <algorithm>
#include <unordered_set>

#include "blake3.hpp"
#include "domains.hpp"
#include "props.hpp"
#include "utf8.hpp"

namespace pt_proto::share {

namespace {

// Reservations ahead of the data, whatever a count claims.
constexpr std::size_t kEntryReserve = 1024;
constexpr std::size_t kComponentReserve = 32;

// The bounded readers of a file list. Each refuses what breaks its limit as
// soon as it can tell, before anything is copied, so a forged list costs no
// more memory than its bytes.
struct BoundedComponent {
    static bool read(Reader& r, std::vector<std::string>& into) {
        std::uint64_t n = r.len();
        if (!r.ok())
            return false;
        if (n > r.remaining()) {
            r.fail();
            return false;
        }
        ByteView v = r.raw(static_cast<std::size_t>(n));
        std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
        if (!pt_text::is_valid_utf8(s) || bad_component(s) || into.size() >= kMaxDepth) {
            r.fail();
            return false;
        }
        into.emplace_back(s);
        return true;
    }
};

struct BoundedPath {
    static bool read(Reader& r, std::vector<std::string>& path) {
        std::uint64_t n = r.len();
        if (!r.ok())
            return false;
        const bool fits = n <= r.remaining();
        if (fits && (n == 0 || n > kMaxDepth)) {
            r.fail();
            return false;
        }
        // A count the input cannot hold reserves nothing and runs out below.
        if (fits)
            path.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kComponentReserve)));
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!BoundedComponent::read(r, path))
                return false;
        }
        return true;
    }
};

struct BoundedEntry {
    static bool read(Reader& r, ManifestEntry& e) {
        if (!BoundedPath::read(r, e.path))
            return false;
        e.size = r.u64();
        e.hash = r.fixed<32>();
        if (!r.ok())
            return false;
        if (e.size > kMaxFileSize) {
            r.fail();
            return false;
        }
        return true;
    }
};

struct BoundedEntries {
    static bool read(Reader& r, std::vector<ManifestEntry>& entries) {
        std::uint64_t n = r.len();
        if (!r.ok())
            return false;
        const bool fits = n <= r.remaining();
        if (fits && n > kMaxEntries) {
            r.fail();
            return false;
        }
        if (fits)
            entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kEntryReserve)));
        for (std::uint64_t i = 0; i < n; ++i) {
            if (entries.size() >= kMaxEntries) {
                r.fail();
                return false;
            }
            ManifestEntry e;
            if (!BoundedEntry::read(r, e))
                return false;
            entries.push_back(std::move(e));
        }
        return true;
    }
};

struct BoundedManifest {
    static bool read(Reader& r, Manifest& m) {
        m.entries.clear();
        if (!BoundedEntries::read(r, m.entries)) {
            m.entries.clear();
            return false;
        }
        return true;
    }
};

}  // namespace

bool bad_component(std::string_view c) {
    if (c.empty() || c.size() > kMaxComponentBytes || c == "." || c == "..")
        return true;
    // Byte scan: in UTF-8 the C1 controls U+0080-U+009F are exactly C2 80 to
    // C2 9F, and no other character's bytes fall below 0x80.
    const auto* p = reinterpret_cast<const unsigned char*>(c.data());
    for (std::size_t i = 0; i < c.size(); ++i) {
        unsigned char b = p[i];
        if (b < 0x20 || b == 0x7F || b == '/' || b == '\\')
            return true;
        if (b == 0xC2 && i + 1 < c.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F)
            return true;
    }
    return false;
}

bool path_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // std::string compares as unsigned bytes (char_traits<char> is memcmp).
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

ProtoResult<Bytes> Manifest::encode() const {
    Writer w;
    put(w, *this);
    if (!w.ok())
        return fail(ProtoError::invalid("serialize"));
    if (w.size() > kMaxManifestBytes)
        return fail(ProtoError::too_large("manifest"));
    return std::move(w).take();
}

ProtoResult<Manifest> Manifest::decode(ByteView bytes) {
    if (bytes.size() > kMaxManifestBytes)
        return fail(ProtoError::too_large("manifest"));
    Reader r(bytes);
    Manifest m;
    if (!BoundedManifest::read(r, m) || !r.ok() || !r.at_end())
        return fail(ProtoError::decode());
    if (auto v = m.validate(); !v)
        return fail(v.error());
    return m;
}

ProtoStatus Manifest::validate() const {
    if (entries.size() > kMaxEntries)
        return fail(ProtoError::too_large("share entries"));
    for (const ManifestEntry& e : entries) {
        if (e.path.empty() || e.path.size() > kMaxDepth)
            return fail(ProtoError::invalid("bad path depth"));
        if (e.size > kMaxFileSize)
            return fail(ProtoError::too_large("file size"));
        for (const std::string& c : e.path) {
            if (bad_component(c))
                return fail(ProtoError::invalid("bad path component"));
        }
    }
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!path_less(entries[i - 1].path, entries[i].path))
            return fail(ProtoError::invalid("entries must be strictly sorted and unique"));
    }
    // Components hold no '/', so a path joined with '/' is unique to it and
    // every proper folder of it is a prefix of the joined text ending just
    // before a '/'.
    std::vector<std::string> joined;
    joined.reserve(entries.size());
    std::unordered_set<std::string_view> paths;
    paths.reserve(entries.size());
    for (const ManifestEntry& e : entries) {
        std::string j;
        for (const std::string& c : e.path) {
            if (!j.empty())
                j += '/';
            j += c;
        }
        joined.push_back(std::move(j));
    }
    for (const std::string& j : joined)
        paths.insert(j);
    for (const std::string& j : joined) {
        std::string_view v(j);
        for (std::size_t pos = v.find('/'); pos != std::string_view::npos;
             pos = v.find('/', pos + 1)) {
            if (paths.contains(v.substr(0, pos)))
                return fail(ProtoError::invalid("a path is both a file and a folder"));
        }
    }
    return {};
}

std::uint64_t Manifest::total_size() const {
    std::uint64_t sum = 0;
    for (const ManifestEntry& e : entries) {
        if (__builtin_add_overflow(sum, e.size, &sum))
            return UINT64_MAX;
    }
    return sum;
}

ProtoStatus Manifest::matches_header(const ShareHeader& header) const {
    if (entries.size() != static_cast<std::uint64_t>(header.count) ||
        total_size() != header.total_size)
        return fail(ProtoError::invalid("manifest does not match the signed header"));
    return {};
}

ProtoStatus ShareSet::validate() const {
    if (shares.size() > kMaxSharesInSet)
        return fail(ProtoError::too_large("shares in a set"));
    if (nick.size() > kMaxNickBytes)
        return fail(ProtoError::too_large("nick"));
    if (addrs.size() > kMaxAddrs)
        return fail(ProtoError::too_large("addresses"));
    for (const std::string& a : addrs) {
        if (a.empty() || a.size() > kMaxAddrBytes)
            return fail(ProtoError::too_large("addresses"));
        for (char32_t c : pt_text::code_points(a)) {
            if (pt_text::is_control(c))
                return fail(ProtoError::too_large("addresses"));
        }
    }
    struct IdHash {
        std::size_t operator()(const Id16& id) const noexcept {
            std::size_t h;
            std::memcpy(&h, id.data(), sizeof h);
            return h;
        }
    };
    std::unordered_set<Id16, IdHash> seen;
    for (const ShareHeader& h : shares) {
        if (h.name.size() > kMaxShareNameBytes)
            return fail(ProtoError::too_large("share name"));
        if (h.count > kMaxEntries)
            return fail(ProtoError::too_large("share entries"));
        if (h.manifest_size == 0 || h.manifest_size > kMaxManifestBytes)
            return fail(ProtoError::too_large("manifest"));
        if (h.total_size > kMaxShareTotal)
            return fail(ProtoError::too_large("share size"));
        if (h.room != room)
            return fail(ProtoError::invalid("share header for another room"));
        if (!seen.insert(h.id).second)
            return fail(ProtoError::invalid("duplicate share id in set"));
    }
    return {};
}

Id16 effective_id(const RoomId& room, const PeerKey& owner, const Id16& id) {
    pt_hash::Hasher h = pt_hash::Hasher::derive_key(domains::kShareIdContext);
    h.update(room.bytes);
    h.update(owner.bytes);
    h.update(id);
    pt_hash::Hash full = h.finalize();
    Id16 out;
    std::memcpy(out.data(), full.data(), out.size());
    return out;
}

// ---- encodings ----

void put(Writer& w, const ManifestEntry& v) {
    pt_proto::put(w, v.path);
    w.u64(v.size);
    w.raw(v.hash);
}
void get(Reader& r, ManifestEntry& v) {
    if (!BoundedEntry::read(r, v))
        r.fail();
}

void put(Writer& w, const Manifest& v) {
    w.len(v.entries.size());
    for (const ManifestEntry& e : v.entries)
        put(w, e);
}
void get(Reader& r, Manifest& v) {
    if (!BoundedManifest::read(r, v))
        r.fail();
}

void put(Writer& w, const ShareHeader& v) {
    put_fields(w, v.room, v.id, v.name, v.count, v.total_size, v.manifest_root, v.manifest_size,
               v.first_seen_ms);
}
void get(Reader& r, ShareHeader& v) {
    get_fields(r, v.room, v.id, v.name, v.count, v.total_size, v.manifest_root, v.manifest_size,
               v.first_seen_ms);
}

void put(Writer& w, const ShareSet& v) {
    put_fields(w, v.room, v.owner, v.seq, v.nick, v.addrs, v.shares);
}
void get(Reader& r, ShareSet& v) {
    get_fields(r, v.room, v.owner, v.seq, v.nick, v.addrs, v.shares);
}

void put(Writer& w, const Alive& v) {
    put_fields(w, v.room, v.member, v.set_seq, v.seq, v.leaving);
}
void get(Reader& r, Alive& v) {
    get_fields(r, v.room, v.member, v.set_seq, v.seq, v.leaving);
}

}  // namespace pt_proto::share
