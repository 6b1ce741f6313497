// The leaves still to be told to their rooms' owners (leaving.json), which
// a damaged disk or a hand edit can leave in any shape, read as the node's
// start reads it: a file that does not parse is moved aside whole, its
// bytes kept, and the node starts with no leave to tell; one that parses
// gives records that save and load back equal.
#include "store_folder.hpp"

namespace {

namespace store = pt_node::store;

store::Store& store_folder() {
    return pt_fuzz::store_in_folder("pt_fuzz_leaves_");
}

void run(pt_fuzz::ByteView in) {
    auto& st = store_folder();
    pt_fuzz::write_store_file(st, store::kLeavesName, in);

    auto moved = st.quarantine_unreadable(store::kLeavesName, store::parses_as_leave_list);
    auto loaded = st.load_leaves();
    PT_FUZZ_CHECK(loaded.has_value());
    if (moved) {
        PT_FUZZ_CHECK(loaded->empty());
        pt_fuzz::check_moved_aside(st, store::kLeavesName, in);
        return;
    }
    PT_FUZZ_CHECK(st.save_leaves(*loaded).has_value());
    auto again = st.load_leaves();
    PT_FUZZ_CHECK(again.has_value() && *again == *loaded);
}

std::vector<pt_fuzz::Bytes> seeds() {
    auto& st = store_folder();
    store::LeaveRec a;
    a.room.fill(0x21);
    a.owner.fill(7);
    a.since_unix = 1'704'067'200;
    store::LeaveRec b = a;
    b.room.fill(3);
    b.owner_behind_ms = 3'600'000;
    std::vector<pt_fuzz::Bytes> out;
    for (const auto& list : {std::vector<store::LeaveRec>{}, std::vector{a, b}})
        if (st.save_leaves(list))
            out.push_back(pt_test::read_file_bytes(st.dir() / store::kLeavesName));
    return out;
}

}  // namespace

const pt_fuzz::Target pt_fuzz::target{
    .name = "leave_file",
    .seeds = seeds,
    .run = run,
    .max_alloc = 16 << 20,
    .max_len = 64 << 10,
    .tokens = {"\"room\"", "\"owner\"", "\"since_unix\"", "\"owner_ahead_ms\"",
               "\"owner_behind_ms\"", "\\u0000", "-1", "1.5", "18446744073709551616",
               "9223372036854775808", "null", "[]", "{}"},
};
