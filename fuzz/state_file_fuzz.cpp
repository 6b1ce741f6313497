// The node's state document (state.json), which a damaged disk or a hand
// edit can leave in any shape, read as the node's start reads it: a document
// that does not load is moved aside whole (its bytes kept) with a sentence
// that says so; one that loads has its rooms rebuilt from their records, is
// saved by the node (which writes each room's current records), and loads
// back to the records it saved and to the same rooms.
#include <filesystem>
#include <fstream>

#include "core/core.hpp"
#include "core_fixture.hpp"
#include "fuzz.hpp"
#include "lib/start.hpp"
#include "people.hpp"
#include "room_records.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace nf = pt_fuzz::node;
namespace store = pt_node::store;
using nf::Who;
using pt_node::core::State;

pt_node::testing::CoreFixture& fixture() {
    static auto* f = [] {
        pt_fuzz::temp_in_memory();
        auto* fx = new pt_node::testing::CoreFixture({.no_endpoint = true});
        pt_fuzz::remove_at_exit(fx->root.path());
        return fx;
    }();
    return *f;
}

fs::path state_path() {
    return fixture().data_dir() / "state.json";
}

// state.json and every damaged copy moved aside from it.
std::vector<fs::path> moved_aside() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fixture().data_dir()))
        if (e.path().filename().string().starts_with("state.json.corrupt-"))
            out.push_back(e.path());
    return out;
}

store::RoomRec room_rec(const nf::RoomId& id, const pt_proto::sign::SecretKey& owner,
                        const std::vector<pt_proto::sign::Signed>& records) {
    store::RoomRec r;
    r.id = id.bytes;
    r.name = "den \"quoted\"";
    r.topic = "tea\nand\tcake";
    r.owner = owner.public_key().bytes;
    for (const auto& rec : records)
        r.objects.push_back(store::encode_obj(rec));
    r.invites = {{{1, 2, 3}, 1'704'070'800}};
    r.my_seq = 7;
    r.hints = {{"ann", {"192.0.2.1:4433", "https://relay.example.org/"}}};
    r.published = store::PubRec{"den", true, {9}, 3, store::Bytes32{4}};
    return r;
}

std::vector<pt_fuzz::Bytes> seeds() {
    namespace room = pt_proto::room;
    const auto& owner = nf::person(Who::owner);
    store::Persist full;
    full.nick = "ann";
    full.download_dir = "/home/ann/Downloads";
    full.download_dir_custom = true;
    full.rooms = {
        room_rec(nf::kTheirs, owner,
                 {*room::make_cert(owner, nf::kTheirs, nf::key(Who::member), 0),
                  *room::make_admin_role(owner, nf::kTheirs, nf::key(Who::admin), 0, true),
                  *room::make_ban(owner, nf::kTheirs, nf::key(Who::stranger), 0, true)}),
        room_rec(nf::kOurs, nf::person(Who::admin), {})};
    full.contacts = {{nf::key(Who::member).bytes, "mia", true, {"192.0.2.7:4433"}}};
    full.offers = {
        {{1}, nf::kTheirs.bytes, nf::key(Who::member).bytes, "mia", "a.txt", 3, {7}, false, {}, {}},
        {{2},
         nf::kTheirs.bytes,
         {},
         "ann",
         "b.bin",
         9,
         {8},
         true,
         fs::path("/home/ann/b.bin"),
         std::pair<std::uint64_t, std::uint32_t>{1'700'000'000, 5}}};
    full.up_limit_bps = 1 << 20;
    full.down_limit_bps = 5;
    full.dir_server = "pts1:abc";
    full.pins = {{{5}, "den", nf::key(Who::owner).bytes, 3}};
    full.blocked = {nf::key(Who::stranger).bytes};
    full.relays = {"https://relay.example.org/"};
    full.relay_only = true;
    full.addr_seq = 11;

    store::Persist plain;
    plain.nick = "anon";
    plain.download_dir = "/tmp/incoming";

    std::vector<pt_fuzz::Bytes> out;
    for (const auto& p : {plain, full}) {
        if (fixture().core->store->save_state(p))
            out.push_back(pt_test::read_file_bytes(state_path()));
    }
    return out;
}

void run(pt_fuzz::ByteView in) {
    auto& f = fixture();
    auto& st = *f.core->store;
    std::error_code ec;
    for (const auto& p : moved_aside())
        fs::remove(p, ec);
    pt_test::write_file(state_path(), in);

    auto loaded = st.load_state();
    if (!loaded) {
        // Refused whole, and kept: moved aside byte for byte, or left where
        // it is when it could not be moved.
        const auto& text = loaded.error().message();
        PT_FUZZ_CHECK(text.starts_with("state file "));
        const auto aside = moved_aside();
        if (fs::exists(state_path())) {
            PT_FUZZ_CHECK(aside.empty());
        } else {
            PT_FUZZ_CHECK(aside.size() == 1 && pt_test::read_file_bytes(aside.front()) ==
                                                   pt_fuzz::Bytes(in.begin(), in.end()));
            PT_FUZZ_CHECK(text.find(aside.front().string()) != std::string::npos);
        }
        return;
    }
    PT_FUZZ_CHECK(loaded->has_value());
    State first;
    first.persist = std::move(**loaded);
    if (!pt_node::lib::rebuild_rooms(first))
        return;  // a room whose owner is no key: the start stops with that error

    // The node's own save, then what a restart reads.
    f.core->state.with([&](State& s) { s = std::move(first); });
    (void)f.drain();
    f.core->save();
    for (const auto& e : f.drain())
        if (const auto* n = e.as<pt_node::api::Event::Notice>())
            PT_FUZZ_CHECK(!n->text.starts_with("could not save state"));
    const State saved = f.core->state.with([](State& s) { return s; });
    auto again = st.load_state();
    PT_FUZZ_CHECK(again.has_value() && again->has_value());
    PT_FUZZ_CHECK(**again == saved.persist);
    State second;
    second.persist = std::move(**again);
    PT_FUZZ_CHECK(pt_node::lib::rebuild_rooms(second).has_value());
    PT_FUZZ_CHECK(second.rooms.size() == saved.rooms.size());
    for (const auto& [id, room] : saved.rooms) {
        auto it = second.rooms.find(id);
        PT_FUZZ_CHECK(it != second.rooms.end());
        PT_FUZZ_CHECK(it->second.owner() == room.owner());
        PT_FUZZ_CHECK(it->second.members() == room.members());
        PT_FUZZ_CHECK(it->second.state_hash() == room.state_hash());
    }
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "state_file",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 64 << 10,
    .tokens = {"\"schema\"",
               "\"nick\"",
               "\"download_dir\"",
               "\"rooms\"",
               "\"objects\"",
               "\"owner\"",
               "\"invites\"",
               "\"published\"",
               "\"offers\"",
               "\"path\"",
               "\"mtime\"",
               "\"pins\"",
               "\"blocked\"",
               "\"relays\"",
               "\"contacts\"",
               "\"hints\"",
               "\"my_seq\"",
               "\"dir_server\"",
               "\"addr_seq\"",
               "\"knock\"",
               "\\u0000",
               "\\ud800",
               "-1",
               "1.5",
               "18446744073709551616",
               "4294967296",
               "null",
               "true",
               "[]",
               "{}"},
};
