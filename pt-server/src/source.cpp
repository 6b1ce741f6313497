/*
 * Limits how many connections one source holds at once, and how many relayed ones exist in total.
 * classify reduces a source to a tag and identifying bytes, hash_of makes a 64-bit key of them,
 * and try_acquire counts under that key and returns a guard whose release gives the place back.
 * The mutex covers the counts and the relayed total; hashing is done outside it.
 */
#include "source.hpp"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace pt_server::server {

namespace {

// What a source is counted as: nothing (exempt), or a tag and the bytes
// that identify it.
struct Counted {
    // 1 for a relayed peer, 0 for an IP address.
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> part;
};

// `loopback`: whether loopback addresses are counted too.
std::optional<Counted> classify(const Source& s, bool loopback) {
    if (s.kind == Source::relayed)
        return Counted{1, {s.peer.bytes().begin(), s.peer.bytes().end()}};
    if (s.kind != Source::direct)
        return std::nullopt;
    sockaddr_storage ss{};
    s.addr.to_sockaddr(ss);
    const std::uint8_t* v4 = nullptr;
    if (ss.ss_family == AF_INET) {
        v4 = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
    } else {
        const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a6)) {
            // The IPv4 address is the last 4 of the 16 bytes. Unwrapping it gives a host the same
            // count whether it arrives as plain IPv4 or in mapped form.
            v4 = reinterpret_cast<const std::uint8_t*>(a6) + 12;
        } else {
            if (IN6_IS_ADDR_LOOPBACK(a6) && !loopback)
                return std::nullopt;
            const auto* b = reinterpret_cast<const std::uint8_t*>(a6);
            // One count per /64: a host usually holds a whole network.
            return Counted{0, {b, b + 8}};
        }
    }
    // Mapped addresses reach this test too, so loopback is exempt in either form.
    if (v4[0] == 127 && !loopback)
        return std::nullopt;
    return Counted{0, {v4, v4 + 4}};
}

// SipHash-2-4 of: the tag, the part's length (8 bytes, little-endian), the
// part.
std::uint64_t hash_of(const Counted& c, const std::array<std::uint8_t, 16>& key) {
    // The tag keeps peers apart from addresses, and the length keeps IPv4 parts apart from IPv6
    // ones: an IPv4 source hashes 1 + 8 + 4 = 13 bytes, an IPv6 one 17.
    std::vector<std::uint8_t> msg;
    msg.push_back(c.tag);
    const std::uint64_t len = c.part.size();
    for (int i = 0; i < 8; ++i)
        msg.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    msg.insert(msg.end(), c.part.begin(), c.part.end());
    std::uint8_t h[crypto_shorthash_BYTES];
    crypto_shorthash(h, msg.data(), msg.size(), key.data());
    std::uint64_t out = 0;
    std::memcpy(&out, h, sizeof out);
    return out;
}

}  // namespace

SourceGuard& SourceGuard::operator=(SourceGuard&& o) noexcept {
    if (this != &o) {
        // Gives back the place this guard already holds, which would otherwise stay counted. The
        // move then empties the other guard's tracker, so one place is not returned twice.
        release();
        tracker_ = std::move(o.tracker_);
        key_ = o.key_;
        relayed_ = o.relayed_;
    }
    return *this;
}

void SourceGuard::release() {
    if (!tracker_)
        return;
    tracker_->give_back(key_, relayed_);
    // Clearing the tracker makes a second release do nothing.
    tracker_.reset();
}

SourceTracker::SourceTracker(std::size_t per_source, std::size_t relayed_cap)
    : per_source_(per_source), relayed_cap_(relayed_cap) {
    if (sodium_init() < 0)
        return;
    randombytes_buf(hash_key_.data(), hash_key_.size());
}

std::shared_ptr<SourceTracker> SourceTracker::create(std::size_t per_source,
                                                     std::uint64_t max_connections) {
    // Leaves a quarter of the connections out of relayed reach: 1000 gives 750. Small limits are
    // used whole, since 1 * 3 / 4 would round to 0 and shut relayed sources out.
    std::uint64_t cap = max_connections < 4 ? max_connections : max_connections * 3 / 4;
    return std::make_shared<SourceTracker>(per_source, static_cast<std::size_t>(cap));
}

// An empty optional means refused; an empty guard means admitted without being counted.
std::optional<SourceGuard> SourceTracker::try_acquire(const Source& source) {
    auto counted = classify(source, false);
    if (!counted)
        return SourceGuard{};
    const bool relayed = counted->tag == 1;
    // A limit of 0 turns per-source counting off, but relayed sources go on because their total
    // still applies.
    if (!relayed && per_source_ == 0)
        return SourceGuard{};
    const std::uint64_t key = hash_of(*counted, hash_key_);

    std::lock_guard lk(mu_);
    // The relayed total is checked before the per-source count.
    if (relayed && relayed_ >= relayed_cap_)
        return std::nullopt;
    if (per_source_ != 0) {
        // A new entry starts at 0, below any nonzero limit, so a refusal here never leaves an
        // empty entry behind.
        std::size_t& n = counts_[key];
        if (n >= per_source_)
            return std::nullopt;
        ++n;
    }
    if (relayed)
        ++relayed_;
    // The guard shares ownership and keeps the tracker alive, so the tracker itself must be held
    // by a shared_ptr, as create() arranges.
    return SourceGuard(shared_from_this(), key, relayed);
}

// Loopback sources get a key here although try_acquire exempts them. Nothing is counted.
std::optional<std::uint64_t> SourceTracker::key_of(const Source& source) const {
    auto counted = classify(source, true);
    if (!counted)
        return std::nullopt;
    return hash_of(*counted, hash_key_);
}

void SourceTracker::give_back(std::uint64_t key, bool relayed) {
    std::lock_guard lk(mu_);
    if (per_source_ != 0 && !counts_.empty()) {
        if (auto it = counts_.find(key); it != counts_.end()) {
            // The last return removes the entry, so the map holds only sources with open places.
            if (it->second <= 1)
                counts_.erase(it);
            else
                --it->second;
        }
    }
    if (relayed && relayed_ > 0)
        --relayed_;
}

std::size_t SourceTracker::entries() const {
    std::lock_guard lk(mu_);
    return counts_.size();
}

std::size_t SourceTracker::relayed() const {
    std::lock_guard lk(mu_);
    return relayed_;
}

}  // namespace pt_server::server
