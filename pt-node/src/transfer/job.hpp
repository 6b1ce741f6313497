// Job: one file to download, as the download engine receives it from the
// queue's item task or from offer acceptance. Copied field by field.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/api.hpp"
#include "error.hpp"
#include "store/persist.hpp"

namespace pt_node::transfer {

using PeerKey = api::PeerKey;
using RoomId = api::RoomId;
using Hash32 = std::array<std::uint8_t, 32>;
using ShareId = std::array<std::uint8_t, 16>;
using OfferId = std::array<std::uint8_t, 16>;
// Names a download's part file, its sidecar and its part-file lock: a queue
// item's partial key (queue::partial_key), or an offer's id.
using PartialKey = std::array<std::uint8_t, 16>;

// Where the finished file goes.
struct JobDest {
    // An offer: the offered file's name, cleaned when used.
    struct Name {
        std::string name;
        bool operator==(const Name&) const = default;
    };
    // A queue item: the planned path components under the download folder.
    struct Path {
        std::vector<std::string> components;
        bool operator==(const Path&) const = default;
    };
    std::variant<Name, Path> value;
    bool operator==(const JobDest&) const = default;
};

// What the request names: an offer by its id, or an entry of a share by
// the share id as its owner announced it (the item's raw id) and the entry's
// index in the share's file list. (Declared outside JobSource so that their
// member initialisers count when the variant is built.)
struct OfferSource {
    OfferId id{};
    bool operator==(const OfferSource&) const = default;
};
struct ShareSource {
    ShareId share{};
    std::uint32_t index = 0;
    bool operator==(const ShareSource&) const = default;
};
struct JobSource {
    using Offer = OfferSource;
    using Share = ShareSource;
    std::variant<Offer, Share> value;
    bool operator==(const JobSource&) const = default;
};

struct Job {
    JobDest dest;
    JobSource source;
    PeerKey peer;  // the member who has the file
    RoomId room;   // where it is offered or shared
    std::uint64_t size = 0;
    Hash32 root{};  // BLAKE3 of the content
    PartialKey key{};

    // An offer's download: its name as the destination, its id as source
    // and as partial key. Error "bad peer key: {}" when the stored sender is
    // not a valid public key.
    static pt_base::Result<Job> from_offer(const store::OfferRec& offer);

    bool operator==(const Job&) const = default;
};

}  // namespace pt_node::transfer
