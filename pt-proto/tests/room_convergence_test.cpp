// Members holding the same records must reach the same room state, whatever
// order the records reached them in. Random room histories (with competing
// ownership transfers signed by former owners) are applied as one batch in
// many orders, and record by record in shuffled orders followed by exchanging
// exports as anti-entropy does; every state must come out equal.
#include <algorithm>
#include <random>
#include <tuple>

#include "codec.hpp"
#include "room_fixture.hpp"

namespace pt_proto::room::testing {
namespace {

struct History {
    PeerKey founder;
    std::vector<Signed> records;  // in the order they were made
};

class Generator {
  public:
    // With `floors`, the owner now and then also folds the history away
    // under a new floor.
    explicit Generator(std::uint64_t seed, bool floors = false) : rng_(seed), floors_(floors) {
        std::size_t n = 4 + seed % 3;  // 4 to 6 people
        for (std::size_t i = 0; i < n; ++i)
            keys_.push_back(person(static_cast<std::uint8_t>(40 + i)));
    }

    History run(int steps) {
        RoomState ref(mk_.room, keys_[0].public_key());
        History h{keys_[0].public_key(), {}};
        auto emit = [&](ProtoResult<Signed> s) {
            if (!s)
                return;
            (void)ref.apply(*s);  // the world the next record is made in
            h.records.push_back(std::move(*s));
        };
        for (int i = 0; i < steps; ++i) {
            const sign::SecretKey& owner = key_of(ref.owner());
            if (floors_ && pick(6) == 0) {
                if (auto folded = history_compaction(ref, owner)) {
                    ref.apply_batch(*folded);
                    for (auto& s : *folded)
                        h.records.push_back(std::move(s));
                }
                continue;
            }
            const PeerKey& other = pick_other(owner.public_key());
            std::uint64_t next = ref.removal_epoch() + 1 + pick(2);
            switch (pick(10)) {
                case 0:
                case 1:
                    emit(make_cert(owner, mk_.room, other, ref.removal_epoch() + pick(1)));
                    break;
                case 2:
                    emit(make_revoke(owner, mk_.room, other, next));
                    break;
                case 3:
                    emit(make_ban(owner, mk_.room, other, next, pick(2) == 0));
                    break;
                case 4:
                    emit(make_admin_role(owner, mk_.room, other, next, pick(3) != 0));
                    break;
                case 5:
                case 6: {
                    auto admins = ref.admins();
                    if (admins.empty())
                        break;
                    const PeerKey& actor = admins[pick(admins.size() - 1)];
                    const PeerKey& target = pick_other(actor);
                    const Signed* proof = ref.admin_proof_for(actor);
                    if (!proof || target == ref.owner())
                        break;
                    if (pick(1) == 0)
                        emit(make_admin_revoke(key_of(actor), mk_.room, target, next, *proof));
                    else
                        emit(make_admin_ban(key_of(actor), mk_.room, target, next, pick(2) != 0,
                                            *proof));
                    break;
                }
                case 7:
                case 8: {
                    auto admins = ref.admins();
                    if (admins.empty())
                        break;
                    const PeerKey& to = admins[pick(admins.size() - 1)];
                    const Signed* proof = ref.admin_role_proof_for(to);
                    emit(make_owner_transfer(owner, mk_.room, to, ref.transfer_seq() + 1, next,
                                             proof ? std::optional<Signed>(*proof) : std::nullopt));
                    break;
                }
                case 9:
                    compete(ref, emit);
                    break;
            }
        }
        return h;
    }

  private:
    // A former owner signs another transfer for a position it already handed
    // over: to somebody else, at an epoch around the held one, with an
    // appointment backdated into its own term.
    template <typename Emit>
    void compete(const RoomState& ref, Emit& emit) {
        auto terms = ref.terms();
        if (terms.size() < 2)
            return;
        std::size_t i = pick(terms.size() - 2);  // a finished term
        const OwnerTerm& t = terms[i];
        const sign::SecretKey& by = key_of(t.owner);
        const PeerKey& to = pick_other(t.owner);
        std::uint64_t held = *t.end;
        std::uint64_t epoch = std::max<std::uint64_t>(t.start + 1, held - 1 + pick(2));
        std::optional<Signed> proof;
        bool former = false;
        for (std::size_t j = 0; j < i; ++j)
            former = former || terms[j].owner == to;
        if (!former || pick(1) == 0) {
            auto role = make_admin_role(by, mk_.room, to, epoch - 1, true);
            if (!role)
                return;
            proof = *role;
        }
        emit(make_owner_transfer(by, mk_.room, to, i + 1, epoch, proof));
    }

    std::size_t pick(std::size_t max_inclusive) {
        return std::uniform_int_distribution<std::size_t>(0, max_inclusive)(rng_);
    }
    const PeerKey& pick_other(const PeerKey& not_this) {
        for (;;) {
            const PeerKey& k = keys_[pick(keys_.size() - 1)].public_key();
            if (k != not_this)
                return k;
        }
    }
    const sign::SecretKey& key_of(const PeerKey& k) const {
        for (const auto& s : keys_)
            if (s.public_key() == k)
                return s;
        ADD_FAILURE() << "unknown key";
        return keys_[0];
    }

    std::mt19937_64 rng_;
    bool floors_;
    std::vector<sign::SecretKey> keys_;
    Maker mk_;
};

std::string summary(const RoomState& s) {
    std::string out = "hash " + pt_base::hex_encode(s.state_hash()) + "; owner " +
                      s.owner().hex().substr(0, 8) + "; transfers";
    for (const auto& [seq, e] : s.transfers())
        out += " " + std::to_string(seq) + ":" + e.transfer.from.hex().substr(0, 4) + ">" +
               e.transfer.to.hex().substr(0, 4) + "@" + std::to_string(e.transfer.epoch);
    out += "; records " + std::to_string(s.export_records().size());
    return out;
}

void expect_same(const RoomState& want, const RoomState& got, const std::string& what) {
    EXPECT_EQ(got.state_hash(), want.state_hash())
        << what << "\nwant " << summary(want) << "\ngot  " << summary(got);
    EXPECT_EQ(got.export_records(), want.export_records()) << what;
}

// Anti-entropy: every node applies every other node's export, record by
// record, until a whole round changes nothing.
void exchange(std::vector<RoomState>& nodes) {
    for (int round = 0; round < 50; ++round) {
        bool changed = false;
        for (std::size_t from = 0; from < nodes.size(); ++from) {
            auto records = nodes[from].export_records();
            for (std::size_t to = 0; to < nodes.size(); ++to) {
                if (to == from)
                    continue;
                for (const Signed& s : records) {
                    auto r = nodes[to].apply(s);
                    changed = changed || (r && *r);
                }
            }
        }
        if (!changed)
            return;
    }
    ADD_FAILURE() << "anti-entropy did not settle";
}

// Seed, and whether the owner also sets history floors.
class Convergence : public ::testing::TestWithParam<std::tuple<std::uint64_t, bool>> {};

TEST_P(Convergence, SameRecordsGiveTheSameStateInEveryOrder) {
    const auto [seed, floors] = GetParam();
    History h = Generator(seed, floors).run(40);
    const Maker mk;
    std::mt19937_64 rng(seed * 7919 + 1);

    RoomState batch(mk.room, h.founder);
    batch.apply_batch(h.records);

    // One batch, many orders.
    for (int i = 0; i < 8; ++i) {
        auto shuffled = h.records;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        RoomState s(mk.room, h.founder);
        s.apply_batch(shuffled);
        expect_same(batch, s, "batch in shuffled order " + std::to_string(i));
    }

    // Record by record, then anti-entropy among those nodes alone.
    std::vector<RoomState> nodes;
    for (int i = 0; i < 3; ++i) {
        auto shuffled = h.records;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        RoomState s(mk.room, h.founder);
        for (const Signed& r : shuffled)
            (void)s.apply(r);
        nodes.push_back(std::move(s));
    }
    // The world's own order too: each record made after those it rests on.
    {
        RoomState s(mk.room, h.founder);
        for (const Signed& r : h.records)
            (void)s.apply(r);
        nodes.push_back(std::move(s));
    }
    exchange(nodes);
    for (std::size_t i = 1; i < nodes.size(); ++i)
        expect_same(nodes[0], nodes[i], "record-by-record node " + std::to_string(i));

    // A record refused by every node that saw it too early is lost to them
    // all; with a member that holds every record (its signer, or a node that
    // applied them as one batch) they all settle on the batch's state.
    nodes.push_back(batch);
    exchange(nodes);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        expect_same(batch, nodes[i],
                    "after exchange with the full holder, node " + std::to_string(i));

    // Applying anything again changes nothing.
    for (RoomState& s : nodes) {
        auto before = s.state_hash();
        EXPECT_FALSE(s.apply_batch(h.records));
        for (const Signed& r : h.records) {
            auto res = s.apply(r);
            EXPECT_FALSE(res && *res);
        }
        EXPECT_EQ(s.state_hash(), before);
    }
}

std::vector<std::uint64_t> seeds() {
    std::vector<std::uint64_t> v;
    for (std::uint64_t s = 1; s <= 60; ++s)
        v.push_back(s);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Convergence,
                         ::testing::Combine(::testing::ValuesIn(seeds()), ::testing::Bool()),
                         [](const auto& info) {
                             return "seed_" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_with_floors" : "");
                         });

}  // namespace
}  // namespace pt_proto::room::testing
