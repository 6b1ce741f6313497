// The node's own share records (shares.v2.json) and a share's local file
// stamps (shares/<id>.local), which a damaged disk or a hand edit can leave
// in any shape, read as the node's start reads them. A records file that
// does not parse is moved aside whole, its bytes kept, and the node starts
// without shares; one that parses gives the node's own records, which save
// and load back equal. A stamps file gives a list or nothing, and a list
// saves and reads back equal.
//
// Input: [choice][file]: choice 0 the records file, 1 the stamps file.
#include <filesystem>
#include <fstream>

#include "store_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = pt_node::store;
constexpr const char* kShares = "shares.v2.json";

store::Store& store_folder() {
    return pt_fuzz::store_in_folder("pt_fuzz_shares_");
}

const store::ShareId kId{{0xab, 1, 2, 3}};

void records(pt_fuzz::ByteView in) {
    auto& st = store_folder();
    pt_fuzz::write_store_file(st, kShares, in);

    auto moved = st.quarantine_unreadable(kShares, store::parses_as_share_list);
    auto loaded = st.load_shares();
    PT_FUZZ_CHECK(loaded.has_value());
    if (moved) {
        PT_FUZZ_CHECK(loaded->empty());
        pt_fuzz::check_moved_aside(st, kShares, in);
        return;
    }
    for (const auto& r : *loaded)
        PT_FUZZ_CHECK(r.mine);
    PT_FUZZ_CHECK(st.save_shares(*loaded).has_value());
    auto again = st.load_shares();
    PT_FUZZ_CHECK(again.has_value() && *again == *loaded);
}

void stamps(pt_fuzz::ByteView in) {
    auto& st = store_folder();
    std::error_code ec;
    fs::create_directories(st.shares_dir(), ec);
    pt_test::write_file(st.local_meta_path(kId), in);
    auto list = st.read_local_meta(kId);
    auto decoded = store::decode_local_meta(pt_base::ByteView(in.data(), in.size()));
    PT_FUZZ_CHECK(list.has_value() == decoded.has_value());
    if (!list)
        return;
    PT_FUZZ_CHECK(*list == *decoded);
    PT_FUZZ_CHECK(st.write_local_meta(kId, *list).has_value());
    auto again = st.read_local_meta(kId);
    PT_FUZZ_CHECK(again.has_value() && *again == *list);
}

const std::vector<pt_fuzz::Choice> choices = {{records}, {stamps}};

std::vector<pt_fuzz::Bytes> seeds() {
    auto& st = store_folder();
    store::ShareRec mine;
    mine.id = kId;
    mine.room.fill(0x21);
    mine.from.fill(7);
    mine.from_nick = "ann \"a\"";
    mine.name = "Photos\t2024";
    mine.count = 3;
    mine.total_size = 4'000'000'000ull;
    mine.manifest_root.fill(9);
    mine.manifest_size = 900;
    mine.mine = true;
    mine.root_dir = "/home/ann/Photos";
    mine.raw.fill(5);
    mine.searchable = false;
    mine.first_seen_ms = 1'704'067'200'000;
    store::ShareRec plain = mine;
    plain.id.fill(3);
    plain.root_dir.reset();
    plain.searchable = true;
    std::vector<pt_fuzz::Bytes> out;
    for (const auto& list : {std::vector<store::ShareRec>{}, std::vector{mine, plain}}) {
        if (st.save_shares(list))
            out.push_back(pt_fuzz::tagged(0, pt_test::read_file_bytes(st.dir() / kShares)));
    }
    out.push_back(pt_fuzz::tagged(
        1, store::encode_local_meta({{0, 0, 0}, {1ull << 40, 1'700'000'000, 999'999'999}})));
    out.push_back(pt_fuzz::tagged(1, store::encode_local_meta({})));
    return out;
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "share_files",
    .seeds = seeds,
    .run = [](pt_fuzz::ByteView in) { pt_fuzz::run_choice(choices, in); },
    .max_alloc = 16 << 20,
    .max_len = 64 << 10,
    .tokens = {"\"id\"", "\"room\"", "\"from\"", "\"mine\"", "\"root_dir\"", "\"raw\"",
               "\"searchable\"", "\"first_seen_ms\"", "\"count\"", "\"manifest_size\"", "\\u0000",
               "-1", "1.5", "18446744073709551616", "4294967296", "null", "true", "[]", "{}"},
};
