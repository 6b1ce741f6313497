/*
 * Exercises the download queue's trimming and its saving to queue.v2.json, the lock kept per part
 * file, the deletion of part files and the free-space lookup. Most tests change the queue of a
 * CoreFixture, mark it with save_queue, and then call flush_queue themselves or leave that to a
 * spawned queue_saver under a clock moved by hand. Faults are switched on through f.ops, whose
 * list of opened files also gives the number of writes. With the saver running, a test waits for a
 * pending timer before it moves the clock; an earlier advance could pass before the saver had
 * begun its pause.
 */
#include "transfer/queue/saver.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <string>

#include "blake3.hpp"
#include "core_fixture.hpp"
#include "node_testing.hpp"
#include "task.hpp"
#include "transfer/part_files.hpp"
#include "transfer/transfer_state.hpp"
#include "transfer_testing.hpp"

namespace pt_node::transfer::queue {
namespace {

using namespace std::chrono_literals;
using pt_test::read_file;
using pt_test::write_file;
using testing::CoreFixture;
using testing::eventually;
using testing::run_co;
namespace fs = std::filesystem;

// The share id is one byte repeated, so two items built with the same share and index want the
// same part file. Tests use this to give a finished item a twin that is still queued.
QItem item(std::uint64_t id, std::uint8_t share, std::uint32_t index, QS state) {
    QItem i;
    i.id = id;
    i.share.fill(share);
    i.index = index;
    i.share_name = "s";
    i.src_path = {"f" + std::to_string(index)};
    i.dest = {"s", "f" + std::to_string(index)};
    i.size = 10;
    i.state = std::move(state);
    return i;
}

// How many atomic writes of queue.v2.json were started.
std::size_t queue_writes(const store::testing::FaultOps& ops) {
    // Matches the temporary file's name, not the final one, so a write that fails later at the
    // rename is counted too. The retry test relies on this to count failed attempts.
    return static_cast<std::size_t>(
        std::count_if(ops.opened.begin(), ops.opened.end(),
                      [](const std::string& n) { return n.starts_with(".queue.v2.json."); }));
}

// Draining takes the events out of the fixture, so a second call returns just the notices raised
// since the first. Other kinds of events are dropped on the way.
std::vector<std::string> notices(CoreFixture& f) {
    std::vector<std::string> out;
    for (auto& e : f.drain())
        if (auto* n = e.as<api::Event::Notice>())
            out.push_back(n->text);
    return out;
}

// Rebuilds the key by hand: the share's 16 bytes, then the index in four bytes, hashed together
// and cut to the first 16 bytes of the result.
TEST(PartialKey, IsTheHashOfShareAndBigEndianIndex) {
    ShareId share;
    share.fill(9);
    std::array<std::uint8_t, 20> input{};
    std::copy(share.begin(), share.end(), input.begin());
    // 0x01020304 has four different bytes, so a wrong byte order (4, 3, 2, 1) would hash to
    // another key and be noticed.
    input[16] = 1, input[17] = 2, input[18] = 3, input[19] = 4;
    const auto full = pt_hash::hash(input);
    PartialKey want;
    std::copy_n(full.begin(), 16, want.begin());
    EXPECT_EQ(partial_key(share, 0x01020304), want);
    EXPECT_NE(partial_key(share, 1), partial_key(share, 2));
}

// Up to 300 finished items are kept. Beyond that the oldest go first, and the keys returned are
// those whose part files nobody needs any more.
TEST(QueuePrune, DropsOldestFinishedAndNamesOrphanedFailedParts) {
    Queue q;
    // Oldest first: a Failed item whose file is queued again, a Failed
    // orphan, a Done item, then 300 more finished ones and two unfinished.
    q.items.push_back(item(1, 1, 1, QS::Failed{"x"}));
    q.items.push_back(item(2, 1, 2, QS::Failed{"x"}));
    q.items.push_back(item(3, 1, 3, QS::Done{"/d"}));
    q.items.push_back(item(4, 1, 1, QS::Waiting{}));
    for (std::uint64_t i = 0; i < 300; ++i)
        q.items.push_back(item(10 + i, 2, static_cast<std::uint32_t>(i), QS::Cancelled{}));
    q.items.push_back(item(999, 3, 0, QS::Paused{}));

    Queue one = q;
    // Takes out items 2 and 3, which leaves item 1 and the 300 cancelled ones as finished, one
    // over the limit.
    one.items.erase(one.items.begin() + 1, one.items.begin() + 3);  // 301 finished
    auto keys = prune_finished(one);
    // The first finished item goes; its file is still wanted by item 4.
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(one.items.front().id, 4u);
    // 300 finished items plus the two unfinished ones, 4 and 999, which do not count towards the
    // limit.
    EXPECT_EQ(one.items.size(), 302u);

    auto keys3 = prune_finished(q);  // 303 finished: items 1, 2 and 3 go
    // Item 1 shares index 1 with the waiting item 4 and item 3 is Done, so neither gives a key;
    // the failed item 2 does. The front item is now number 4, built with the same share byte as
    // item 2, so its share can be used here.
    EXPECT_EQ(keys3, (std::vector<PartialKey>{partial_key(q.items.front().share, 2)}));
    EXPECT_EQ(q.items.front().id, 4u);
    EXPECT_EQ(q.items.back().id, 999u);
    EXPECT_EQ(q.items.size(), 302u);

    // A failed item with no twin would give its key if it were dropped, so the empty result shows
    // that nothing is pruned below the limit.
    Queue small{{item(1, 1, 1, QS::Failed{"x"})}, 2};
    EXPECT_TRUE(prune_finished(small).empty());
    EXPECT_EQ(small.items.size(), 1u);
}

TEST(QueueFlush, WritesTheDocumentOnlyWhenChanged) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    // A new core has no unsaved change, so a flush does not even create the file.
    EXPECT_EQ(flush_queue(c).result, FlushResult::Clean);
    EXPECT_FALSE(fs::exists(f.data_dir() / "queue.v2.json"));

    *c.transfer.queue.lock() = Queue{{item(1, 1, 1, QS::Waiting{})}, 2};
    save_queue(c);
    EXPECT_EQ(flush_queue(c).result, FlushResult::Saved);
    EXPECT_EQ(read_file(f.data_dir() / "queue.v2.json"), write_document(*c.transfer.queue.lock()));
    // The successful save cleared the mark, so this flush has nothing to do and the count below
    // stays at one.
    EXPECT_EQ(flush_queue(c).result, FlushResult::Clean);
    EXPECT_EQ(queue_writes(*f.ops), 1u);

    // Without the node's lock file nothing is written and the change waits.
    c.transfer.queue.lock()->items.clear();
    save_queue(c);
    // Given up after the change was marked, so the flush finds work to do but may not do it. The
    // count below shows that not even a temporary file was opened.
    c.store->release_lock();
    EXPECT_EQ(flush_queue(c).result, FlushResult::NotHeld);
    EXPECT_TRUE(c.transfer.queue_dirty.load());
    EXPECT_EQ(queue_writes(*f.ops), 1u);
}

// A failed save keeps the queue marked, so the change is written by a later
// save instead of being lost; a run of failures is reported once.
TEST(QueueFlush, FailedSaveStaysDirtyAndReportsOncePerRun) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    *c.transfer.queue.lock() = Queue{{item(1, 1, 1, QS::Cancelled{})}, 2};
    // Failing at the rename means the new contents were already written to the temporary file but
    // did not take the place of queue.v2.json.
    f.ops->fail_rename = EIO;
    save_queue(c);
    EXPECT_EQ(flush_queue(c).result, FlushResult::Failed);
    EXPECT_TRUE(c.transfer.queue_dirty.load());
    // No save_queue call comes before this one: the mark left by the first failure is enough to
    // make the flush try again.
    EXPECT_EQ(flush_queue(c).result, FlushResult::Failed);
    auto texts = notices(f);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with("could not save the download queue: ")) << texts[0];

    f.ops->fail_rename = 0;
    // The same change goes through once the rename works, again without a new save_queue call.
    EXPECT_EQ(flush_queue(c).result, FlushResult::Saved);
    EXPECT_FALSE(c.transfer.queue_dirty.load());
    auto back = read_document(read_file(f.data_dir() / "queue.v2.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->items.at(0).state, QS(QS::Cancelled{}));
    EXPECT_EQ(notices(f),
              (std::vector<std::string>{"download queue saved again: nothing was lost"}));

    // A new failing run is reported again.
    f.ops->fail_write = ENOSPC;
    save_queue(c);
    // This time the write fails instead of the rename. The success in between ended the first run
    // of failures, so this one gets its own notice.
    EXPECT_EQ(flush_queue(c).result, FlushResult::Failed);
    EXPECT_EQ(notices(f).size(), 1u);
}

// A queue file that exists but could not be read at start-up is never
// replaced: its items may still be recovered by hand.
TEST(QueueFlush, NeverOverwritesAnUnreadableQueueFile) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    write_file(f.data_dir() / "queue.v2.json", "{\"items\":[],\"next_id\":77}");
    f.ops->fail_read = EIO;  // as if the disk failed the start-up read, and still does
    // The core was built before this file was written, so the test makes the failing read itself.
    EXPECT_FALSE(c.store->load_raw("queue.v2.json"));

    *c.transfer.queue.lock() = Queue{{item(1, 1, 1, QS::Waiting{})}, 2};
    save_queue(c);
    EXPECT_EQ(flush_queue(c).result, FlushResult::Failed);
    auto texts = notices(f);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0],
              "could not save the download queue: not overwriting queue.v2.json, which could not "
              "be read");
    f.ops->fail_read = 0;
    // The empty list and the 77 differ from what the queue in memory would have written, so any
    // overwrite would show here.
    EXPECT_EQ(read_file(f.data_dir() / "queue.v2.json"), "{\"items\":[],\"next_id\":77}");
    // Once it reads again, the next save goes through.
    EXPECT_EQ(flush_queue(c).result, FlushResult::Saved);
}

// The saver pauses for one second after a wake-up and then writes whatever the queue holds, so
// many changes cost one write.
TEST(QueueSaver, BurstGivesOneWriteAndShutdownFinishesThePass) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    run_co([&]() -> boost::asio::awaitable<void> {
        auto saver = pt_rt::spawn(co_await boost::asio::this_coro::executor, queue_saver(core));
        for (std::uint32_t i = 0; i < 50; ++i) {
            core->transfer.queue.lock()->items.push_back(item(i + 1, 1, i, QS::Waiting{}));
            save_queue(*core);
        }
        PT_CO_ASSERT(
            co_await eventually([&] { return f.clock.pending() == 1; }, "the saver's timer"));
        // Half of the pause. The next fifty changes arrive in the middle of it and must not start
        // it afresh, or the write would not come at the next 500 ms step.
        f.clock.advance(500ms);
        for (std::uint32_t i = 50; i < 100; ++i) {
            core->transfer.queue.lock()->items.push_back(item(i + 1, 1, i, QS::Waiting{}));
            save_queue(*core);
        }
        f.clock.advance(500ms);
        // The first pass wrote all hundred; the wake-ups during the pause
        // give one more pause, and the shutdown raised in it still lets the
        // pass finish (with nothing left to write).
        PT_CO_ASSERT(co_await eventually(
            [&] {
                // Looks at the final file and not at the write count, since the count goes up when
                // the temporary file is opened, before the save is complete.
                return read_file(f.data_dir() / "queue.v2.json").find("\"id\":100,") !=
                       std::string::npos;
            },
            "the hundredth item saved"));
        PT_CO_ASSERT(
            co_await eventually([&] { return f.clock.pending() == 1; }, "the saver's timer"));
        // Sent while the saver is in its second pause, which the next line lets run out so that
        // the last pass can take place.
        core->shutdown.send(true);
        f.clock.advance(1s);
        auto joined = co_await pt_rt::timeout(10s, saver.on_join());
        PT_CO_ASSERT(joined.has_value());
        // Still one write for a hundred changes: the second pass found the queue unmarked.
        EXPECT_EQ(queue_writes(*f.ops), 1u);
        EXPECT_FALSE(core->transfer.queue_dirty.load());
    });
}

// A failing save is tried again after 1 s, 2 s, 4 s and then every 8 s, not
// at every change; the user hears once that it fails and once that it works
// again.
TEST(QueueSaver, RetriesAFailedSaveWithBackOff) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    f.ops->fail_rename = EIO;
    run_co([&]() -> boost::asio::awaitable<void> {
        auto saver = pt_rt::spawn(co_await boost::asio::this_coro::executor, queue_saver(core));
        core->transfer.queue.lock()->items.push_back(item(1, 1, 1, QS::Waiting{}));
        save_queue(*core);
        PT_CO_ASSERT(
            co_await eventually([&] { return f.clock.pending() == 1; }, "the saver's timer"));
        // Ends the ordinary pause before a first save; the back-off waits start after that save
        // has failed.
        f.clock.advance(1s);
        // Failed: now in the first wait.
        PT_CO_ASSERT(co_await eventually([&] { return core->transfer.queue_save_failed.load(); },
                                         "the failed save"));
        PT_CO_ASSERT(
            co_await eventually([&] { return f.clock.pending() == 1; }, "the saver's timer"));
        EXPECT_EQ(queue_writes(*f.ops), 1u);
        // Changed in the middle of the first wait. It must not bring the next attempt forward, yet
        // it has to be in the file that is saved in the end.
        core->transfer.queue.lock()->items.at(0).state = QS::Cancelled{};
        save_queue(*core);
        std::size_t writes = 1;
        // The second 8 s shows that the wait stops doubling. The five rounds add five failed
        // writes to the first, so writes ends at 6.
        for (const auto wait : {1s, 2s, 4s, 8s, 8s}) {
            f.clock.advance(wait - 1ms);
            // The condition is never true, so this just gives the saver time to run; a write that
            // came too early would show in the count that follows.
            co_await testing::settle([] { return false; }, 200);
            EXPECT_EQ(queue_writes(*f.ops), writes)
                << "a write before the wait of " << wait.count() << " s was over";
            f.clock.advance(1ms);
            ++writes;
            PT_CO_ASSERT(co_await eventually([&] { return queue_writes(*f.ops) == writes; },
                                             "the retried write"));
            // The next round may move the clock only when the saver has set its new timer, or its
            // wait would be measured from the wrong moment.
            PT_CO_ASSERT(
                co_await eventually([&] { return f.clock.pending() == 1; }, "the saver's timer"));
        }

        f.ops->fail_rename = 0;
        f.clock.advance(8s);
        PT_CO_ASSERT(co_await eventually(
            [&] {
                // Finding the new state shows that a retry writes the queue as it is now, not the
                // contents of the first failed attempt.
                return read_file(f.data_dir() / "queue.v2.json").find("Cancelled") !=
                       std::string::npos;
            },
            "the cancelled item saved"));
        // The wake-up kept from the waits gives one more (empty) pass.
        PT_CO_ASSERT(
            co_await eventually([&] { return f.clock.pending() == 1; }, "the saver's timer"));
        core->shutdown.send(true);
        f.clock.advance(1s);
        PT_CO_ASSERT((co_await pt_rt::timeout(10s, saver.on_join())).has_value());
        // Six failed writes and one good one, 7 in all; the empty pass at shutdown adds none.
        EXPECT_EQ(queue_writes(*f.ops), writes + 1);
    });
    auto texts = notices(f);
    // Six failures in a row gave one notice, and the success gave the other.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].starts_with("could not save the download queue: ")) << texts[0];
    EXPECT_EQ(texts[1], "download queue saved again: nothing was lost");
    EXPECT_FALSE(core->transfer.queue_save_failed.load());
}

TEST(PartialLocks, OneHolderAtATimeAndTheEntryGoesWithTheLastUser) {
    CoreFixture f({.no_endpoint = true});
    Core& c = *f.core;
    PartialKey key{};
    key.fill(4);
    run_co([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Held in an optional so that the test can release the lock in the middle of the scope
        // with reset().
        std::optional<PartialLockGuard> first(co_await lock_partial(c, key));
        EXPECT_EQ(c.transfer.partial_locks.size(), 1u);
        bool second_has_it = false;
        auto take = [&]() -> boost::asio::awaitable<void> {
            auto g = co_await lock_partial(c, key);
            second_has_it = true;
        };  // named: the coroutine reaches its captures through it
        // Started as a task of its own, because waiting for it here would block for as long as
        // first holds the lock.
        auto second = pt_rt::spawn(ex, take());
        co_await testing::settle([] { return false; }, 200);
        EXPECT_FALSE(second_has_it);
        EXPECT_EQ(c.transfer.partial_locks.size(), 1u);  // held and waited for
        first.reset();
        // The guard inside take() is gone when the coroutine has ended, so after the join nobody
        // uses the key and its entry must have left the map.
        PT_CO_ASSERT((co_await second.join()).has_value());
        EXPECT_TRUE(second_has_it);
        EXPECT_EQ(c.transfer.partial_locks.size(), 0u);
    });
}

TEST(DiscardPartialKeys, RemovesOnlyFilesNoUnfinishedItemWants) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    const fs::path partial = transfer::partial_folder(core->download_dir());
    fs::create_directories(partial);
    ShareId share;
    share.fill(1);
    const PartialKey gone = partial_key(share, 1), kept = partial_key(share, 2);
    for (const auto& k : {gone, kept}) {
        // Both the data and its sidecar exist for each key, as the two have to be deleted or kept
        // together.
        write_file(partial / (transfer::long_key(k) + ".part"), "data");
        write_file(partial / (transfer::long_key(k) + ".ptobd"), "pairs");
    }
    // Both keys are passed for deletion below, but item 2 is still waiting for the second file, so
    // that one must survive.
    core->transfer.queue.lock()->items = {item(1, 1, 1, QS::Cancelled{}),
                                          item(2, 1, 2, QS::Waiting{})};
    // (Built outside the coroutine: g++ 12 cannot keep a braced list of
    // arrays in a coroutine frame.)
    std::vector<PartialKey> keys{gone, kept};
    run_co([&]() -> boost::asio::awaitable<void> { co_await discard_partial_keys(core, keys); });
    EXPECT_EQ(store::testing::names_in(partial),
              (std::vector<std::string>{transfer::long_key(kept) + ".part",
                                        transfer::long_key(kept) + ".ptobd"}));
    EXPECT_EQ(core->transfer.partial_locks.size(), 0u);
}

// A part file goes only when no item that may still run wants it: each
// state's item shares its file with a cancelled twin.
TEST(DiscardPartialKeys, EveryUnfinishedStateKeepsItsPartFile) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    const fs::path partial = transfer::partial_folder(core->download_dir());
    fs::create_directories(partial);
    ShareId share;
    share.fill(1);
    const QS states[] = {QS::Waiting{},  QS::Active{},    QS::WaitingPeer{}, QS::Paused{},
                         QS::Done{"/d"}, QS::Failed{"f"}, QS::Cancelled{}};
    std::vector<PartialKey> keys;
    std::vector<std::string> kept;
    {
        // The block ends the hold on the queue before discard_partial_keys runs, since that has to
        // look into the same queue.
        auto q = core->transfer.queue.lock();
        std::uint32_t index = 0;
        for (const auto& st : states) {
            const PartialKey key = partial_key(share, index);
            const std::string part = transfer::long_key(key) + ".part";
            write_file(partial / part, "data");
            // The cancelled twin comes first, so a check that stopped at the first item with this
            // key would wrongly delete the file. For index 3 the two ids are 7 and 8.
            q->items.push_back(item(2 * index + 1, 1, index, QS::Cancelled{}));
            q->items.push_back(item(2 * index + 2, 1, index, st));
            keys.push_back(key);
            // What should be kept follows unfinished(), so the test ties deletion to that rule. A
            // new state has to be added to the list above by hand to be covered.
            if (unfinished(st))
                kept.push_back(part);
            ++index;
        }
    }
    // File names come from hashes, so the order of the indexes is not the order of the names.
    std::sort(kept.begin(), kept.end());
    run_co([&]() -> boost::asio::awaitable<void> { co_await discard_partial_keys(core, keys); });
    EXPECT_EQ(store::testing::names_in(partial), kept);
}

// A link planted as .plumtrove-partial is never deleted through.
TEST(DiscardPartialKeys, NeverDeletesThroughALinkedPartialFolder) {
    CoreFixture f({.no_endpoint = true});
    auto core = f.core;
    pt_test::TempDir elsewhere("pt_elsewhere_");
    ShareId share;
    share.fill(1);
    const PartialKey key = partial_key(share, 1);
    write_file(elsewhere.path() / (transfer::long_key(key) + ".part"), "precious");
    // Makes the download folder but not the partial folder inside it, whose place the link takes.
    fs::create_directories(core->download_dir());
    fs::create_directory_symlink(elsewhere.path(), transfer::partial_folder(core->download_dir()));
    // The queue is empty, so no item protects this key; what saves the file is the refusal to go
    // through the link.
    std::vector<PartialKey> keys{key};
    run_co([&]() -> boost::asio::awaitable<void> { co_await discard_partial_keys(core, keys); });
    EXPECT_EQ(read_file(elsewhere.path() / (transfer::long_key(key) + ".part")), "precious");
}

TEST(FreeSpace, NearestExistingFolderAnswers) {
    pt_test::TempDir tmp("pt_free_");
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(tmp.path().c_str(), &vfs), 0);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize, so the product is
    // in bytes.
    const std::uint64_t want = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // The values are unsigned, so the smaller is taken from the larger. The drift allowed is 256
    // MiB, and an empty answer counts as wrong.
    auto near = [&](std::optional<std::uint64_t> got) {
        // Other processes write meanwhile: allow a little drift.
        return got && (*got > want ? *got - want : want - *got) < (256ull << 20);
    };
    EXPECT_TRUE(near(free_space_at(tmp.path())));
    EXPECT_TRUE(near(free_space_at(tmp.path() / "not" / "yet" / "made")));
    EXPECT_TRUE(free_space_at("/no-such-top-folder/x").has_value());  // "/" answers

    // Neither level of the download folder exists yet, so the answer has to come from tmp.
    CoreFixture f({.download_override = tmp.path() / "incoming" / "deep", .no_endpoint = true});
    EXPECT_TRUE(near(free_space(*f.core)));
    // Compares with the limit instead of a fixed answer, so the test holds on a full disk as well
    // as on an empty one.
    EXPECT_EQ(disk_is_full(*f.core), *free_space(*f.core) < kFullBelow);
}

}  // namespace
}  // namespace pt_node::transfer::queue
