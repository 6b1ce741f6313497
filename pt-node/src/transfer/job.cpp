/*
 * Turns a stored offer into a download job; the sender's key is checked first, so a bad one
 * returns its error before any field is filled.
 */
#include "transfer/job.hpp"

#include "store/store.hpp"

namespace pt_node::transfer {

pt_base::Result<Job> Job::from_offer(const store::OfferRec& offer) {
    auto peer = store::peer_from_bytes(offer.from);
    if (!peer)
        return std::unexpected(std::move(peer.error()));
    Job job;
    job.dest.value = JobDest::Name{offer.name};
    job.source.value = JobSource::Offer{offer.id};
    job.peer = *peer;
    job.room = RoomId{offer.room};
    job.size = offer.size;
    job.root = offer.root;
    job.key = offer.id;
    return job;
}

}  // namespace pt_node::transfer
