/*
 * Holds outboards in three places: entries_ for records that fit the byte budget, large_ for a
 * single oversized one, and weak_ for records a caller may still own. insert() clears the key from
 * all three first, so a key never sits in entries_ and large_ together, and get() searches them in
 * that order. total_bytes_ has to match entries_, so erasing goes through drop_entry().
 */
#include "transfer/served.hpp"

#include <algorithm>
#include <cstring>

namespace pt_node::transfer {

std::size_t ServedCache::KeyHash::operator()(const ServedKey& k) const noexcept {
    // Keys are hash outputs or random ids already.
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

void ServedCache::drop_entry(std::unordered_map<ServedKey, Entry, KeyHash>::iterator it) {
    const std::uint64_t len = it->second.record->outboard_bytes();
    // Clamped so that the unsigned total stops at 0 instead of wrapping round to a huge value.
    total_bytes_ -= std::min(total_bytes_, len);
    entries_.erase(it);
}

void ServedCache::insert(const ServedKey& key, std::shared_ptr<const Served> record,
                         pt_rt::Instant now) {
    expire_large(now);
    remove(key);
    if (weak_.size() >= kServedWeakPrune)
        std::erase_if(weak_, [](const auto& kv) { return kv.second.expired(); });
    // Set before the size check because both paths below move the record away.
    weak_[key] = record;
    const std::uint64_t len = record->outboard_bytes();
    if (len > kServedMaxBytes) {
        large_ = Large{now, key, std::move(record)};
        return;
    }
    // With 60 MiB held, a 10 MiB record evicts until at most 54 MiB remain. It fits an empty
    // cache, so the loop ends.
    while (!entries_.empty() &&
           (entries_.size() >= kServedMaxEntries || total_bytes_ + len > kServedMaxBytes)) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.stamp < oldest->second.stamp)
                oldest = it;
        drop_entry(oldest);
    }
    ++clock_;
    total_bytes_ += len;
    entries_[key] = Entry{clock_, std::move(record)};
}

std::shared_ptr<const Served> ServedCache::get(const ServedKey& key, pt_rt::Instant now) {
    expire_large(now);
    ++clock_;
    if (auto it = entries_.find(key); it != entries_.end()) {
        it->second.stamp = clock_;
        return it->second.record;
    }
    if (large_ && large_->key == key) {
        large_->at = now;
        return large_->record;
    }
    if (auto it = weak_.find(key); it != weak_.end()) {
        if (auto strong = it->second.lock())
            return strong;
        weak_.erase(it);
    }
    return nullptr;
}

void ServedCache::remove(const ServedKey& key) {
    if (auto it = entries_.find(key); it != entries_.end())
        drop_entry(it);
    weak_.erase(key);
    if (large_ && large_->key == key)
        large_.reset();
}

void ServedCache::expire_large(pt_rt::Instant now) {
    if (large_ && now - large_->at > kLargeServedAge)
        large_.reset();
}

}  // namespace pt_node::transfer
