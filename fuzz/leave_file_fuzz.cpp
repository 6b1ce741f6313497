// The leaves still to be told to their rooms' owners (leaving.json), which
// a damaged disk or a hand edit can leave in any shape, read as the node's
// start reads it: a file that does not parse is moved aside whole, its
// bytes kept, and the node starts with no leave to tell; one that parses
// gives records that save and load back equal.
#include <filesystem>

#include "fuzz.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = pt_node::store;
constexpr std::string_view kMovedAside = "leaving.json.corrupt-";

struct Folder {
    pt_test::TempDir dir{"pt_fuzz_leaves_"};
    std::unique_ptr<store::Store> st;
    Folder() {
        auto opened = store::Store::open(dir.path() / "data");
        if (!opened)
            pt_fuzz::fail("cannot open the store: " + opened.error().full());
        st = std::move(*opened);
    }
};

Folder& folder() {
    static auto* f = [] {
        pt_fuzz::temp_in_memory();
        auto* f = new Folder();
        pt_fuzz::remove_at_exit(f->dir.path());
        return f;
    }();
    return *f;
}

void run(pt_fuzz::ByteView in) {
    auto& st = *folder().st;
    const fs::path path = st.dir() / store::kLeavesName;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(st.dir()))
        if (e.path().filename().string().starts_with(kMovedAside))
            fs::remove(e.path(), ec);
    pt_test::write_file(path, in);

    auto moved = st.quarantine_unreadable(store::kLeavesName, store::parses_as_leave_list);
    auto loaded = st.load_leaves();
    PT_FUZZ_CHECK(loaded.has_value());
    if (moved) {
        PT_FUZZ_CHECK(!fs::exists(path));
        PT_FUZZ_CHECK(loaded->empty());
        std::size_t kept = 0;
        for (const auto& e : fs::directory_iterator(st.dir()))
            if (e.path().filename().string().starts_with(kMovedAside)) {
                PT_FUZZ_CHECK(pt_test::read_file_bytes(e.path()) ==
                              pt_fuzz::Bytes(in.begin(), in.end()));
                ++kept;
            }
        PT_FUZZ_CHECK(kept == 1);
        return;
    }
    PT_FUZZ_CHECK(st.save_leaves(*loaded).has_value());
    auto again = st.load_leaves();
    PT_FUZZ_CHECK(again.has_value() && *again == *loaded);
}

std::vector<pt_fuzz::Bytes> seeds() {
    auto& st = *folder().st;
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
