#include "share.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "blake3.hpp"
#include "domains.hpp"
#include "props.hpp"
#include "utf8.hpp"

namespace pt_proto::share {

namespace {

// A component's length in front of its bytes, as in the encoding.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Reads the length at `at` (written by put_varint, so well formed) and moves
// `at` to the component's first byte.
std::size_t get_varint(const std::string& in, std::size_t& at) {
    std::size_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        auto b = static_cast<unsigned char>(in[at++]);
        v |= static_cast<std::size_t>(b & 0x7f) << shift;
        if (!(b & 0x80))
            return v;
    }
}

// Reservation ahead of the data, whatever a count claims: the most entries
// the remaining input can hold.
std::size_t entries_to_reserve(std::uint64_t n, std::size_t remaining) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(n, remaining / kMinEncoded<ManifestEntry>));
}

// The bounded readers of a file list. Each refuses what breaks its limit as
// soon as it can tell, before anything is copied, so a forged list costs no
// more memory than its bytes. A broken rule of the list (rather than bytes
// that do not read) is put into `broke` with validate()'s error, found in
// validate()'s order: the count, then per entry its depth, size and
// components.
using Broke = std::optional<ProtoError>;

struct BoundedComponent {
    // A view into the input, valid while the input is. Not yet checked
    // against bad_component: the entry's size comes first.
    static bool read(Reader& r, std::string_view& out) {
        std::uint64_t n = r.len();
        if (!r.ok())
            return false;
        if (n > r.remaining()) {
            r.fail();
            return false;
        }
        ByteView v = r.raw(static_cast<std::size_t>(n));
        std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
        if (!pt_text::is_valid_utf8(s)) {
            r.fail();
            return false;
        }
        out = s;
        return true;
    }
};

struct BoundedEntry {
    static bool read(Reader& r, ManifestEntry& e, Broke& broke) {
        std::uint64_t n = r.len();
        if (!r.ok())
            return false;
        if (n == 0 || n > kMaxDepth) {
            broke = ProtoError::invalid("bad path depth");
            return false;
        }
        // Checked as views first, then copied once into storage of the
        // exact size.
        std::array<std::string_view, kMaxDepth> parts;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!BoundedComponent::read(r, parts[i]))
                return false;
            bytes += varint_size(parts[i].size()) + parts[i].size();
        }
        e.size = r.u64();
        e.hash = r.fixed<32>();
        if (!r.ok())
            return false;
        if (e.size > kMaxFileSize) {
            broke = ProtoError::too_large("file size");
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (bad_component(parts[i])) {
                broke = ProtoError::invalid("bad path component");
                return false;
            }
        }
        e.path.clear();
        e.path.reserve(bytes);
        for (std::size_t i = 0; i < n; ++i)
            e.path.push_back(parts[i]);
        return true;
    }
};

struct BoundedEntries {
    static bool read(Reader& r, std::vector<ManifestEntry>& entries, Broke& broke) {
        std::uint64_t n = r.len();
        if (!r.ok())
            return false;
        if (n > kMaxEntries) {
            broke = ProtoError::too_large("share entries");
            return false;
        }
        entries.reserve(entries_to_reserve(n, r.remaining()));
        for (std::uint64_t i = 0; i < n; ++i) {
            ManifestEntry e;
            if (!BoundedEntry::read(r, e, broke))
                return false;
            entries.push_back(std::move(e));
        }
        return true;
    }
};

struct BoundedManifest {
    static bool read(Reader& r, Manifest& m, Broke& broke) {
        m.entries.clear();
        if (!BoundedEntries::read(r, m.entries, broke)) {
            m.entries.clear();
            return false;
        }
        return true;
    }
};

}  // namespace

// ---- Path ----

std::string_view Path::iterator::operator*() const {
    std::size_t at = at_;
    std::size_t n = get_varint(*data_, at);
    return std::string_view(*data_).substr(at, n);
}

Path::iterator& Path::iterator::operator++() {
    std::size_t n = get_varint(*data_, at_);
    at_ += n;
    return *this;
}

Path::Path(std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts)
        push_back(p);
}

Path::Path(const std::vector<std::string>& parts) {
    for (const std::string& p : parts)
        push_back(p);
}

std::string_view Path::operator[](std::size_t i) const {
    auto it = begin();
    std::advance(it, static_cast<std::ptrdiff_t>(i));
    return *it;
}

std::string_view Path::back() const {
    return (*this)[count_ - 1];
}

void Path::push_back(std::string_view part) {
    put_varint(data_, part.size());
    data_.append(part);
    ++count_;
}

std::vector<std::string> Path::parts() const {
    std::vector<std::string> out;
    out.reserve(count_);
    for (std::string_view p : *this)
        out.emplace_back(p);
    return out;
}

std::string Path::joined(char sep) const {
    std::string out;
    for (std::string_view p : *this) {
        if (!out.empty())
            out.push_back(sep);
        out.append(p);
    }
    return out;
}

void Path::put_to(Writer& w) const {
    // The storage is the encoding of the components: lengths in their
    // shortest form, then the bytes.
    w.len(count_);
    w.raw(ByteView(reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size()));
}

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

bool path_less(const Path& a, const Path& b) {
    // string_view compares as unsigned bytes (char_traits<char> is memcmp).
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool is_folder_of(const Path& a, const Path& b) {
    if (a.size() >= b.size())
        return false;
    auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin());
    return ai == a.end();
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
    Broke broke;
    if (!BoundedManifest::read(r, m, broke))
        return fail(broke ? *broke : ProtoError::decode());
    if (!r.ok() || !r.at_end())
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
        for (std::string_view c : e.path) {
            if (bad_component(c))
                return fail(ProtoError::invalid("bad path component"));
        }
    }
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!path_less(entries[i - 1].path, entries[i].path))
            return fail(ProtoError::invalid("entries must be strictly sorted and unique"));
    }
    // In strict path order every path that starts with a folder F follows
    // F's own entry at once or after others that start with F too, so a
    // path that is both a file and a folder shows in a neighbouring pair.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (is_folder_of(entries[i - 1].path, entries[i].path))
            return fail(ProtoError::invalid("a path is both a file and a folder"));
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
    v.path.put_to(w);
    w.u64(v.size);
    w.raw(v.hash);
}
void get(Reader& r, ManifestEntry& v) {
    Broke broke;
    if (!BoundedEntry::read(r, v, broke))
        r.fail();
}

void put(Writer& w, const Manifest& v) {
    w.len(v.entries.size());
    for (const ManifestEntry& e : v.entries)
        put(w, e);
}
void get(Reader& r, Manifest& v) {
    Broke broke;
    if (!BoundedManifest::read(r, v, broke))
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
