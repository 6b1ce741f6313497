// Single-file offers: offering one local file to a room (hashed, stored,
// signed and sent to every other member), receiving a member's offer,
// accepting it (a download shown as a transfer row, resumable by accepting
// again) and rejecting it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/api.hpp"
#include "error.hpp"
#include "msg.hpp"
#include "sign.hpp"
#include "store/persist.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::transfer {

inline constexpr std::uint64_t kMaxOfferSize = 1ull << 40;
inline constexpr std::size_t kOffersPerSender = 50;
inline constexpr std::size_t kMaxStoredOffers = 2000;

inline constexpr const char* kDriveFullRow =
    "The download drive is full — free some space and try again.";

// Command::OfferFile. Errors: "you are not in that room", "{} cannot be
// offered: its path is not valid Unicode — rename the file or its folder
// and try again" (the path with U+FFFD for each bad sequence), "cannot read
// {}: {}", the link and not-a-regular-file refusals, "file is too large to
// share", hashing's failure, "the file changed while it was being prepared
// — try again", signing's.
boost::asio::awaitable<pt_base::Status> offer_file(std::shared_ptr<core::Core> core,
                                                   api::RoomId room, std::filesystem::path path);

// A received offer whose record the offer handler has checked (kind, signature,
// limits, signer is the sender and a member): stores it unless it is known,
// within the per-sender and overall limits, and announces it. Errors: "too
// many active offers from this sender", "too many stored offers".
std::expected<void, std::string> on_offer(core::Core& core, const api::PeerKey& sender,
                                          const pt_proto::msg::OfferBody& offer,
                                          const pt_proto::sign::Signed& record);

// What the interface sees of an offer, `held` from offer_held.
api::OfferInfo offer_info(core::Core& core, const store::OfferRec& rec);

// Whether a received offer is held: its sender is not a verified contact and
// goes by, or made the offer under, the nick of a verified contact with
// another key (what Event::KeyChanged warns of). Released by verifying the
// sender. Takes the room-state lock.
bool offer_held(core::Core& core, const store::OfferRec& rec);

// Event::Offer again for every received offer from `sender`, after what
// holds them may have changed (the sender was verified).
void emit_offers_from(core::Core& core, const api::PeerKey& sender);

// Command::AcceptOffer: registers the transfer row and starts the download
// task. Errors: "unknown offer", "that is your own file", "bad peer key:
// {}", "the sender is no longer in that room", "offers from {nick} are
// blocked until you check with /verify {nick}" (a held offer), "already
// downloading that".
boost::asio::awaitable<pt_base::Status> accept_offer(std::shared_ptr<core::Core> core,
                                                     api::OfferId id);

// Command::RejectOffer: forgets the received offer (never an own one).
void reject_offer(core::Core& core, const api::OfferId& id);

}  // namespace pt_node::transfer
