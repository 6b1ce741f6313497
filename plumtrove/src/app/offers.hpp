#pragma once

// The single-file offers as the App keeps them: the offers made to the user,
// numbered as packs for /get and /reject, and the user's own offers with
// their rooms.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "api/api.hpp"

namespace plumtrove::app {

namespace api = pt_node::api;
using api::RoomId;

// A single-file offer made to the user, numbered for /get and /reject.
struct Pack {
    api::OfferInfo offer = {};
    std::uint32_t number = 0;
    bool declined = false;
};

// The offers already numbered as packs, so that the node's snapshots,
// which repeat every offer it holds (up to 2000), never number one again
// after the packs (500) let them go. First in, first out.
class SeenOffers {
  public:
    // Twice what the node keeps.
    static constexpr std::size_t kCap = 4096;

    bool contains(const api::OfferId& id) const { return ids_.contains(id); }
    // Records an offer of a room; the oldest goes past kCap.
    void add(const api::OfferId& id, const RoomId& room);
    // Forgets the offers of a room that was left.
    void drop_room(const RoomId& room);
    std::size_t size() const { return order_.size(); }

  private:
    std::deque<std::pair<api::OfferId, RoomId>> order_;  // oldest first
    std::set<api::OfferId> ids_;
};

// The offers made to the user, numbered as packs in the order they came,
// and the user's own offers announced, with their rooms. Numbers are never
// given twice in a run; every change goes through the functions below.
class Offers {
  public:
    static constexpr std::size_t kMaxPacks = 500;
    static constexpr std::size_t kMaxOwn = 500;

    Offers() = default;
    // Packs numbered before, oldest first; numbering goes on past the
    // highest of them.
    explicit Offers(std::deque<Pack> packs);

    // Oldest first, at most kMaxPacks.
    const std::deque<Pack>& packs() const { return packs_; }
    // The number the next offer gets.
    std::uint32_t next_number() const { return next_; }
    // The offer was taken in before: an own offer announced, or another's
    // numbered (even when its pack has since been let go).
    bool known(const api::OfferInfo& info) const;
    bool seen(const api::OfferId& id) const { return seen_.contains(id); }
    // The pack of that offer, or with that number; null when none is kept.
    const Pack* find(const api::OfferId& id) const;
    const Pack* numbered(std::uint32_t number) const;

    // Numbers another's offer (already cleaned) and keeps it as a pack; the
    // oldest pack goes past kMaxPacks. Returns its number.
    std::uint32_t take(api::OfferInfo offer);
    // The offer's pack is held or no longer held; returns the pack when
    // that changed it.
    const Pack* set_held(const api::OfferId& id, bool held);
    // The user declined the offer.
    void decline(const api::OfferId& id);

    // An own offer announced in a room; past kMaxOwn rooms they start over.
    void own(const api::OfferId& id, const RoomId& room);
    const std::map<api::OfferId, RoomId>& own_rooms() const { return own_rooms_; }
    // The room of an own offer; none when it is not known.
    std::optional<RoomId> own_room(const api::OfferId& id) const;

    // Forgets the packs, seen offers and own offers' rooms of a room left.
    void drop_room(const RoomId& room);

  private:
    std::deque<Pack> packs_;
    SeenOffers seen_;
    std::set<api::OfferId> own_ids_;
    std::map<api::OfferId, RoomId> own_rooms_;
    std::uint32_t next_ = 1;
};

}  // namespace plumtrove::app
