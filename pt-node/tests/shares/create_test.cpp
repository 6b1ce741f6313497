/*
 * Runs share_create and share_preview on real files in a temporary folder, against a core that has
 * no network endpoint. A test lays out files, runs the coroutine to its end and then compares what
 * it left behind: the record list, the store, the search index, the signed share set and the
 * drained events. Creating a share needs the room to be joined first, while a preview works
 * without one. Refusals are matched by their exact text.
 */
#include "shares/create.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "log_fixture.hpp"
#include "node_testing.hpp"
#include "shares/index.hpp"
#include "shares/records.hpp"
#include "shares/shares_state.hpp"
#include "shares_testing.hpp"

namespace pt_node::shares {
namespace {

namespace fs = std::filesystem;

using pt_test::TempDir;
using testing::CoreFixture;
using testing::room_id;
using testing::run_co;

// Writes the file, making its folders.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    pt_test::write_file(p, text);
}

// The room is only named here, not joined, so a test can check the refusal before it calls
// join_own_room.
struct Create : ::testing::Test {
    CoreFixture f{{.no_endpoint = true}};
    api::RoomId room = room_id(1);
    TempDir t;

    // The coroutine returns nothing, so its result leaves through the captured local, which is
    // read only after run_co has returned.
    pt_base::Status create(const fs::path& path) {
        pt_base::Status out;
        run_co([&]() -> boost::asio::awaitable<void> {
            // Named first: g++ 12 destroys some temporaries inside co_await twice.
            api::cmd::CreateShare cmd{room, path, false};
            out = co_await share_create(f.core, std::move(cmd));
        });
        return out;
    }
};

TEST_F(Create, SharesAFolderEndToEnd) {
    testing::join_own_room(f, room);
    put(t.path() / "Music" / "Rock" / "song.mp3", "la la");
    put(t.path() / "Music" / "notes.txt", "hello");
    put(t.path() / "Music" / ".hidden", "h");
    auto r = create(t.path() / "Music");
    ASSERT_TRUE(r.has_value()) << r.error().message();

    // The lambda returns the list by value, so the checks below work on a copy and rec stays valid
    // whatever the core does to its own list.
    auto recs = f.core->shares.records.with([](auto& l) { return l; });
    ASSERT_EQ(recs.size(), 1u);
    const auto& rec = recs[0];
    EXPECT_TRUE(rec.mine);
    EXPECT_EQ(rec.name, "Music");
    EXPECT_EQ(rec.count, 2u);
    // 5 bytes of "la la" and 5 of "hello"; the dot file adds neither to the count nor to the size.
    EXPECT_EQ(rec.total_size, 10u);
    EXPECT_EQ(rec.root_dir, t.path() / "Music");
    EXPECT_EQ(rec.id, pt_proto::share::effective_id(room, f.core->public_key, rec.raw));
    // Memory and disk must agree, or a restarted node would load other shares than it had
    // announced.
    EXPECT_EQ(f.core->store->load_shares().value(), recs);
    EXPECT_EQ(f.core->store->read_local_meta(rec.id).value().size(), 2u);
    auto m = load_manifest_cached(*f.core, rec);
    ASSERT_NE(m, nullptr);
    // Names sort by byte, upper case first: 'R' is 0x52 and 'n' is 0x6e.
    EXPECT_EQ(m->entries[0].hash, pt_hash::hash("la la"));  // "Rock" sorts before "notes.txt"
    EXPECT_EQ(m->entries[1].hash, pt_hash::hash("hello"));
    EXPECT_EQ(f.core->shares.index.with([](index::Index& i) { return i.total; }), 2u);
    // Sets are keyed by room and owner. The root in the signed set must equal the record's, since
    // a request naming another root is refused.
    auto set = f.core->shares.sets.with([&](auto& s) { return s.at({room, f.core->public_key}); });
    auto opened = set.set.open<pt_proto::share::ShareSet>(pt_proto::sign::RecordKind::ShareSet);
    ASSERT_EQ(opened->record.shares.size(), 1u);
    EXPECT_EQ(opened->record.shares[0].manifest_root, rec.manifest_root);

    auto events = f.drain();
    // The Share event is the news of the new share; the interface shows it
    // once, as for anyone's share. No second notice tells it again.
    auto texts = testing::notices(events);
    EXPECT_EQ(texts, std::vector<std::string>{"Preparing \"Music\": 2 files…"})
        << CoreFixture::show(events);
    bool progress = false, shared = false;
    // Several progress events may come, and each must carry the same path and total; the flags
    // prove that at least one of each kind came.
    for (const auto& e : events) {
        if (auto* p = e.as<api::Event::ShareProgress>()) {
            progress = true;
            EXPECT_EQ(p->path, t.path() / "Music");
            EXPECT_EQ(p->total, 2u);
        }
        if (auto* s = e.as<api::Event::Share>()) {
            shared = true;
            EXPECT_EQ(s->info, share_info(*f.core, rec));
        }
    }
    EXPECT_TRUE(progress);
    EXPECT_TRUE(shared);
}

TEST_F(Create, ASingleFileWithNothingSkipped) {
    testing::join_own_room(f, room);
    put(t.path() / "one.txt", "12345");
    ASSERT_TRUE(create(t.path() / "one.txt").has_value());
    auto texts = testing::notices(f.drain());
    EXPECT_EQ(texts, std::vector<std::string>{"Preparing \"one.txt\": 1 file…"});
    auto rec = f.core->shares.records.with([](auto& l) { return l.at(0); });
    // For a single file the root is the folder that holds it, not the file itself.
    EXPECT_EQ(rec.root_dir, t.path());
}

// The steps build on each other: the first call must come before the room is joined, and the
// stopping flag comes last because nothing resets it.
TEST_F(Create, RefusalsLeaveNothingBehind) {
    fs::create_directories(t.path() / "empty");
    put(t.path() / "full" / "a", "a");
    EXPECT_EQ(create(t.path() / "full").error().message(), "you are not in that room");
    testing::join_own_room(f, room);
    EXPECT_EQ(create(t.path() / "empty").error().message(),
              "there is nothing to share in there (empty folder, or everything was hidden)");
    EXPECT_EQ(create(t.path() / "missing").error().message(),
              "cannot open " + (t.path() / "missing").string() + ": No such file or directory");
    f.core->stopping = true;
    // This folder has a readable file and the room is joined by now, so the flag alone explains
    // the refusal.
    EXPECT_EQ(create(t.path() / "full").error().message(), "shutting down");
    EXPECT_TRUE(f.core->shares.records.with([](auto& l) { return l.empty(); }));
    // The folder may be absent or present but empty; only something left in it fails.
    EXPECT_FALSE(fs::exists(f.core->store->shares_dir()) &&
                 !fs::is_empty(f.core->store->shares_dir()));
}

TEST_F(Create, NoneOfTheFilesReadable) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    testing::join_own_room(f, room);
    put(t.path() / "s" / "a", "a");
    // The scan still finds the file, so the error comes from reading it and differs from the one
    // for an empty folder.
    fs::permissions(t.path() / "s" / "a", fs::perms::none);
    EXPECT_EQ(create(t.path() / "s").error().message(), "none of those files could be read");
}

TEST_F(Create, PreviewReportsTheScan) {
    put(t.path() / "p" / "a", "abc");
    put(t.path() / "p" / ".b", "b");
    fs::create_directories(t.path() / "empty");
    run_co([&]() -> boost::asio::awaitable<void> {
        api::cmd::PreviewShare p{t.path() / "p", false};
        api::cmd::PreviewShare empty{t.path() / "empty", false};
        auto r = co_await share_preview(f.core, std::move(p));
        EXPECT_TRUE(r.has_value());
        r = co_await share_preview(f.core, std::move(empty));
        EXPECT_TRUE(r.has_value());
    });
    auto events = f.drain();
    ASSERT_EQ(events.size(), 2u);
    // One visible file of 3 bytes and one dot file passed over give 1, 3 and 1.
    EXPECT_EQ(events[0], api::Event(api::Event::SharePreview{t.path() / "p", {}, 1, 3, 1, 0, 0}));
    // An empty folder is a valid preview with zero counts, although share_create refuses it.
    EXPECT_EQ(events[1],
              api::Event(api::Event::SharePreview{t.path() / "empty", {}, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace pt_node::shares
