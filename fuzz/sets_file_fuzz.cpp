// The node's own share sets file (sets.v2.bin), which a damaged disk can
// leave in any shape: reading keeps only sets that open, validate and were
// signed by the node about itself, and what it keeps writes back to bytes
// that read to the same sets.
#include "fuzz.hpp"
#include "shares/sets.hpp"

namespace {

namespace sets = pt_node::shares::sets;
namespace share = pt_proto::share;

const pt_proto::sign::SecretKey& own_key() {
    static const auto key = [] {
        pt_proto::sign::Seed seed;
        seed.fill(7);
        return pt_proto::sign::SecretKey::from_seed(seed);
    }();
    return key;
}

std::vector<pt_fuzz::Bytes> seeds() {
    share::ShareSet set;
    set.room.bytes.fill(1);
    set.owner = own_key().public_key();
    set.seq = 1'700'000'000'000;
    set.nick = "ann";
    set.addrs = {"192.168.1.2:4000"};
    share::ShareHeader h;
    h.room = set.room;
    h.id.fill(3);
    h.name = "Music";
    h.count = 12;
    h.total_size = 1 << 20;
    h.manifest_root.fill(9);
    h.manifest_size = 600;
    set.shares = {h};
    auto one = pt_proto::sign::sign_value(own_key(), pt_proto::sign::RecordKind::ShareSet, set)
                   .value();
    set.room.bytes.fill(2);
    set.shares.clear();
    auto two = pt_proto::sign::sign_value(own_key(), pt_proto::sign::RecordKind::ShareSet, set)
                   .value();
    return {sets::encode_sets({}), sets::encode_sets({one}), sets::encode_sets({one, two})};
}

void run(pt_fuzz::ByteView in) {
    const auto own = own_key().public_key();
    auto first = sets::decode_sets(in, own);
    std::vector<pt_proto::sign::Signed> kept;
    for (const auto& [key, held] : first) {
        PT_FUZZ_CHECK(key.second == own);
        kept.push_back(held.set);
    }
    auto again = sets::decode_sets(sets::encode_sets(kept), own);
    PT_FUZZ_CHECK(again.size() == first.size());
    for (const auto& [key, held] : first) {
        auto it = again.find(key);
        PT_FUZZ_CHECK(it != again.end() && it->second.seq == held.seq && it->second.set == held.set);
    }
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "sets_file",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 64 << 10,
};
