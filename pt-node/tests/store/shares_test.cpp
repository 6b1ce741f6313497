/*
 * Checks how a store keeps its list of shares, the manifest and stamp files of each share, and the
 * trimming of cached manifests. The tests open a Store in a temporary folder, act through its
 * methods or plant files by hand, then compare exact file contents and folder listings. Own
 * records are the ones written to shares.v2.json and read back from it; foreign ones are dropped
 * in both directions. Damaged content loads as an empty list, while a failed read is an error that
 * also blocks the next save. The trimming tests call gc_manifests_in directly on files with chosen
 * sizes and ages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "store/store.hpp"
#include "store_fixture.hpp"

namespace pt_node::store {
namespace {

using namespace testing;

// The tag goes into the id alone, so rec(7, ...) and rec(8, ...) can be told apart while their
// other bytes agree. raw, searchable and first_seen_ms get values that differ from what loading
// fills in for absent keys, so a save that lost one of them would show in a round trip.
ShareRec rec(std::uint8_t tag, bool mine) {
    ShareRec r;
    r.id.fill(tag);
    r.room.fill(1);
    r.from.fill(2);
    r.from_nick = "ana";
    r.name = "films";
    r.count = 3;
    r.total_size = 1u << 20;
    r.manifest_root.fill(4);
    r.manifest_size = 99;
    r.mine = mine;
    if (mine)
        r.root_dir = "/home/ana/films";
    r.raw.fill(5);
    r.searchable = false;
    r.first_seen_ms = 1700000000000;
    return r;
}

// Spells a byte array the way the saved file does, as numbers without spaces: bytes_json(3, 8)
// gives [8,8,8], and a count of 0 gives [].
std::string bytes_json(int n, int v) {
    std::string s = "[";
    for (int i = 0; i < n; ++i)
        s += (i ? "," : "") + std::to_string(v);
    return s + "]";
}

TEST(Shares, SavesOnlyOwnRecordsCompactly) {
    TempDir tmp;
    auto store = Store::open(tmp.path()).value();
    // A list with nothing to keep still produces a file, holding an empty array.
    ASSERT_TRUE(store->save_shares({rec(7, false)}).has_value());
    EXPECT_EQ(read_file(tmp.path() / "shares.v2.json"), "[]");

    ASSERT_TRUE(store->save_shares({rec(7, false), rec(8, true)}).has_value());
    std::string text = read_file(tmp.path() / "shares.v2.json");
    // The whole text is compared, so key order and the absence of spaces are part of what must
    // hold. The value 1u << 20 from rec appears as 1048576, and record 7 leaves no trace.
    EXPECT_EQ(text, "[{\"id\":" + bytes_json(16, 8) + ",\"room\":" + bytes_json(16, 1) +
                        ",\"from\":" + bytes_json(32, 2) +
                        ",\"from_nick\":\"ana\",\"name\":\"films\",\"count\":3,\"total_size\":"
                        "1048576,\"manifest_root\":" +
                        bytes_json(32, 4) +
                        ",\"manifest_size\":99,\"mine\":true,\"root_dir\":\"/home/ana/films\","
                        "\"raw\":" +
                        bytes_json(16, 5) +
                        ",\"searchable\":false,\"first_seen_ms\":1700000000000}]");
    auto back = store->load_shares();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::vector<ShareRec>{rec(8, true)});
}

TEST(Shares, LoadingKeepsOwnRecordsAndReadsDefaults) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t count;
    };
    // Leaves out root_dir, raw, searchable and first_seen_ms, the four keys that a record may
    // lack. The other keys are present, so the own variant made from this text must load.
    const std::string minimal_foreign = "{\"id\":" + bytes_json(16, 1) +
                                        ",\"room\":" + bytes_json(16, 1) +
                                        ",\"from\":" + bytes_json(32, 1) +
                                        ",\"from_nick\":\"x\",\"name\":\"y\",\"count\":0,"
                                        "\"total_size\":0,\"manifest_root\":" +
                                        bytes_json(32, 0) + ",\"manifest_size\":0,\"mine\":false}";
    std::string minimal_own = minimal_foreign;
    // The 12 is the length of the searched text: six characters for the quoted key, one colon and
    // five for false.
    minimal_own.replace(minimal_own.find("\"mine\":false"), 12, "\"mine\":true");
    // The last three rows are no valid share list, yet they count as a successful load of nothing.
    // In the last one the closing brace is cut off to append a second mine key; a single record
    // with a repeated key is enough to lose the list.
    const Case cases[] = {
        {.name = "own and foreign",
         .content = "[" + minimal_foreign + "," + minimal_own + "]",
         .count = 1},
        {.name = "empty array", .content = "[]", .count = 0},
        {.name = "empty object", .content = "{}", .count = 0},
        {.name = "not JSON", .content = "[{", .count = 0},
        {.name = "key twice",
         .content = "[" + minimal_own.substr(0, minimal_own.size() - 1) + ",\"mine\":true}]",
         .count = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto store = Store::open(tmp.path()).value();
        write_file(tmp.path() / "shares.v2.json", c.content);
        auto r = store->load_shares();
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), c.count);
        // Just the first row yields a record, the own one, and the values below are the defaults
        // for the four omitted keys.
        if (c.count == 1) {
            const ShareRec& s = (*r)[0];
            EXPECT_TRUE(s.mine);
            EXPECT_EQ(s.raw, ShareId{});
            EXPECT_TRUE(s.searchable);
            EXPECT_EQ(s.first_seen_ms, 0u);
            EXPECT_EQ(s.root_dir, std::nullopt);
        }
    }
}

TEST(Shares, AnUnreadableListIsReportedAndNotOverwritten) {
    TempDir tmp;
    auto ops = std::make_shared<FaultOps>();
    auto store = Store::open(tmp.path(), {.ops = ops, .clock = nullptr}).value();
    EXPECT_TRUE(store->load_shares().value().empty());  // missing
    ASSERT_TRUE(store->save_shares({rec(1, true)}).has_value());
    std::string saved = read_file(tmp.path() / "shares.v2.json");

    // From here reads through the store fail with EIO. The file itself is intact, which is what
    // separates this case from damaged content that loads as empty.
    ops->fail_read = EIO;
    auto r = store->load_shares();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Input/output error");
    // Saving is refused while the existing file cannot be read, since it would replace records
    // nobody has seen. The last line of the test shows that the refusal ends with the fault.
    EXPECT_FALSE(store->save_shares({}).has_value());
    ops->fail_read = 0;
    EXPECT_EQ(read_file(tmp.path() / "shares.v2.json"), saved);
    EXPECT_EQ(store->load_shares().value(), std::vector<ShareRec>{rec(1, true)});
    EXPECT_TRUE(store->save_shares({}).has_value());
}

TEST(Shares, ManifestAndLocalFiles) {
    TempDir tmp;
    auto store = Store::open(tmp.path() / "data").value();
    ShareId id;
    // Bytes 0 to 15 make the file name show its rule: two lower-case hex digits a byte with the
    // leading zero kept, so 10 becomes 0a.
    for (int i = 0; i < 16; ++i)
        id[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(store->manifest_path(id),
              tmp.path() / "data" / "shares" / "000102030405060708090a0b0c0d0e0f.manifest");
    EXPECT_EQ(store->read_manifest(id), std::nullopt);
    EXPECT_EQ(store->read_local_meta(id), std::nullopt);

    Bytes list = {9, 8, 7};
    ASSERT_TRUE(store->write_manifest(id, list).has_value());  // creates the folder
    EXPECT_EQ(store->read_manifest(id), list);

    // The extremes must survive: an empty file, the largest 64-bit size, and the last nanosecond
    // before a full second.
    std::vector<FileStamp> stamps = {
        {.size = 0, .mtime_secs = 0, .mtime_nanos = 0},
        {.size = UINT64_MAX, .mtime_secs = 1700000000, .mtime_nanos = 999999999}};
    ASSERT_TRUE(store->write_local_meta(id, stamps).has_value());
    EXPECT_EQ(store->read_local_meta(id), stamps);
    // Extra bytes after the list are ignored; a cut list does not decode.
    Bytes enc = encode_local_meta(stamps);
    Bytes longer = enc;
    longer.insert(longer.end(), {0xff, 0xff, 0x01});
    EXPECT_EQ(decode_local_meta(longer).value(), stamps);
    // One byte short is enough to fail decoding, and the reader then answers as it does for a
    // missing file.
    write_file(store->local_meta_path(id), std::string(enc.begin(), enc.end() - 1));
    EXPECT_EQ(store->read_local_meta(id), std::nullopt);
    // Each byte carries seven bits, so the nine 0xff bytes fill 63 bits. One bit is left for the
    // tenth, but 0x7f brings seven.
    EXPECT_FALSE(
        decode_local_meta(Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})
            .has_value());  // count past 64 bits
    // The leading 1 is the count of stamps. 300 is 2 * 128 + 44, so it is written low part first
    // as 44 with the continuation bit, 0xac, then 2; likewise 128 becomes 0x80, 0x01.
    EXPECT_EQ(encode_local_meta({{.size = 300, .mtime_secs = 1, .mtime_nanos = 128}}),
              (Bytes{1, 0xac, 0x02, 1, 0x80, 0x01}));

    // Without a .local file only the manifest goes, silently.
    ShareId other{};
    ASSERT_TRUE(store->write_manifest(other, list).has_value());
    store->delete_share_files(other);
    store->delete_share_files(id);
    EXPECT_TRUE(names_in(store->shares_dir()).empty());

    // The shares folder cannot be made where a file stands.
    TempDir tmp2;
    auto s2 = Store::open(tmp2.path()).value();
    write_file(tmp2.path() / "shares", "");
    EXPECT_FALSE(s2->write_manifest(id, list).has_value());
    EXPECT_FALSE(s2->write_local_meta(id, stamps).has_value());
}

// A sparse file of `size` bytes with modification time `mtime` (Unix seconds).
void sparse(const fs::path& p, std::uint64_t size, long mtime) {
    write_file(p, "");
    // Growing the file by resizing gives it its length without writing the data, so sizes of
    // hundreds of MiB stay cheap.
    fs::resize_file(p, size);
    // The first entry is the access time and the second the modification time.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Shares, ManifestCacheIsTrimmedOldestFirst) {
    constexpr std::uint64_t MiB = 1 << 20;
    const std::string a = std::string(31, '0') + "a", b = std::string(31, '0') + "b",
                      c = std::string(31, '0') + "c";
    struct Case {
        const char* name;
        std::uint64_t budget;
        std::vector<std::string> left;
    };
    // The files add up to 90 MiB: a is the oldest with 40, then b with 30, then c with 20. For a
    // budget of 64, dropping a leaves 50 and the trimming stops. For 20, dropping a and b leaves
    // exactly 20, which still fits.
    const Case cases[] = {
        {.name = "64 MiB removes only the oldest",
         .budget = 64 * MiB,
         .left = {b + ".manifest", c + ".manifest"}},
        {.name = "100 MiB removes nothing",
         .budget = 100 * MiB,
         .left = {a + ".manifest", b + ".manifest", c + ".manifest"}},
        {.name = "exactly the total removes nothing",
         .budget = 90 * MiB,
         .left = {a + ".manifest", b + ".manifest", c + ".manifest"}},
        {.name = "20 MiB keeps the newest", .budget = 20 * MiB, .left = {c + ".manifest"}},
        {.name = "0 removes all", .budget = 0, .left = {}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        TempDir tmp;
        // Listed in an order unrelated to their age.
        sparse(tmp.path() / (c + ".manifest"), 20 * MiB, 3000);
        sparse(tmp.path() / (a + ".manifest"), 40 * MiB, 1000);
        sparse(tmp.path() / (b + ".manifest"), 30 * MiB, 2000);
        gc_manifests_in(tmp.path(), cs.budget, {});
        EXPECT_EQ(names_in(tmp.path()), cs.left);
    }
}

TEST(Shares, ManifestCacheTrimTouchesOnlyForeignLists) {
    constexpr std::uint64_t MiB = 1 << 20;
    TempDir tmp;
    ShareId kept;
    kept.fill(0xab);
    const std::string keep_name = pt_base::hex_encode(kept) + ".manifest";
    // The first name is a proper manifest name, spared because its id is in the keep list; the
    // others do not consist of 32 lower-case hex digits and .manifest.
    const std::vector<std::string> untouchable = {
        keep_name,
        std::string(31, '0') + "A.manifest",  // upper case
        std::string(32, '0') + ".local",
        std::string(30, '0') + ".manifest",  // 15 bytes
        std::string(34, '0') + ".manifest",  // 17 bytes
        ".manifest",
        "notes.txt",
    };
    // These files are made larger and older than the one removable manifest, so with a budget of 0
    // any that was wrongly taken for a candidate would go.
    for (const auto& n : untouchable)
        sparse(tmp.path() / n, 500 * MiB, 1);
    sparse(tmp.path() / (std::string(31, '0') + "1.manifest"), 1 * MiB, 5);
    gc_manifests_in(tmp.path(), 0, {kept});
    auto left = names_in(tmp.path());
    auto expected = untouchable;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    gc_manifests_in(tmp.path() / "missing", 0, {});  // nothing to list: nothing happens
}

}  // namespace
}  // namespace pt_node::store

namespace pt_node::store {
namespace {

TEST(Shares, StartUpCheckOfTheShareList) {
    EXPECT_TRUE(parses_as_share_list(pt_base::as_bytes("[]")));
    EXPECT_FALSE(parses_as_share_list(pt_base::as_bytes("{}")));
    // Valid JSON is not enough: the id here has one byte instead of 16, and the other required
    // keys are absent.
    EXPECT_FALSE(parses_as_share_list(pt_base::as_bytes("[{\"id\":[1]}]")));
    TempDir tmp;
    auto store = Store::open(tmp.path()).value();
    ASSERT_TRUE(store->save_shares({rec(3, true)}).has_value());
    // The string returned by read_file lives until the end of the full expression, so the view
    // into it stays valid during the call.
    EXPECT_TRUE(parses_as_share_list(pt_base::as_bytes(read_file(tmp.path() / "shares.v2.json"))));
}

}  // namespace
}  // namespace pt_node::store
