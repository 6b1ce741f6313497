/*
 * Exercises the file side of the demo: own offers, accepted offers that become transfers, shares,
 * download plans and the download queue. Queue tests build on their earlier steps within one
 * World: ConfirmDownload adds entries, ticks move them on, and pause, resume, cancel, retry, move
 * and clear act on what is there. A Queue event carries the whole list, while a tick reports
 * single entries as QueueItem events. Several commands answer an unknown id or a change that does
 * not apply with no event, so an empty kinds string is a real expectation here.
 */
#include <gtest/gtest.h>

#include "demo_fixture.hpp"

namespace plumtrove::demo {
namespace {

namespace fs = std::filesystem;
using namespace test;
using E = api::Event;
using C = api::Command;
using QS = api::QueueState;
using TS = api::TransferState;

const api::RoomId kPhotos = room_id(0x0A);
const std::string kHomeWarning =
    "This looks like your whole home folder or a drive. Everyone in the room could see a lot of "
    "private things.";

// The ready-made offers have ids of one repeated byte, so a single value such as 0xA1 names the
// whole id.
api::OfferId offer_id(std::uint8_t b) {
    api::OfferId id;
    id.fill(b);
    return id;
}

TEST(DemoOffers, OwnOffersTakeTheFileAsTheSystemReportsIt) {
    World w;
    w.tmp.write("report.pdf", std::string(1234, 'x'));
    // A path that cannot be read is not refused: its size falls back to 1,000,000 bytes. The last
    // path ends in "..", which is no file name, so the name falls back to "file".
    struct Case {
        fs::path path;
        std::string name;
        std::uint64_t size;
    } const cases[] = {
        {w.tmp.path() / "report.pdf", "report.pdf", 1234},
        {w.tmp.path() / "missing.bin", "missing.bin", 1'000'000},
        {"/no-such-folder/..", "file", 1'000'000},
    };
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        const auto o = only<E::Offer>(w.send(C::OfferFile{.room = room_id(42), .path = c.path}));
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].info.name, c.name);
        EXPECT_EQ(o[0].info.size, c.size);
        EXPECT_EQ(o[0].info.room, room_id(42));
        EXPECT_TRUE(o[0].info.mine);
        EXPECT_EQ(o[0].info.from_nick, "sam");
        // Three offers came with the world.
        EXPECT_EQ(o[0].info.id[0], 0xE0);
        // Byte 1 counts offers, giving 3, 4 and 5 for the rows, so the table must share one world.
        // Raising n inside the macro works because EXPECT_EQ evaluates each argument once.
        EXPECT_EQ(o[0].info.id[1], 3 + n++);
        EXPECT_EQ(o[0].info.root[31], 0x09);
    }
}

TEST(DemoOffers, AcceptingMakesOrResumesADownload) {
    World w;
    EXPECT_EQ(kinds(w.send(C::AcceptOffer{offer_id(0x77)})), "");
    // The start transfer's offer is not in the offer list.
    EXPECT_EQ(kinds(w.send(C::AcceptOffer{offer_id(0xD4)})), "");

    // The world already holds transfer 1, so this one gets id 2. Its rate is filled in while it is
    // still Connecting.
    const auto beach = only<E::Transfer>(w.send(C::AcceptOffer{offer_id(0xA1)})).at(0).info;
    EXPECT_EQ(beach.id, 2u);
    EXPECT_EQ(beach.name, "beach.zip");
    EXPECT_EQ(beach.size, 50'540'000u);
    EXPECT_EQ(beach.rate, 3'200'000u);
    EXPECT_TRUE(beach.state.is<TS::Connecting>());
    EXPECT_EQ(beach.direction, api::Direction::Download);
    EXPECT_EQ(beach.path_kind, api::kPathDirect);
    const auto video = only<E::Transfer>(w.send(C::AcceptOffer{offer_id(0xC3)})).at(0).info;
    EXPECT_EQ(video.path_kind, api::kPathRelay);

    const auto paused = only<E::Transfer>(w.send(C::PauseTransfer{2})).at(0).info;
    EXPECT_TRUE(paused.state.is<TS::Paused>());
    EXPECT_EQ(paused.rate, 0u);
    // Accepting the offer of a paused transfer resumes it under its old id and goes straight to
    // Active, without another Connecting step.
    const auto again = only<E::Transfer>(w.send(C::AcceptOffer{offer_id(0xA1)})).at(0).info;
    EXPECT_EQ(again.id, 2u);
    EXPECT_TRUE(again.state.is<TS::Active>());

    // Connecting, then active with a download rate that follows the tick.
    const auto t1 = only<E::Transfer>(w.tick());
    // Transfers report in the order they were made: the start transfer, beach.zip, then the video.
    ASSERT_EQ(t1.size(), 3u);
    // 5 * (3,400,000 / 4) = 4,250,000 bytes in this tick. The resumed transfer gets data at once,
    // while the video spends the tick going from Connecting to Active and still has none.
    EXPECT_EQ(t1[1].info.done, 5 * ((3'200'000 + 200'000) / 4));
    EXPECT_TRUE(t1[2].info.state.is<TS::Active>());
    EXPECT_EQ(t1[2].info.done, 0u);

    EXPECT_TRUE(
        only<E::Transfer>(w.send(C::CancelTransfer{1})).at(0).info.state.is<TS::Cancelled>());
    EXPECT_EQ(kinds(w.send(C::CancelTransfer{99})), "");
    const std::vector<api::Event> declined{
        E::Notice{.text = "Offer declined.", .level = 0, .room = std::nullopt}};
    // The answer is the same although this offer was accepted earlier. Comparing the whole list
    // shows that no transfer event comes with it.
    EXPECT_EQ(w.send(C::RejectOffer{offer_id(0xA1)}), declined);
}

TEST(DemoShares, PreviewWarnsAboutHomeAndRoots) {
    // This world is given a home folder and the next one is not, so /home/sam warns in one and not
    // in the other, while / warns in both.
    World w(true, "/home/sam");
    World nohome;
    fs::create_directories(w.tmp.path() / "pics");
    w.tmp.write("pics/a.jpg", "12345");
    w.tmp.write("pics/.hidden", "x");
    // create_symlink takes the target first. The link points out of the shared folder, so
    // following it would count files from /etc.
    fs::create_symlink("/etc", w.tmp.path() / "pics" / "etc-link");
    // A trailing slash or /./ still counts as the home folder, but letter case matters, and a
    // folder below home gives no warning.
    struct Case {
        World* world;
        fs::path path;
        bool warned;
    } const cases[] = {
        {&w, "/home/sam", true},        {&w, "/home/sam/", true},
        {&w, "/home/sam/./", true},     {&w, "/home/Sam", false},
        {&w, "/home/sam/music", false}, {&w, "/", true},
        {&nohome, "/", true},           {&nohome, "", true},
        {&nohome, "/home/sam", false},  {&w, w.tmp.path() / "pics", false},
    };
    for (const auto& c : cases) {
        const auto ev = c.world->send(C::PreviewShare{.path = c.path, .include_hidden = true});
        const auto p = only<E::SharePreview>(ev);
        ASSERT_EQ(p.size(), 1u) << c.path;
        // The path comes back as given, not normalised: fs::path compares lexically, so
        // /home/sam/./ does not equal /home/sam.
        EXPECT_EQ(p[0].path, c.path);
        // Both branches spell out the vector type, since a bare {} cannot be an operand of the
        // conditional operator.
        EXPECT_EQ(p[0].warnings,
                  c.warned ? std::vector<std::string>{kHomeWarning} : std::vector<std::string>{})
            << c.path;
    }
    const auto p = only<E::SharePreview>(
        w.send(C::PreviewShare{.path = w.tmp.path() / "pics", .include_hidden = false}));
    // a.jpg alone counts as a file, with its 5 bytes. The hidden file and the link go to separate
    // counters.
    EXPECT_EQ(p.at(0), (E::SharePreview{.path = w.tmp.path() / "pics",
                                        .warnings = {},
                                        .files = 1,
                                        .total_bytes = 5,
                                        .hidden_skipped = 1,
                                        .links_skipped = 1,
                                        .unreadable = 0}));
}

TEST(DemoShares, UnshareAndBrowse) {
    World w;
    const auto gone = w.send(C::Unshare{share_id(0xA0)});
    EXPECT_EQ(gone, std::vector<api::Event>{E::ShareGone{.share = share_id(0xA0)}});
    // An id that is not in the list gets ShareGone too, so the event does not prove that something
    // was removed.
    EXPECT_EQ(kinds(w.send(C::Unshare{share_id(0x42)})), "ShareGone");
    // The file list stays.
    const auto rows = only<E::ManifestRows>(w.send(C::BrowseShare{share_id(0xA0)}));
    ASSERT_EQ(rows.size(), 1u);
    // Entry numbers in this share run from 0 to 207, which puts the 999 used in later tests out of
    // range.
    EXPECT_EQ(rows[0].rows.size(), 208u);
    EXPECT_EQ(rows[0].share, share_id(0xA0));
    const auto missing = w.send(C::BrowseShare{share_id(0x42)});
    const std::vector<api::Event> not_there{E::Notice{
        .text = "That share is not available any more.", .level = 2, .room = std::nullopt}};
    EXPECT_EQ(missing, not_there);
    // Without its share in the list, nothing can be queued from it.
    EXPECT_EQ(kinds(w.send(C::ConfirmDownload{share_id(0xA0), {1, 2}})), "");
}

TEST(DemoPlan, CountsNotesAndFit) {
    const std::string odd_note =
        " file name(s) had odd characters and will be renamed so they save safely.";
    const std::string clash =
        "If two files would clash, both are kept: photo.jpg and photo (1).jpg.";
    // The odd-name note comes before the clash note, and the clash note appears only when at least
    // two files are left to download.
    struct Case {
        const char* what;
        std::vector<std::uint32_t> queued;
        std::vector<std::uint32_t> entries;
        std::uint64_t files, bytes, skipped;
        std::vector<std::string> notes;
    } const cases[] = {
        {"one file", {}, {200}, 1, 2'048, 0, {}},
        {"two files", {}, {200, 0}, 2, 2'048 + 1'200'000, 0, {clash}},
        {"odd names", {}, {201, 202, 200}, 3, 666 + 120 + 2'048, 0, {"2" + odd_note, clash}},
        {"had and queued", {201}, {37, 201, 999, 0}, 1, 1'200'000, 2, {"1" + odd_note}},
    };
    // In the last row 37 is already had and 201 is queued, which makes 2 skipped; 999 does not
    // exist and is not counted. The odd-name note still counts the skipped 201, and with one file
    // left there is no clash note.
    for (const auto& c : cases) {
        World w;
        if (!c.queued.empty())
            w.send(C::ConfirmDownload{share_id(0xA0), c.queued});
        const auto plan =
            only<E::DownloadPlan>(w.send(C::PlanDownload{share_id(0xA0), c.entries})).at(0);
        EXPECT_EQ(plan.files, c.files) << c.what;
        EXPECT_EQ(plan.total_bytes, c.bytes) << c.what;
        EXPECT_EQ(plan.skipped, c.skipped) << c.what;
        EXPECT_EQ(plan.notes, c.notes) << c.what;
        // 20 GiB as a fixed figure, so whether a plan fits does not depend on the machine.
        EXPECT_EQ(plan.free_space, 21'474'836'480u);
        EXPECT_TRUE(plan.fits);
        EXPECT_EQ(plan.destination, fs::path("demo-downloads") / "holiday-photos");
        EXPECT_EQ(plan.share, share_id(0xA0));
    }

    World w;
    EXPECT_EQ(kinds(w.send(C::PlanDownload{share_id(0x42), {1}})), "");
    const auto mallory = only<E::DownloadPlan>(w.send(C::PlanDownload{share_id(0xD0), {0}}));
    EXPECT_EQ(mallory.at(0).destination, fs::path("demo-downloads") / "_free-stuff");

    // 20 GiB exactly fits. Every demo size is even, so the nearest sum above
    // it is two bytes more. An entry named twice counts twice.
    auto entries_for = [](int small) {
        // insert takes a count, then the entry number. The first two lines give 20,700,000,000 +
        // 771,900,000 = 21,471,900,000 bytes, which leaves 2,936,480 to fill with small files.
        std::vector<std::uint32_t> e;
        e.insert(e.end(), 23, 203);     // 900,000,000
        e.insert(e.end(), 249, 206);    // 3,100,000
        e.insert(e.end(), small, 200);  // 2,048
        return e;
    };
    // 1432 * 2,048 + 4 * 666 + 9 * 120 = 2,936,480, which lands on the limit.
    auto exact = entries_for(1432);
    exact.insert(exact.end(), 4, 201);  // 666
    exact.insert(exact.end(), 9, 202);  // 120
    // 1427 * 2,048 + 666 + 111 * 120 = 2,936,482, two bytes past it.
    auto over = entries_for(1427);
    over.insert(over.end(), 1, 201);
    over.insert(over.end(), 111, 202);
    const auto fits = only<E::DownloadPlan>(w.send(C::PlanDownload{share_id(0xA0), exact})).at(0);
    EXPECT_EQ(fits.total_bytes, 21'474'836'480u);
    EXPECT_TRUE(fits.fits);
    // Planning queues nothing: had the first plan done so, these entries would now be skipped and
    // the total would be smaller.
    const auto too_big = only<E::DownloadPlan>(w.send(C::PlanDownload{share_id(0xA0), over})).at(0);
    EXPECT_EQ(too_big.total_bytes, 21'474'836'482u);
    EXPECT_FALSE(too_big.fits);
}

std::vector<std::uint64_t> positions(const E::Queue& q) {
    std::vector<std::uint64_t> out;
    for (const auto& e : q.entries)
        out.push_back(e.position);
    return out;
}

TEST(DemoQueue, ConfirmQueuesEachFileOnce) {
    World w;
    // 37 is already had and 999 does not exist, so five numbers give three entries.
    const auto q = only<E::Queue>(w.send(C::ConfirmDownload{share_id(0xA0), {0, 5, 16, 37, 999}}));
    ASSERT_EQ(q.size(), 1u);
    ASSERT_EQ(q[0].entries.size(), 3u);
    const auto& e = q[0].entries;
    EXPECT_EQ(e[0].line_place, std::nullopt);
    EXPECT_EQ(e[1].line_place, 3u);
    EXPECT_EQ(e[2].line_place, 2u);
    EXPECT_EQ(positions(q[0]), (std::vector<std::uint64_t>{0, 1, 2}));
    // Ids count from 1 and positions from 0, so the second entry has id 2 and position 1. Its size
    // is 39,595 + 1,200,000 = 1,239,595 bytes. A waiting entry has no path kind yet.
    EXPECT_EQ(e[1], (api::QueueEntry{.id = 2,
                                     .share = share_id(0xA0),
                                     .index = 5,
                                     .from = key(person::alice),
                                     .from_nick = "alice",
                                     .share_name = "holiday-photos",
                                     .path = {"2025", "month-01", "day-01", "IMG_0005.jpg"},
                                     .size = 5 * 7'919 + 1'200'000,
                                     .done = 0,
                                     .rate = 0,
                                     .state = QS::Waiting{},
                                     .position = 1,
                                     .line_place = 3,
                                     .path_kind = api::kPathNone}));
    // Confirming queued files again adds nothing, but the full list is still sent.
    const auto again = only<E::Queue>(w.send(C::ConfirmDownload{share_id(0xA0), {0, 5}}));
    EXPECT_EQ(again.at(0).entries.size(), 3u);

    // carol's files come through a relay while they are downloading.
    w.send(C::ConfirmDownload{share_id(0xE0), {3}});
    const auto items = only<E::QueueItem>(w.tick());
    // Four entries are queued by now, but just two report on the first tick.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].entry.path_kind, api::kPathRelay);
}

TEST(DemoQueue, PositionsCountUnfinishedEntries) {
    World w;
    w.send(C::ConfirmDownload{share_id(0xA0), {0, 1, 2, 3, 4}});
    const auto cancelled = only<E::Queue>(w.send(C::QueueCancel{2})).at(0);
    EXPECT_TRUE(cancelled.entries[1].state.is<QS::Cancelled>());
    // Position 0 can mean first in line or cancelled, so it has to be read together with the
    // state. The count passes over the cancelled entry: the one after it gets 1.
    EXPECT_EQ(positions(cancelled), (std::vector<std::uint64_t>{0, 0, 1, 2, 3}));
    const auto cleared = only<E::Queue>(w.send(C::QueueClearFinished{})).at(0);
    EXPECT_EQ(positions(cleared), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    // Positions are renumbered after a clear, ids are not.
    EXPECT_EQ(cleared.entries[1].id, 3u);
    // true moves to the front and false to the back, whatever the distance: ids 1 3 4 5 become 5 1
    // 3 4, then 1 3 4 5 again.
    const auto moved = only<E::Queue>(w.send(C::QueueMove{5, true})).at(0);
    EXPECT_EQ(moved.entries[0].id, 5u);
    EXPECT_EQ(positions(moved), (std::vector<std::uint64_t>{0, 1, 2, 3}));
    const auto back = only<E::Queue>(w.send(C::QueueMove{5, false})).at(0);
    EXPECT_EQ(back.entries[3].id, 5u);
    EXPECT_EQ(kinds(w.send(C::QueueMove{99, true})), "");
}

TEST(DemoQueue, StateCommands) {
    World w;
    w.send(C::ConfirmDownload{share_id(0xA0), {200, 0, 1, 2, 3, 4}});
    w.tick(2);  // 200 (2,048 bytes) is done at once; 0, 1 and 2 are active
    auto states = [&] {
        std::string out;
        // Picks one letter by the index of the state's variant alternative, so the letters must
        // stay in the order of the alternatives. It reads the live queue, so each call shows the
        // present states.
        for (const auto& e : w.demo->share_state().queue)
            out += std::string(1, "WAPpDFC"[e.state.value.index()]);
        return out;
    };
    // The steps below start from exactly this mix, so ASSERT ends the test if it is not reached.
    ASSERT_EQ(states(), "DAAAWW");

    // nullopt addresses the whole queue. Active and waiting entries are both paused, and the done
    // one keeps its state.
    const auto paused = w.send(C::QueuePause{std::nullopt});
    EXPECT_EQ(kinds(paused), "Queue");
    EXPECT_EQ(states(), "Dppppp");
    const auto queue = only<E::Queue>(paused).at(0);
    for (const auto& e : queue.entries) {
        EXPECT_EQ(e.rate, 0u);
        EXPECT_EQ(e.path_kind, api::kPathNone);
    }
    // Nothing left to pause: no event.
    EXPECT_EQ(kinds(w.send(C::QueuePause{std::nullopt})), "");
    EXPECT_EQ(kinds(w.send(C::QueueResume{3})), "Queue");
    // Resuming puts an entry back to Waiting, not to Active, even if it was running before the
    // pause.
    EXPECT_EQ(states(), "DpWppp");
    EXPECT_EQ(kinds(w.send(C::QueueResume{std::nullopt})), "Queue");
    EXPECT_EQ(states(), "DWWWWW");
    EXPECT_EQ(kinds(w.send(C::QueueRetry{1})), "");  // a done entry
    EXPECT_EQ(kinds(w.send(C::QueueCancel{1})), "");
    EXPECT_EQ(kinds(w.send(C::QueueCancel{2})), "Queue");
    EXPECT_EQ(kinds(w.send(C::QueueRetry{2})), "Queue");
    // A retried entry is Waiting again in its old place, so the string matches the one before the
    // cancel.
    EXPECT_EQ(states(), "DWWWWW");
    const auto cleared = w.send(C::QueueClearFinished{});
    EXPECT_EQ(only<E::Queue>(cleared).at(0).entries.size(), 5u);

    World empty;
    const std::vector<api::Event> nothing{E::Queue{}};
    // Unlike pausing, clearing answers even when there is nothing to do.
    EXPECT_EQ(empty.send(C::QueueClearFinished{}), nothing);
}

TEST(DemoQueue, AFailedEntryCanBeCancelledAndRetried) {
    World w;
    std::vector<std::uint32_t> entries;
    // Numbers 0 to 53 give 53 entries, as 37 is already had. Ids run one ahead of the numbers up
    // to 36 and equal them from 38 on, so file 53 has id 53.
    for (std::uint32_t i = 0; i < 54; ++i)
        entries.push_back(i);
    w.send(C::ConfirmDownload{share_id(0xA0), entries});
    // Lets entry 53 run alone: it goes to the front, everything is paused, and it alone is
    // resumed. Pausing after the resume would stop it again.
    w.send(C::QueueMove{53, true});
    w.send(C::QueuePause{std::nullopt});
    w.send(C::QueueResume{53});
    w.tick(4);
    const auto& failed = w.demo->share_state().queue.front();
    ASSERT_EQ(failed.id, 53u);
    ASSERT_TRUE(failed.state.is<QS::Failed>());
    EXPECT_EQ(failed.position, 0u);  // failed entries keep a place
    EXPECT_EQ(kinds(w.send(C::QueueCancel{53})), "Queue");
    // The front entry is fetched again after each command, so the check sees the state that
    // command left.
    EXPECT_TRUE(w.demo->share_state().queue.front().state.is<QS::Cancelled>());
    EXPECT_EQ(kinds(w.send(C::QueueRetry{53})), "Queue");
    EXPECT_TRUE(w.demo->share_state().queue.front().state.is<QS::Waiting>());
}

}  // namespace
}  // namespace plumtrove::demo
