// The queue model (rows, statistics, texts, totals) and the queue table's
// keys against a recording command channel.

#include <gtest/gtest.h>

#include "app/queue.hpp"
#include "app_testing.hpp"

namespace plumtrove::test {
namespace {

using api::QueueState;
using queue::Row;

// Only the first byte differs between the ids, which is enough to keep shares apart and lets
// rows_text print share[0] as the share's number.
api::ShareId share_of(std::uint8_t n) {
    api::ShareId s{};
    s[0] = n;
    return s;
}

// Starts from the shared queue_entry and overrides what the queue model sorts and sums by. The
// defaults matter to the tests: position 0, 1000 bytes in size, nothing fetched and no rate. An
// entry given no position therefore ties for the front of the queue.
api::QueueEntry entry(std::uint64_t id, std::uint8_t share, QueueState st, std::uint64_t pos = 0,
                      std::uint64_t size = 1000, std::uint64_t done = 0, std::uint64_t rate = 0) {
    api::QueueEntry e = queue_entry(id, std::move(st), rate);
    e.share = share_of(share);
    e.share_name = "share" + std::to_string(share);
    e.position = pos;
    e.size = size;
    e.done = done;
    return e;
}

queue::QueueMap map_of(std::vector<api::QueueEntry> es) {
    queue::QueueMap m;
    for (auto& e : es)
        m.emplace(e.id, std::move(e));
    return m;
}

// Rows as text: "G<share>:<entries><+|->" for a group, "<id>" for a file.
std::string rows_text(const std::vector<Row>& rows) {
    std::string out;
    // A space goes in only when something has been written before, so an empty list gives "" and a
    // group of two reads "G1:2+ 1 4". A folded group is followed by none of its files.
    for (const auto& r : rows) {
        if (!out.empty())
            out += ' ';
        if (const auto* g = std::get_if<Row::Group>(&r.value))
            out += "G" + std::to_string(g->share[0]) + ":" + std::to_string(g->entries) +
                   (g->expanded ? "+" : "-");
        else
            out += std::to_string(std::get<Row::File>(r.value).id);
    }
    return out;
}

TEST(QueueRows, GroupingAndOrder) {
    // No fold choices by the user, so the number of entries alone decides whether a group starts
    // unfolded.
    std::unordered_map<api::ShareId, bool, panels::ShareIdHash> none;
    struct Case {
        const char* name;
        std::vector<api::QueueEntry> entries;
        std::string want;
    };
    std::vector<api::QueueEntry> six, seven;
    // Both lists share ids and positions and differ only in the seventh entry, which puts them on
    // either side of the folding limit.
    for (std::uint64_t i = 1; i <= 7; ++i) {
        if (i <= 6)
            six.push_back(entry(i, 1, QueueState::Waiting{}, i));
        seven.push_back(entry(i, 1, QueueState::Waiting{}, i));
    }
    // A share with one entry shows as a bare file row without a group. In the mixed case share 2
    // comes first with position 1, then share 1, whose earliest position is 3. Share 3 is done and
    // goes last although its position is 0, the lowest. The same holds inside a group: file 9 is
    // done at position 0, yet follows 7 and 8, which tie at position 2 and are ordered by id.
    const Case cases[] = {
        {"empty", {}, ""},
        {"single cancelled", {entry(5, 1, QueueState::Cancelled{})}, "5"},
        {"six unfold", six, "G1:6+ 1 2 3 4 5 6"},
        {"seven fold", seven, "G1:7-"},
        {"shares by earliest position, finished last",
         {entry(1, 1, QueueState::Waiting{}, 3), entry(2, 2, QueueState::Waiting{}, 1),
          entry(3, 3, QueueState::Done{}), entry(4, 1, QueueState::Waiting{}, 4)},
         "2 G1:2+ 1 4 3"},
        {"done after failed inside a group, equal positions by id",
         {entry(9, 1, QueueState::Done{}), entry(8, 1, QueueState::Failed{"x"}, 2),
          entry(7, 1, QueueState::Waiting{}, 2)},
         "G1:3+ 7 8 9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rows_text(queue::build_rows(map_of(c.entries), none)), c.want) << c.name;

    // Seven entries would fold by size, as the table above shows, but the stored true keeps the
    // group open.
    std::unordered_map<api::ShareId, bool, panels::ShareIdHash> chosen{{share_of(1), true}};
    EXPECT_EQ(rows_text(queue::build_rows(map_of(seven), chosen)), "G1:7+ 1 2 3 4 5 6 7")
        << "a fold choice wins over the size rule";
}

TEST(QueueRows, StatsAndStateText) {
    // Two of these exceed 64 bits. Plain addition would wrap to UINT64_MAX - 11, so the expected
    // UINT64_MAX shows that the sums stop at the top.
    const std::uint64_t big = UINT64_MAX - 5;
    struct Case {
        const char* name;
        std::vector<api::QueueEntry> entries;
        queue::QueueStats want;
    };
    // A done file counts its full size whatever its own counter says: in the first case 10 bytes
    // are done, not 3, and the total is 100 + 10 with the cancelled 50 left out. In the second, 40
    // from the failed file and 100 from the active one make 140, and with nothing left to fetch
    // there is no eta. In the third, 10,000,000 bytes at 3,000,000 a second take 3.33 seconds,
    // given as 3.
    const Case cases[] = {
        {"cancelled counts nowhere",
         {entry(1, 1, QueueState::Waiting{}, 0, 100), entry(2, 1, QueueState::Cancelled{}, 0, 50),
          entry(3, 1, QueueState::Done{}, 0, 10, 3)},
         {.eta = {}, .files = 2, .done = 1, .bytes = 110, .bytes_done = 10}},
        {"failed counts fetched bytes, adds nothing left",
         {entry(1, 1, QueueState::Failed{"x"}, 0, 100, 40),
          entry(2, 1, QueueState::Active{}, 0, 100, 100, 7)},
         {.eta = {},
          .files = 2,
          .failed = 1,
          .active = 1,
          .bytes = 200,
          .bytes_done = 140,
          .rate = 7}},
        {"eta whole seconds",
         {entry(1, 1, QueueState::Active{}, 0, 10'000'000, 0, 3'000'000)},
         {.eta = 3, .files = 1, .active = 1, .bytes = 10'000'000, .rate = 3'000'000}},
        {"saturates",
         {entry(1, 1, QueueState::Done{}, 0, big), entry(2, 1, QueueState::Done{}, 0, big)},
         {.eta = {}, .files = 2, .done = 2, .bytes = UINT64_MAX, .bytes_done = UINT64_MAX}},
    };
    for (const auto& c : cases) {
        // The pointers refer to entries inside the case table, which stays alive for the whole
        // loop. Fields are compared one by one so that a failure names the field.
        std::vector<const api::QueueEntry*> ptrs;
        for (const auto& e : c.entries)
            ptrs.push_back(&e);
        const auto got = queue::stats(ptrs);
        EXPECT_EQ(got.eta, c.want.eta) << c.name;
        EXPECT_EQ(got.files, c.want.files) << c.name;
        EXPECT_EQ(got.done, c.want.done) << c.name;
        EXPECT_EQ(got.failed, c.want.failed) << c.name;
        EXPECT_EQ(got.active, c.want.active) << c.name;
        EXPECT_EQ(got.bytes, c.want.bytes) << c.name;
        EXPECT_EQ(got.bytes_done, c.want.bytes_done) << c.name;
        EXPECT_EQ(got.rate, c.want.rate) << c.name;
    }

    struct Text {
        api::QueueEntry e;
        std::string want;
    };
    // Gives the entry a place in the sender's line. Only the waiting text shows it; a paused entry
    // with the same place still reads "Paused".
    auto placed = [](QueueState st) {
        auto e = entry(1, 1, std::move(st));
        e.line_place = 3;
        return e;
    };
    const Text texts[] = {
        {entry(1, 1, QueueState::Waiting{}), "Waiting"},
        {placed(QueueState::Waiting{}), "queued by sender: #3"},
        {placed(QueueState::Paused{}), "Paused"},
        {entry(1, 1, QueueState::WaitingPeer{}), "Waiting for sharer (offline)"},
        {entry(1, 1, QueueState::Failed{"disk full"}), "Failed: disk full"},
        {entry(1, 1, QueueState::Done{}), "Done"},
        {entry(1, 1, QueueState::Cancelled{}), "Cancelled"},
    };
    for (const auto& t : texts)
        EXPECT_EQ(queue::state_text(t.e), t.want);
}

TEST(QueueTotals, FollowEveryChangeAndKeepFolds) {
    queue::Queue q;
    q.replace(map_of({entry(1, 1, QueueState::Waiting{}, 0, 100),
                      entry(2, 1, QueueState::Active{}, 1, 100, 10, 5),
                      entry(3, 2, QueueState::Done{}, 0, 50)}));
    // Folding share 1 sets a choice to be tested after the later replacement. Its group is row 0
    // either way, because share 2 is done and sorts last.
    q.set_expanded(share_of(1), false);
    // Builds the rows and clears the dirty mark. Without this the check after the next update
    // could not tell whether that update left the rows alone.
    q.ensure_rows();
    // A counter change refreshes the group row only.
    q.update(2, entry(2, 1, QueueState::Active{}, 1, 100, 60, 9));
    EXPECT_FALSE(q.rows_dirty());
    // Entry 1 has fetched nothing, so the group shows just the 60 bytes of entry 2. The stored row
    // was changed in place, without another ensure_rows.
    EXPECT_EQ(std::get<Row::Group>(q.rows()[0].value).stats.bytes_done, 60u);
    // A state that moves the entry marks the rows.
    q.update(2, entry(2, 1, QueueState::Done{}, 0, 100, 100));
    EXPECT_TRUE(q.rows_dirty());
    // An empty value removes the entry. It was the only one in share 2, so the totals of that
    // share must go too.
    q.update(3, std::nullopt);
    q.update(4, entry(4, 3, QueueState::Failed{"x"}, 0, 70, 20));

    // The totals kept up to date change by change must equal those counted afresh. Entries 1, 2
    // and 4 are left: 100 + 100 + 70 = 270 bytes, of which 0 + 100 + 20 = 120 are done. The rate
    // is back at 0, because the last update of entry 2 has none and its earlier 9 must have been
    // taken off.
    std::vector<const api::QueueEntry*> all;
    for (const auto& [id, e] : q.entries())
        all.push_back(&e);
    const auto want = queue::stats(all);
    const auto got = queue::stats(q.totals());
    EXPECT_EQ(got.files, want.files);
    EXPECT_EQ(got.done, want.done);
    EXPECT_EQ(got.failed, want.failed);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.bytes_done, want.bytes_done);
    EXPECT_EQ(got.rate, want.rate);
    EXPECT_EQ(q.share_totals(share_of(2)), nullptr) << "an emptied share leaves no totals";

    // A full replacement keeps the user's fold.
    q.replace(map_of({entry(1, 1, QueueState::Waiting{}), entry(5, 1, QueueState::Waiting{})}));
    q.ensure_rows();
    // Two entries would unfold by the size rule, so the minus sign can only come from the choice
    // made before the replacement.
    EXPECT_EQ(rows_text(q.rows()), "G1:2-");
    // A share with no entries counts as finished. Share 1 does not, as both of its files are
    // waiting.
    EXPECT_TRUE(queue::share_finished(q.entries(), share_of(9)));
    EXPECT_FALSE(queue::share_finished(q.entries(), share_of(1)));
}

// The transfers window with a queue, the table focused.
struct QueueFixture {
    AppHarness h;
    // The queue is filled before the window switch, and the rows are built last, so that keys find
    // a current table with the cursor on its first row.
    explicit QueueFixture(std::vector<api::QueueEntry> es) {
        h.set_me();
        h->panels->queue.replace(map_of(std::move(es)));
        h->switch_to(h->transfers_index());
        h->panels->focus = true;
        h->panels->queue.ensure_rows();
        // Reading the recorded commands also empties the record. Whatever the setup sent is
        // dropped here, and a test sees only what its own keys cause.
        h.sent();
    }
    void key(const pt_tui::Key& k) { h.key(k); }
};

// Picks the ids of one kind of command in the order they were sent and skips other kinds. An empty
// result therefore means no command of kind C, not that nothing was sent.
template <typename C>
std::vector<std::uint64_t> ids_of(const std::vector<api::Command>& cmds) {
    std::vector<std::uint64_t> out;
    for (const auto& c : cmds)
        if (const auto* x = std::get_if<C>(&c.value)) {
            // Some commands carry an optional id. A missing one is listed as 0, which no entry in
            // these tests uses, so it would show up in a comparison.
            if constexpr (std::is_same_v<decltype(x->id), std::optional<std::uint64_t>>)
                out.push_back(x->id.value_or(0));
            else
                out.push_back(x->id);
        }
    return out;
}

TEST(QueueKeys, MoveCancelPauseAndFocus) {
    using pt_tui::Key;
    using pt_tui::KeyCode;
    {
        // K on a folded group at positions 4, 5, 6: moves 6, 5, 4 to the front.
        std::vector<api::QueueEntry> es;
        for (std::uint64_t i = 0; i < 4; ++i)
            es.push_back(entry(10 + i, 1, QueueState::Waiting{}, i));
        for (std::uint64_t i = 4; i < 7; ++i)
            es.push_back(entry(i, 2, QueueState::Waiting{}, i));
        QueueFixture f(es);
        // Groups of four and three start unfolded. With both folded the table has two rows, and
        // one Down goes from share 1 to share 2 instead of to file 10.
        f.h->panels->queue.set_expanded(share_of(1), false);
        f.h->panels->queue.set_expanded(share_of(2), false);
        f.key(Key::of(KeyCode::Down));
        f.key(Key::chr('K'));
        const auto sent = f.h.sent();
        ASSERT_EQ(sent.size(), 3u);
        std::vector<std::uint64_t> ids;
        for (const auto& c : sent) {
            const auto* m = std::get_if<api::Command::QueueMove>(&c.value);
            ASSERT_TRUE(m);
            EXPECT_TRUE(m->to_front);
            ids.push_back(m->id);
        }
        // Each move puts its file at the very front, so the last one sent ends up first. Sending
        // 6, 5, 4 leaves the files in the order 4, 5, 6; sending them forwards would reverse the
        // group.
        EXPECT_EQ(ids, (std::vector<std::uint64_t>{6, 5, 4}));
        // The commands are only recorded, so the queue and the cursor are as before. Moves to the
        // other end go out as 4, 5, 6, since there each later file lands behind the one before.
        f.key(Key::chr('J'));
        EXPECT_EQ(ids_of<api::Command::QueueMove>(f.h.sent()),
                  (std::vector<std::uint64_t>{4, 5, 6}));
    }
    {
        // d on a group of three, one of them done: two cancels; on the done
        // row nothing at all.
        QueueFixture f({entry(1, 1, QueueState::Waiting{}, 0), entry(2, 1, QueueState::Active{}, 1),
                        entry(3, 1, QueueState::Done{})});
        f.key(Key::chr('d'));
        EXPECT_EQ(ids_of<api::Command::QueueCancel>(f.h.sent()),
                  (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(f.h->flash, "Cancelled 2 files.");
        // Cleared so that the check below sees a flash from the Delete key and not the one left by
        // the cancel.
        f.h->flash.reset();
        // Done entries sort last in their group, so End lands on file 3.
        f.key(Key::of(KeyCode::End));
        f.key(Key::of(KeyCode::Delete));
        EXPECT_TRUE(f.h.sent().empty());
        EXPECT_FALSE(f.h->flash) << "nothing at all on a done row";
    }
    {
        // Space on a group with one active and one paused entry pauses the
        // active one; pressed again (the node answered) it resumes.
        QueueFixture f(
            {entry(1, 1, QueueState::Active{}, 0), entry(2, 1, QueueState::Paused{}, 1)});
        // One active entry is enough to make Space mean pause, and the command goes only to file
        // 1, as file 2 is paused already.
        f.key(Key::chr(' '));
        EXPECT_EQ(ids_of<api::Command::QueuePause>(f.h.sent()), (std::vector<std::uint64_t>{1}));
        EXPECT_EQ(f.h->flash, "Paused. Press Space again to resume.");
        // Plays the part of the node's answer. Pressing Space does not change the stored state, so
        // without this update the second press would find file 1 still active.
        f.h->panels->queue.update(1, entry(1, 1, QueueState::Paused{}, 0));
        f.key(Key::chr(' '));
        EXPECT_EQ(ids_of<api::Command::QueueResume>(f.h.sent()),
                  (std::vector<std::uint64_t>{1, 2}));
        EXPECT_EQ(f.h->flash, "Resuming.");
    }
    {
        // Each share has a single file, so there are two plain rows, the failed file first and the
        // done one below it.
        QueueFixture f({entry(1, 1, QueueState::Failed{"x"}), entry(2, 2, QueueState::Done{})});
        f.key(Key::chr(' '));
        EXPECT_EQ(f.h->flash, "Press R to retry failed downloads.");
        f.key(Key::of(KeyCode::Down));
        f.key(Key::chr(' '));
        EXPECT_EQ(f.h->flash, "Nothing to pause or resume here.");
        f.key(Key::chr('R'));
        EXPECT_EQ(f.h->flash, "Nothing failed here.");
        f.key(Key::of(KeyCode::Up));
        f.key(Key::chr('R'));
        EXPECT_EQ(ids_of<api::Command::QueueRetry>(f.h.sent()), (std::vector<std::uint64_t>{1}));
        EXPECT_EQ(f.h->flash, "Trying 1 file again.");
        // File 1 is still stored as failed, because the retry above was only recorded, so A finds
        // it again. It sends the file's own id and not a command without one, which ids_of would
        // list as 0.
        f.key(Key::chr('A'));
        EXPECT_EQ(ids_of<api::Command::QueueRetry>(f.h.sent()), (std::vector<std::uint64_t>{1}));
        EXPECT_EQ(f.h->flash, "Retrying 1 failed download.");

        // "/" goes to the input line, which takes the focus.
        f.key(Key::chr('/'));
        EXPECT_FALSE(f.h->panels->focus);
        EXPECT_EQ(f.h->input.text(), "/");
        // Alt keys stay global while the table has the focus.
        f.h->panels->focus = true;
        // Windows are numbered from 1 for the user and from 0 in the App, so Alt+1 leads from the
        // transfers window to index 0.
        f.key(Key::chr('1', pt_tui::kAlt));
        EXPECT_EQ(f.h->current, 0u);
    }
}

TEST(QueueKeys, PagingFoldsAndCopy) {
    using pt_tui::Key;
    using pt_tui::KeyCode;
    std::vector<api::QueueEntry> es;
    // Each file has its own share, which gives twenty plain rows without groups, and row n holds
    // file n + 1.
    for (std::uint64_t i = 1; i <= 20; ++i)
        es.push_back(entry(i, static_cast<std::uint8_t>(i), QueueState::Waiting{}, i));
    QueueFixture f(es);
    struct Case {
        std::size_t page_rows;
        std::size_t moved;
    };
    // A page keeps one old row in view: ten visible rows move the cursor by nine and three by two.
    // With two visible rows it moves the full two.
    for (const Case c : {Case{2, 2}, Case{3, 2}, Case{10, 9}}) {
        f.h->panels->queue.set_cursor(0);
        f.h->panels->page_rows = c.page_rows;
        f.key(Key::of(KeyCode::PageDown));
        EXPECT_EQ(f.h->panels->queue.cursor(), c.moved) << c.page_rows;
    }
    // The paging loop left the cursor at 9. Back on row 0, both copy keys act on file 1, the short
    // form first and then the long one, whose 1000 B is the default size from entry.
    f.h->panels->queue.set_cursor(0);
    f.key(Key::chr('y'));
    ASSERT_FALSE(f.h.system_clip->copied.empty());
    EXPECT_EQ(f.h.system_clip->copied.back(), "file1 (from sharer)");
    f.key(Key::chr('Y'));
    EXPECT_EQ(f.h.system_clip->copied.back(), "folder/file1 - Waiting - 1000 B - from sharer");

    // Enter on a group of 8 (folded by default) unfolds it, and the choice
    // stays after the next queue change.
    std::vector<api::QueueEntry> eight;
    for (std::uint64_t i = 1; i <= 8; ++i)
        eight.push_back(entry(i, 1, QueueState::Waiting{}, i));
    QueueFixture g(eight);
    EXPECT_EQ(g.h->panels->queue.rows().size(), 1u);
    g.key(Key::of(KeyCode::Enter));
    // Enter changes the fold; the rows have to be brought up to date before they are counted. One
    // group row and eight files make nine.
    g.h->panels->queue.ensure_rows();
    EXPECT_EQ(g.h->panels->queue.rows().size(), 9u);
    g.key(Key::of(KeyCode::Down));
    g.key(Key::of(KeyCode::Enter));
    EXPECT_EQ(g.h->panels->queue.rows().size(), 9u) << "Enter on a file row does nothing";
    // A ninth file keeps the group above the folding limit. Ten rows show that the choice held;
    // the size rule alone would fold them back into one.
    g.h->panels->queue.update(9, entry(9, 1, QueueState::Waiting{}, 9));
    g.h->panels->queue.ensure_rows();
    EXPECT_EQ(g.h->panels->queue.rows().size(), 10u);
}

TEST(QueueKeys, OpenQueue) {
    AppHarness h;
    h.set_me();
    // The queue is empty here, and opening it must still switch to the transfers window and hand
    // the focus to the table.
    h->open_queue();
    EXPECT_TRUE(h->in_transfers_buffer());
    EXPECT_TRUE(h->panels->queue_open);
    EXPECT_TRUE(h->panels->focus);
    EXPECT_TRUE(h->panel_has_focus());
}

}  // namespace
}  // namespace plumtrove::test
