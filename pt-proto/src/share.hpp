// What members announce about the folders they share with a room: the file
// list of a share (Manifest), the signed share set that announces a member's
// shares (ShareSet of ShareHeader, record kind 6), presence notes (Alive,
// record kind 7) and the effective share id every node knows a share by.
//
// File lists come from other members and can be 16 MiB: Manifest::decode
// enforces every limit while it reads and never trusts a declared count.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "compact.hpp"
#include "names.hpp"
#include "peer_key.hpp"
#include "room_id.hpp"

namespace pt_proto::share {

using room::RoomId;
using Id16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxEntries = 100'000;
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxComponentBytes = 255;
inline constexpr std::uint64_t kMaxFileSize = 1ull << 40;
inline constexpr std::size_t kMaxManifestBytes = 16'777'216;
inline constexpr std::size_t kMaxSharesInSet = 40;
using names::kMaxNickBytes;
inline constexpr std::size_t kMaxAddrs = 4;
inline constexpr std::size_t kMaxAddrBytes = 64;
inline constexpr std::size_t kMaxShareNameBytes = 200;
inline constexpr std::uint64_t kMaxShareTotal = 1ull << 44;

// A file's path in a share: a list of components, one per folder level,
// the file name last. The components live in one string, each behind its
// byte length (as in the encoding), so that a list of 100,000 deep paths
// costs one allocation per path rather than one per component.
class Path {
  public:
    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        iterator() = default;
        std::string_view operator*() const;
        iterator& operator++();
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& o) const { return at_ == o.at_; }

      private:
        friend class Path;
        iterator(const std::string* data, std::size_t at) : data_(data), at_(at) {}
        const std::string* data_ = nullptr;
        std::size_t at_ = 0;
    };

    Path() = default;
    Path(std::initializer_list<std::string_view> parts);
    Path(const std::vector<std::string>& parts);

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Component i (i < size()); walks the components before it.
    std::string_view operator[](std::size_t i) const;
    std::string_view front() const { return *begin(); }
    // The file name; walks the whole path.
    std::string_view back() const;
    iterator begin() const { return iterator(&data_, 0); }
    iterator end() const { return iterator(&data_, data_.size()); }

    void push_back(std::string_view part);
    void emplace_back(std::string_view part) { push_back(part); }
    void clear() {
        data_.clear();
        count_ = 0;
    }
    // Room for components taking `bytes` of storage: each its length's
    // varint size plus its bytes.
    void reserve(std::size_t bytes) { data_.reserve(bytes); }
    std::vector<std::string> parts() const;
    // The components joined with `sep`.
    std::string joined(char sep = '/') const;
    // Count, then each component as length and bytes: the encoded form.
    void put_to(Writer& w) const;

    bool operator==(const Path&) const = default;

  private:
    std::string data_;  // per component: LEB128 byte length, then the bytes
    std::uint32_t count_ = 0;
};

struct ManifestEntry {
    // Relative path, one component per folder level, the file name last.
    Path path{};
    std::uint64_t size = 0;
    Hash32 hash{};  // BLAKE3 of the whole content

    bool operator==(const ManifestEntry&) const = default;
};

struct ShareHeader;

struct Manifest {
    std::vector<ManifestEntry> entries{};

    // The encoded bytes; TooLarge "manifest" above 16 MiB. Does not validate:
    // the scanner validates a new list first.
    ProtoResult<Bytes> encode() const;
    // A valid list or: TooLarge "manifest" for more than 16 MiB (nothing is
    // read); the first rule the list breaks, with validate()'s error (an
    // over-limit count, depth, size or component is refused as it is read,
    // before anything is copied); Decode for bytes that do not read as a
    // list (cut short, a name that is not UTF-8, trailing bytes).
    static ProtoResult<Manifest> decode(ByteView bytes);
    // The first broken rule: TooLarge "share entries"; per entry Invalid "bad
    // path depth", TooLarge "file size", Invalid "bad path component"; then
    // Invalid "entries must be strictly sorted and unique"; then Invalid "a
    // path is both a file and a folder".
    ProtoStatus validate() const;
    // Sum of the sizes, saturating at 2^64 - 1.
    std::uint64_t total_size() const;
    // Invalid "manifest does not match the signed header" unless the count
    // and total size agree. The root and byte length are the caller's check
    // on the encoded bytes, before decoding.
    ProtoStatus matches_header(const ShareHeader& header) const;

    bool operator==(const Manifest&) const = default;
};

// True when the component is unusable: not 1 to 255 bytes, "." or "..", or
// holding a control character (U+0000-U+001F, U+007F-U+009F), '/' or '\'.
bool bad_component(std::string_view component);

// Path order of file lists: component by component as unsigned bytes, a
// shorter path first when it is the start of the other.
bool path_less(const Path& a, const Path& b);
// Whether `a` is `b`'s first components and shorter: a folder of `b`.
bool is_folder_of(const Path& a, const Path& b);

struct ShareHeader {
    RoomId room{};
    Id16 id{};  // the owner's own id; nodes use effective_id()
    std::string name{};
    std::uint32_t count = 0;
    std::uint64_t total_size = 0;
    Hash32 manifest_root{};
    std::uint64_t manifest_size = 0;
    std::uint64_t first_seen_ms = 0;

    bool operator==(const ShareHeader&) const = default;
};

struct ShareSet {
    RoomId room{};
    PeerKey owner{};  // receivers require the record's signer
    std::uint64_t seq = 0;
    std::string nick{};
    std::vector<std::string> addrs{};
    std::vector<ShareHeader> shares{};

    // The first broken rule: TooLarge "shares in a set", "nick", "addresses";
    // per header TooLarge "share name", "share entries", "manifest", "share
    // size", Invalid "share header for another room", "duplicate share id in
    // set". Neither the signer nor membership is checked here.
    ProtoStatus validate() const;

    bool operator==(const ShareSet&) const = default;
};

struct Alive {
    RoomId room{};
    PeerKey member{};
    std::uint64_t set_seq = 0;
    std::uint64_t seq = 0;
    bool leaving = false;

    bool operator==(const Alive&) const = default;
};

// First 16 bytes of the BLAKE3 key derivation under the share-id context
// over room, owner and the announced id.
Id16 effective_id(const RoomId& room, const PeerKey& owner, const Id16& id);

void put(Writer& w, const ManifestEntry& v);
void get(Reader& r, ManifestEntry& v);
void put(Writer& w, const Manifest& v);
void get(Reader& r, Manifest& v);
void put(Writer& w, const ShareHeader& v);
void get(Reader& r, ShareHeader& v);
void put(Writer& w, const ShareSet& v);
void get(Reader& r, ShareSet& v);
void put(Writer& w, const Alive& v);
void get(Reader& r, Alive& v);

}  // namespace pt_proto::share

namespace pt_proto {
template <>
inline constexpr std::size_t kMinEncoded<share::ManifestEntry> = 34;
template <>
inline constexpr std::size_t kMinEncoded<share::ShareHeader> = 16 + 16 + 1 + 1 + 1 + 32 + 1 + 1;
}  // namespace pt_proto
