// Address notes applied on one node's Core.
#include "shares/addrs.hpp"

#include <gtest/gtest.h>

#include "conn/conn_state.hpp"
#include "conn/net_settings.hpp"
#include "core/core.hpp"
#include "msg.hpp"
#include "rooms/room_sync.hpp"
#include "rooms/rooms.hpp"
#include "shares/shares_state.hpp"
#include "shares_testing.hpp"

namespace pt_node::shares::addrs {
namespace {

using testing::CoreFixture;
using testing::room_id;

// Fixture for one Core without an endpoint: notes are signed in the test and handed straight to
// the functions that apply them, so no peer or dial is involved. The node is in one room with bob
// and cat admitted, while eve has only a key, which makes her the stranger whose notes get parked.
struct Notes : ::testing::Test {
    CoreFixture f{{.no_endpoint = true}};
    api::RoomId room = room_id(7);
    pt_proto::sign::SecretKey bob = testing::key_of(60);
    pt_proto::sign::SecretKey cat = testing::key_of(61);
    pt_proto::sign::SecretKey eve = testing::key_of(62);  // shares no room

    // join_own_room() must come first: admit() looks the room up with at(), which throws if the
    // room is not there yet.
    Notes() {
        testing::join_own_room(f, room);
        admit(bob);
        admit(cat);
    }
    // Makes a member by applying a certificate signed with this node's own key to the room state.
    // The removal epoch is fixed at 0, which fits because no test here removes anyone from the
    // room.
    void admit(const pt_proto::sign::SecretKey& k) {
        auto cert = pt_proto::room::make_cert(f.core->secret_key, room, k.public_key(), 0).value();
        f.core->state.with([&](core::State& st) { (void)st.rooms.at(room).apply(cert); });
    }
    // Signer and described member are separate parameters so that a test can build a correctly
    // signed note about somebody else; own() is the ordinary case where both are the same key.
    static Signed note(const pt_proto::sign::SecretKey& signer, const PeerKey& member,
                       std::uint64_t seq, std::vector<std::string> addrs) {
        pt_proto::msg::AddrNote n{member, seq, std::move(addrs)};
        return pt_proto::sign::sign_value(signer, pt_proto::sign::RecordKind::AddrNote, n).value();
    }
    Signed own(const pt_proto::sign::SecretKey& k, std::uint64_t seq,
               std::vector<std::string> addrs = {"127.0.0.1:4000"}) {
        return note(k, k.public_key(), seq, std::move(addrs));
    }
    // Copies the direct hints out as text while the lock is held. A missing entry and an entry
    // with no addresses both give an empty vector, so callers cannot tell the two apart.
    std::vector<std::string> hints(const pt_proto::sign::SecretKey& k) {
        return f.core->conn.addr_hints.with([&](auto& h) {
            std::vector<std::string> out;
            if (auto it = h.find(k.public_key()); it != h.end())
                for (const auto& a : it->second)
                    out.push_back(a.to_string());
            return out;
        });
    }
    std::size_t relays(const pt_proto::sign::SecretKey& k) {
        return f.core->conn.relay_hints.with([&](auto& h) {
            auto it = h.find(k.public_key());
            return it == h.end() ? 0 : it->second.size();
        });
    }
    // "accepted", "ignored" or the error.
    std::string apply(const Signed& rec) {
        // The result has three outcomes: an error (the note is refused), true (it was taken) and
        // false (nothing went wrong, but it is not in use, as with an old sequence or a parked
        // note).
        auto r = apply_note(*f.core, rec);
        if (!r)
            return r.error().message();
        return *r ? "accepted" : "ignored";
    }
};

TEST_F(Notes, NewestSignedByTheMemberWins) {
    struct Step {
        const char* what;
        Signed rec;
        std::string want;
    };
    // The rows share one Core and run in order, so each builds on the ones before. Bob's sequence
    // 10 is taken, after which 10 and 9 are ignored, whatever addresses they carry, and 11 is
    // taken. Cat's note about bob has the still higher sequence 12 and is refused all the same,
    // because the signer is not the member described.
    const Step steps[] = {
        {"first note", own(bob, 10), "accepted"},
        {"same note again", own(bob, 10), "ignored"},
        {"same seq, other addresses", own(bob, 10, {"127.0.0.1:5000"}), "ignored"},
        {"lower seq", own(bob, 9, {"127.0.0.1:5000"}), "ignored"},
        {"delivered about bob, signed by bob", own(bob, 11, {"127.0.0.1:4001"}), "accepted"},
        {"about bob, signed by cat", note(cat, bob.public_key(), 12, {"127.0.0.1:6"}), ""},
        {"about this node", note(f.core->secret_key, f.core->public_key, 1, {}), "ignored"},
        {"of a stranger: parked", own(eve, 1), "ignored"},
    };
    for (const auto& s : steps) {
        const std::string got = apply(s.rec);
        // An empty want marks a row that must fail; the message is searched for a phrase rather
        // than compared whole.
        if (s.want.empty())
            EXPECT_NE(got.find("an address note must be signed by the member it describes"),
                      std::string::npos)
                << s.what << ": " << got;
        else
            EXPECT_EQ(got, s.want) << s.what;
    }
    // Port 4001 comes from sequence 11. Port 5000 here would mean that an equal or lower sequence
    // had replaced a newer note.
    EXPECT_EQ(hints(bob), (std::vector<std::string>{"127.0.0.1:4001"}));
    EXPECT_TRUE(f.core->shares.addr_book.with(
        [&](AddrBook& b) { return b.has_note_for(bob.public_key()); }));
    // eve is no room-mate: her note was parked, not held.
    EXPECT_TRUE(f.core->shares.addr_book.with(
        [&](AddrBook& b) { return b.parked.contains(eve.public_key()); }));
}

TEST_F(Notes, HintsAreFilteredAndReplacedWhole) {
    // A failed dial is planted first, so that the check further down proves the accepted note
    // removed it instead of passing on an empty map.
    f.core->conn.dial_failed.with([&](auto& d) { d[bob.public_key()] = f.core->clock.now(); });
    ASSERT_EQ(apply(own(bob, 1, {"0.0.0.0:7", "224.0.0.1:7", "127.0.0.1:0", "192.168.1.9:7", "junk",
                                 "https://a.example.org", "https://b.example.org",
                                 "https://c.example.org"})),
              "accepted");
    // Of the five entries that are not URLs, the unspecified address, the multicast address, port
    // 0 and the junk text are dropped, which leaves one. Of the three relay URLs two are kept. Bad
    // entries do not make the note itself fail.
    EXPECT_EQ(hints(bob), (std::vector<std::string>{"192.168.1.9:7"}));
    EXPECT_EQ(relays(bob), 2u);
    EXPECT_FALSE(
        f.core->conn.dial_failed.with([&](auto& d) { return d.contains(bob.public_key()); }));
    // The contact keeps only what can be dialled.
    const auto contact = f.core->state.with([&](core::State& st) { return st.persist.contacts; });
    ASSERT_EQ(contact.size(), 1u);
    EXPECT_EQ(contact[0].addrs.front(), "192.168.1.9:7");
    // A note without addresses clears the hints, not the contact.
    ASSERT_EQ(apply(own(bob, 2, {})), "accepted");
    // Sequence 2 replaces sequence 1 as a whole: direct and relay hints both go, with no merging
    // of old and new.
    EXPECT_TRUE(hints(bob).empty());
    EXPECT_EQ(relays(bob), 0u);
    EXPECT_FALSE(f.core->state.with([&](core::State& st) { return st.persist.contacts[0].addrs.empty(); }));
}

TEST_F(Notes, ParkedUntilARoomIsSharedThenDroppedWithIt) {
    EXPECT_EQ(apply(own(eve, 5)), "ignored");
    reapply_parked_notes(f.core);  // still a stranger: stays parked
    EXPECT_TRUE(hints(eve).empty());
    // admit() touches only the room state, so the test has to call reapply_parked_notes() itself
    // to get the note out of the parked ones.
    admit(eve);
    reapply_parked_notes(f.core);
    EXPECT_EQ(hints(eve), (std::vector<std::string>{"127.0.0.1:4000"}));
    EXPECT_FALSE(f.core->shares.addr_book.with(
        [&](AddrBook& b) { return b.parked.contains(eve.public_key()); }));

    const auto stats = roommate_address_stats(*f.core);
    // The three room-mates are bob, cat and eve; the node does not count itself. Only eve has sent
    // a note, hence one with hints and one note.
    EXPECT_EQ(stats.roommates, 3u);
    EXPECT_EQ(stats.with_hints, 1u);
    EXPECT_EQ(stats.notes, 1u);
    EXPECT_EQ(stats.connected, 0u);

    // With no room left eve is a stranger again, and this time her note is held rather than
    // parked, so it is the held one that must go.
    f.core->state.with([&](core::State& st) { st.rooms.clear(); });
    drop_notes_of_strangers(*f.core);
    EXPECT_FALSE(f.core->shares.addr_book.with(
        [&](AddrBook& b) { return b.has_note_for(eve.public_key()); }));
}

// The room sync that makes the signer a member is what takes a parked note
// out of the book; a sync that changes nothing leaves it parked.
TEST_F(Notes, ARoomSyncAdmittingTheSignerAppliesItsParkedNote) {
    EXPECT_EQ(apply(own(eve, 5, {"127.0.0.1:4100"})), "ignored");
    auto parked = [&] {
        return f.core->shares.addr_book.with(
            [&](AddrBook& b) { return b.parked.contains(eve.public_key()); });
    };
    const auto cert = pt_proto::room::make_cert(f.core->secret_key, room, eve.public_key(), 0).value();
    // A record held already changes no room.
    const auto bob_cert =
        pt_proto::room::make_cert(f.core->secret_key, room, bob.public_key(), 0).value();
    // This has to run while eve is still outside the room. The sync succeeds although it brings
    // nothing new, and success alone must not release the parked note.
    ASSERT_TRUE(rooms::on_room_sync(*f.core, bob.public_key(), {bob_cert}));
    EXPECT_TRUE(parked());
    EXPECT_TRUE(hints(eve).empty());

    // Bob delivers a certificate signed by this node's key: the sender of a sync need not be the
    // signer of its records.
    ASSERT_TRUE(rooms::on_room_sync(*f.core, bob.public_key(), {cert}));
    EXPECT_FALSE(parked());
    EXPECT_EQ(hints(eve), (std::vector<std::string>{"127.0.0.1:4100"}));
    EXPECT_TRUE(f.core->shares.addr_book.with(
        [&](AddrBook& b) { return b.has_note_for(eve.public_key()); }));
}

TEST_F(Notes, ParkingKeepsTheNewest128Signers) {
    // The seeds run from 100 to 228, which fits in a byte and stays clear of the fixture's 60 to
    // 62, so all 129 signers are distinct strangers. The last one pushes out the first, seed 100.
    for (std::uint8_t i = 0; i < 129; ++i) {
        auto k = testing::key_of(static_cast<std::uint8_t>(100 + i));
        EXPECT_EQ(apply(own(k, 1)), "ignored");
    }
    // This is a copy of the parked notes, so it has to be fetched again after the next apply().
    auto parked = f.core->shares.addr_book.with([](AddrBook& b) { return b.parked; });
    EXPECT_EQ(parked.size(), 128u);
    EXPECT_FALSE(parked.contains(testing::key_of(100).public_key()));
    // A signer already parked replaces its note, whatever its sequence.
    EXPECT_EQ(apply(own(testing::key_of(101), 0, {"127.0.0.1:9"})), "ignored");
    parked = f.core->shares.addr_book.with([](AddrBook& b) { return b.parked; });
    EXPECT_EQ(parked.size(), 128u);
    // Replacing the note of seed 101 must not count as a new signer: the size stays at 128 and its
    // neighbour, seed 102, is not pushed out.
    EXPECT_TRUE(parked.contains(testing::key_of(102).public_key()));
}

TEST_F(Notes, AFrameReportsItsFirstBadNoteAndAppliesTheRest) {
    // Bad notes stand first and last with two good ones between them, so stopping at the first
    // error would leave the book empty instead of holding bob's and cat's. Cat may deliver bob's
    // note, since the signature decides and not the sender.
    std::vector<Signed> frame{note(cat, bob.public_key(), 1, {}), own(bob, 3), own(cat, 4),
                              note(bob, cat.public_key(), 5, {})};
    auto r = on_addrs(f.core, cat.public_key(), frame);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("signed by the member it describes"), std::string::npos);
    EXPECT_EQ(f.core->shares.addr_book.with([](AddrBook& b) { return b.notes.size(); }), 2u);
    // The copies are valid notes, so the error can only come from their number.
    std::vector<Signed> many(101, own(bob, 3));
    EXPECT_EQ(on_addrs(f.core, cat.public_key(), many).error().message(),
              "too many address notes in one message");
}

// Without a relay a node's note carries its direct addresses (nobody could
// find it by key otherwise); in relay-only mode, with no relay up yet, it
// has no note at all.
TEST(OwnHints, DirectAddressesWithoutARelay) {
    for (const bool offline : {true, false}) {
        CoreFixture f({.offline = offline});
        const auto hints = self_hints(*f.core);
        ASSERT_FALSE(hints.empty()) << "offline " << offline;
        EXPECT_LE(hints.size(), rooms::kMaxDirectHints);
        // parse_hints() drops what it cannot use, so equal sizes show that the node's own hints
        // all survive the parsing.
        EXPECT_EQ(conn::parse_hints(hints).size(), hints.size()) << hints[0];
        EXPECT_TRUE(hints[0].starts_with("127.0.0.1:")) << hints[0];
        auto note = my_note(*f.core);
        ASSERT_TRUE(note);
        auto opened = note->open<pt_proto::msg::AddrNote>(pt_proto::sign::RecordKind::AddrNote);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->record.addrs, hints);
    }
    CoreFixture hidden({.relay_only = true});
    EXPECT_TRUE(self_hints(*hidden.core).empty());
    // There is no note at all here, rather than one with an empty list: as the filtering test
    // shows, an accepted empty note clears the hints its receiver holds.
    EXPECT_FALSE(my_note(*hidden.core));
}

}  // namespace
}  // namespace pt_node::shares::addrs
