// A scripted App with a recording command channel: the download road from
// a browsed share to the queue, share preview series, shares that go and
// come back, queue notices, search results and hit ticks, leaving a room,
// the plan time-out, and hostile peer texts through a real terminal.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/cart.hpp"
#include "app/queue.hpp"
#include "app/search_panel.hpp"
#include "app/tree.hpp"
#include "app_testing.hpp"
#include "screen/screen_testing.hpp"
#include "temp_dir.hpp"
#include "terminal.hpp"
#include "text/fmt.hpp"
#include "utf8.hpp"

namespace plumtrove::test {
namespace {

using api::QueueState;
using app::Activity;
using app::NoticeLevel;
using panels::DialogAction;
using panels::Overlay;
using pt_tui::Key;
using pt_tui::KeyCode;
using Cmd = api::Command;
using Ev = api::Event;

// Only the first byte is set and the rest stay zero, so two ids are equal exactly when their
// numbers are. Tests can therefore name a share by a small number in events, in the cart and in
// expected commands.
api::ShareId share_id(std::uint8_t n) {
    api::ShareId id{};
    id[0] = n;
    return id;
}

// Room defaults to 1, the number Fix gives to the den, so a share lands there unless a test names
// another room. The size is 1000 bytes whatever the count, which is why expected texts say 1000 B
// for one file as well as for two.
api::ShareInfo share_info(std::uint8_t id, std::uint8_t owner, std::string nick, std::string name,
                          std::uint32_t count = 2, std::uint8_t room = 1) {
    api::ShareInfo s;
    s.id = share_id(id);
    s.room = room_of(room);
    s.from = key_of(owner);
    s.from_nick = std::move(nick);
    s.name = std::move(name);
    s.count = count;
    s.total_size = 1000;
    // Owner 0 stands for the user. A share built with it is announced as "You shared" and, when it
    // goes, is not kept as a peer's share would be.
    s.mine = owner == 0;
    return s;
}

// The index is the entry number that the cart and the download commands carry, not the row's place
// in the list. Ticking the first of two rows with indices 4 and 5 must therefore send {4}.
api::ManifestRow row(std::vector<std::string> path, std::uint32_t index, std::uint64_t size = 10) {
    return api::ManifestRow{std::move(path), size, index, false};
}

// The plan mark is left at its default, and so are the expected ConfirmDownload values that list
// only a share and its entries. A test that cares about the mark has to set it on both sides.
Ev::DownloadPlan plan_answer(std::uint8_t share, std::uint64_t files, std::uint64_t bytes) {
    Ev::DownloadPlan p;
    p.share = share_id(share);
    p.destination = "/home/me/Downloads";
    // 2^40 bytes is far above any size used here, so space plays no part in a plan unless a test
    // lowers this value.
    p.free_space = 1ull << 40;
    p.files = files;
    p.total_bytes = bytes;
    p.fits = true;
    return p;
}

// Keeps the commands of one kind in the order they were sent and drops the others. The tests count
// on sent() handing out only what came since the previous call, so a command of another kind in
// the same batch is lost once this has filtered it.
template <typename C>
std::vector<C> sent_of(const std::vector<Cmd>& cmds) {
    std::vector<C> out;
    for (const Cmd& c : cmds)
        if (const auto* x = std::get_if<C>(&c.value))
            out.push_back(*x);
    return out;
}

// A room "den" with alice (2) and bob (3), its window current; alice
// shares "pics" (1) and bob "music" (2).
struct Fix {
    AppHarness h;
    // Index of the den's window, used to read its lines. Index 0 is the status window.
    std::size_t den = 0;
    Fix() {
        h.set_me();
        den = h.add_room(1, "den", {member(2, "alice"), member(3, "bob")});
        h->switch_to(den);
        h.events({Ev::Share{share_info(1, 2, "alice", "pics")},
                  Ev::Share{share_info(2, 3, "bob", "music", 1)}});
        // Throws away whatever the set-up sent, so a test that expects no commands, or an exact
        // list, sees only its own.
        h.sent();
    }
    // Null when nothing is open and also when the overlay is of another kind, so a plain truth
    // check proves that a dialog is showing. The pointer leads into the current overlay, so fetch
    // it again after each key or event.
    Overlay::Dialog* dialog() {
        return h->panels->overlay ? h->panels->overlay->as<Overlay::Dialog>() : nullptr;
    }
    // The share browser on a file list, as the file tree shows it.
    tree::TreeView& browse(std::uint8_t share, std::vector<api::ManifestRow> rows) {
        // No browse is awaiting this list, so the event only stores it in the catalogue and opens
        // nothing. The tree is then built from the stored rows, and at() throws if the event did
        // not store them.
        h.events({Ev::ManifestRows{rows, share_id(share)}});
        auto view = std::make_unique<tree::TreeView>();
        view->tree = tree::from_manifest(h->panels->catalogue.manifests().at(share_id(share)).rows);
        view->purpose = tree::TreePurpose{tree::TreePurpose::Browse{share_id(share)}};
        h->open_overlay(Overlay{Overlay::Tree{std::move(view)}});
        // The view lives on the heap behind a unique_ptr, so this reference survives moving the
        // Overlay object, as confirm() does. It dies when the tree is closed for good.
        return *h->panels->overlay->as<Overlay::Tree>()->view;
    }
    // The tree's confirming key, as the tree's own key handler gives it.
    void confirm(tree::TreeView& view) {
        bool changed = false;
        Overlay ov = std::move(*h->panels->overlay);
        h->panels->overlay.reset();
        const auto step = h->tree_confirm(view, &changed);
        // The tree goes back only if the step asked to keep it and opened nothing itself.
        // Otherwise it is destroyed on return, and the caller's view reference with it.
        if (!h->panels->overlay && step.kind == panels::OverlayStep::Kind::Keep)
            h->panels->overlay = std::move(ov);
    }
};

TEST(DownloadRoad, BrowseTickDownloadConfirm) {
    Fix f;
    // Bob's file is in the cart already (ticked from a search).
    cart::add(f.h->panels->cart, share_id(2), "music", "bob", {{7, 100}});
    auto& view = f.browse(1, {row({"a.jpg"}, 4), row({"b.jpg"}, 5)});
    // Space on a.jpg (the tree's key) and then d: the plan covers both shares.
    ASSERT_TRUE(tree::toggle_current(view.tree));
    // Toggling marks the row in the tree, and this brings the mark into the cart. Share 1 thereby
    // joins the cart behind share 2, which was added first.
    cart::sync_cart(*f.h->panels, view);
    f.confirm(view);
    const auto plans = sent_of<Cmd::PlanDownload>(f.h.sent());
    ASSERT_EQ(plans.size(), 2u);
    // Requests follow the order of the cart, not of the share numbers: bob's share was there
    // first. Each one names only the ticked entries, so b.jpg (5) is absent.
    EXPECT_EQ(plans[0], (Cmd::PlanDownload{share_id(2), {7}}));
    EXPECT_EQ(plans[1], (Cmd::PlanDownload{share_id(1), {4}}));
    EXPECT_EQ(f.h->flash, "Checking space and names...");
    ASSERT_TRUE(f.h->panels->overlay->is<Overlay::Tree>()) << "the tree stays while answers come";

    // The answers arrive in the opposite order to the requests, so the plan has to match them by
    // share and wait for both.
    f.h.events({plan_answer(1, 1, 10)});
    EXPECT_TRUE(f.h->panels->overlay->is<Overlay::Tree>()) << "one answer is not enough";
    f.h.events({plan_answer(2, 1, 100)});
    ASSERT_TRUE(f.dialog());
    // The totals are summed over both answers: 1 + 1 files and 10 + 100 = 110 bytes.
    EXPECT_EQ(f.dialog()->lines.at(0).second, "Download 2 files (" + fmt::human_size(110) + ")?");
    EXPECT_FALSE(f.h->flash);
    EXPECT_FALSE(f.h->panels->plan);

    f.h.key(Key::chr(U'y'));
    const auto confirms = sent_of<Cmd::ConfirmDownload>(f.h.sent());
    // Confirmations keep the cart's order although share 1 answered first.
    EXPECT_EQ(confirms,
              (std::vector<Cmd::ConfirmDownload>{{share_id(2), {7}}, {share_id(1), {4}}}));
    EXPECT_TRUE(f.h->panels->cart.shares.empty());
    EXPECT_EQ(f.h.last_text(0), "Added 2 files to your download queue.");
    EXPECT_EQ(f.h->current, f.h->transfers_index());
    EXPECT_TRUE(f.h->panels->focus) << "the queue table is focused";
    EXPECT_FALSE(f.h->panels->overlay);
}

// A share whose file list the node refused: the browse awaiting it ends,
// the list of shares says it is unreadable, and it is never asked for again.
TEST(DownloadRoad, AnUnreadableShareIsMarkedAndNotBrowsed) {
    Fix f;
    f.h->submit("/browse alice");
    EXPECT_EQ(sent_of<Cmd::BrowseShare>(f.h.sent()).size(), 1u);
    // The same id is sent again with a reason in unreadable, so this updates the listed share and
    // does not add a second one.
    auto refused = share_info(1, 2, "alice", "pics");
    refused.unreadable =
        "alice's share \"pics\" has a file list this version cannot read: a name is not allowed";
    // Both events travel in one batch. The wait and its loading text must end here, or the user
    // would go on waiting for a list that will not come.
    f.h.events({Ev::Share{refused}, Ev::Notice{refused.unreadable, api::kNoticeProblem, {}}});
    EXPECT_FALSE(f.h->panels->catalogue.awaited_list());
    EXPECT_FALSE(f.h->flash) << "no longer loading";

    f.h->submit("/files");
    const auto drawn = draw_app(*f.h, 100, 30);
    EXPECT_TRUE(find_text(drawn.buffer, "pics  2 files  1000 B  - unreadable file list"));
    // The readable share must not carry the marker. Without this check, a marker drawn on every
    // row would pass.
    EXPECT_FALSE(find_text(drawn.buffer, "music  1 file  1000 B  -"));
    f.h->drop_overlay();
    f.h->submit("/browse alice");
    // The first browse was already taken out of the channel above, so this covers both /files and
    // the second /browse: neither may send anything. The stored reason is shown instead, in the
    // den and as the flash.
    EXPECT_TRUE(f.h.sent().empty());
    EXPECT_EQ(f.h.last_text(f.den), refused.unreadable);
    EXPECT_EQ(f.h->flash, refused.unreadable);
}

TEST(DownloadRoad, AShareGoneBeforeConfirmingStaysInTheCart) {
    Fix f;
    cart::add(f.h->panels->cart, share_id(1), "pics", "alice", {{4, 10}, {5, 10}});
    cart::add(f.h->panels->cart, share_id(2), "music", "bob", {{7, 100}});
    f.h->start_plan();
    f.h.events({plan_answer(1, 2, 20), plan_answer(2, 1, 100)});
    ASSERT_TRUE(f.dialog());
    // The share goes while the dialog is already open. The dialog stays, so confirming has to
    // check again which shares are still there.
    f.h.events({Ev::ShareGone{share_id(2)}});
    f.h.key(Key::chr(U'y'));
    // Only the share that is still listed is confirmed, and only its files leave the cart. The
    // count reported below is 2 (entries 4 and 5), not the 3 the dialog offered.
    EXPECT_EQ(sent_of<Cmd::ConfirmDownload>(f.h.sent()),
              (std::vector<Cmd::ConfirmDownload>{{share_id(1), {4, 5}}}));
    ASSERT_EQ(f.h->panels->cart.shares.size(), 1u);
    EXPECT_EQ(f.h->panels->cart.shares[0].share, share_id(2));
    EXPECT_EQ(f.h.last_text(0), "Added 2 files to your download queue.");
    // The line is looked for anywhere in the den's window, because ShareGone writes lines of its
    // own there and this test does not fix their order.
    const auto den = f.h.texts(f.den);
    EXPECT_NE(std::find(den.begin(), den.end(),
                        "bob went offline just now, so their files were not added. They stay in "
                        "your cart."),
              den.end());
}

// Each confirmation names the plan the dialog showed. A share whose plan
// changed meanwhile comes back: nothing of it was queued, its files are in
// the cart again and the new plan is shown, whose confirmation names the
// new mark; the other share's part stays confirmed.
TEST(DownloadRoad, AChangedPlanIsShownAgainBeforeAnythingIsQueued) {
    Fix f;
    cart::add(f.h->panels->cart, share_id(1), "pics", "alice", {{4, 10}, {5, 10}});
    cart::add(f.h->panels->cart, share_id(2), "music", "bob", {{7, 100}});
    f.h->start_plan();
    // The two plans get different marks, so a confirmation that carried the other share's mark
    // would be noticed.
    auto pics = plan_answer(1, 2, 20), music = plan_answer(2, 1, 100);
    pics.plan = 11;
    music.plan = 22;
    f.h.events({pics, music});
    f.h.key(Key::chr(U'y'));
    EXPECT_EQ(
        sent_of<Cmd::ConfirmDownload>(f.h.sent()),
        (std::vector<Cmd::ConfirmDownload>{{share_id(1), {4, 5}, 11}, {share_id(2), {7}, 22}}));
    EXPECT_TRUE(f.h->panels->cart.shares.empty());

    auto now = plan_answer(1, 2, 5000);
    now.plan = 33;
    // This flag lets the answer in although no plan is waiting any more. A plain answer at this
    // point would be dropped, as the Plans tests show.
    now.again = true;
    now.notes = {"This share changed after you saw its plan, so nothing was queued."};
    f.h.events({now});
    // The answer set up here carries only totals, so entries 4 and 5 have to come from what the
    // app remembered of the confirmation. Share 2 does not come back, since its part stands.
    ASSERT_EQ(f.h->panels->cart.shares.size(), 1u);
    EXPECT_EQ(f.h->panels->cart.shares[0].share, share_id(1));
    EXPECT_EQ(f.h->panels->cart.count, 2u);
    // Told where the user is: the queue, opened by the first confirmation.
    EXPECT_EQ(f.h.last_text(f.h->current),
              "\"pics\" changed after you saw the plan, so none of its files were added. Its "
              "files are back in your cart; check the new plan.");
    ASSERT_TRUE(f.dialog());
    EXPECT_EQ(f.dialog()->lines.at(0).second, "Download 2 files (" + fmt::human_size(5000) + ")?");
    f.h.key(Key::chr(U'y'));
    // The same entries go out again, but with mark 33. Repeating mark 11 would confirm a plan that
    // no longer holds.
    EXPECT_EQ(sent_of<Cmd::ConfirmDownload>(f.h.sent()),
              (std::vector<Cmd::ConfirmDownload>{{share_id(1), {4, 5}, 33}}));
    EXPECT_TRUE(f.h->panels->cart.shares.empty());
}

TEST(DownloadRoad, ShortSpaceCancelsOnEnterAndKeepsTheCart) {
    Fix f;
    cart::add(f.h->panels->cart, share_id(1), "pics", "alice", {{4, 10}});
    f.h->start_plan();
    auto a = plan_answer(1, 1, 10);
    // The 10 bytes would still go into 1000, and fits stays true, yet the dialog turns cautious.
    // Low free space alone is enough to change its buttons and what Enter does.
    a.free_space = 1000;
    f.h.events({a});
    ASSERT_TRUE(f.dialog());
    EXPECT_EQ(f.dialog()->buttons.at(0), "Download anyway");
    // Enter takes the dialog's default, which here is not the first button. In the share dialog
    // further down Enter does accept, so the default depends on the dialog.
    f.h.key(Key::of(KeyCode::Enter));
    EXPECT_EQ(f.h->flash, "Nothing was downloaded. Your cart is kept: /download to try again.");
    EXPECT_TRUE(sent_of<Cmd::ConfirmDownload>(f.h.sent()).empty());
    EXPECT_EQ(f.h->panels->cart.count, 1u);
}

TEST(Plans, AnswersAndGoneSharesCompleteThePlan) {
    {
        SCOPED_TRACE("one answer, then the other share vanishes: the dialog opens");
        Fix f;
        cart::add(f.h->panels->cart, share_id(1), "pics", "alice", {{4, 10}});
        cart::add(f.h->panels->cart, share_id(2), "music", "bob", {{7, 100}});
        f.h->start_plan();
        // A share that goes stops being waited for, so the one answer completes the plan. The
        // dialog counts only share 1: 1 file and 10 bytes, without bob's 100.
        f.h.events({plan_answer(1, 1, 10), Ev::ShareGone{share_id(2)}});
        ASSERT_TRUE(f.dialog());
        EXPECT_EQ(f.dialog()->lines.at(0).second, "Download 1 file (10 B)?");
    }
    {
        SCOPED_TRACE("both vanish before answering");
        Fix f;
        cart::add(f.h->panels->cart, share_id(1), "pics", "alice", {{4, 10}});
        cart::add(f.h->panels->cart, share_id(2), "music", "bob", {{7, 100}});
        f.h->start_plan();
        // With no answer at all there is nothing to offer. The plan ends with a line in the den
        // instead of a dialog, and both files stay in the cart.
        f.h.events({Ev::ShareGone{share_id(1)}, Ev::ShareGone{share_id(2)}});
        EXPECT_FALSE(f.dialog());
        EXPECT_FALSE(f.h->panels->plan);
        EXPECT_EQ(f.h.last_text(f.den),
                  "The sender went offline before the check finished. Your cart is kept; try "
                  "/download again when they are back.");
        EXPECT_EQ(f.h->panels->cart.count, 2u);
        // No file list was ever received in this case, so a cart that still holds files must not
        // leave an empty list behind.
        EXPECT_EQ(f.h->panels->catalogue.manifests().size(), 0u);
    }
    {
        SCOPED_TRACE("only offline shares: nothing is sent, the plan stays as it was");
        Fix f;
        // Share 9 was never announced, so it counts as offline. The name in the message can come
        // only from the cart, which keeps the owner's nick next to the entries.
        cart::add(f.h->panels->cart, share_id(9), "old", "carol", {{1, 1}, {2, 1}});
        f.h->start_plan();
        EXPECT_TRUE(f.h.sent().empty());
        EXPECT_FALSE(f.h->panels->plan);
        EXPECT_EQ(f.h.last_text(f.den),
                  "carol is offline, so those 2 files cannot be downloaded right now. They stay "
                  "in your cart and become available when the owner is back.");
        EXPECT_EQ(f.h->flash, "Nothing to download right now: the owners are offline.");
    }
    {
        SCOPED_TRACE("an answer nobody waits for is dropped");
        Fix f;
        // No start_plan came before this, so no plan is waiting for the answer.
        f.h.events({plan_answer(1, 1, 10)});
        EXPECT_FALSE(f.dialog());
    }
}

TEST(Plans, TheSenderHasTenSecondsToAnswer) {
    Fix f;
    cart::add(f.h->panels->cart, share_id(1), "pics", "alice", {{4, 10}});
    f.h->start_plan();
    // The numbers sit on the edge: after 40 ticks the plan still waits, and the next tick ends it.
    // A change to the tick length or to the limit has to change the 40 as well.
    EXPECT_TRUE(f.h.tick(40));
    EXPECT_TRUE(f.h->panels->plan);
    f.h.tick();
    EXPECT_FALSE(f.h->panels->plan);
    EXPECT_EQ(f.h.last_text(f.den),
              "The sender did not answer in time. Check that they are online, then try /download "
              "again.");
    // The plan is gone, so this is an answer nobody waits for. The file stays in the cart, ready
    // for another /download.
    f.h.events({plan_answer(1, 1, 10)});
    EXPECT_FALSE(f.dialog()) << "a late answer opens nothing";
    EXPECT_EQ(f.h->panels->cart.count, 1u);
}

TEST(SharePreviews, ThreePickedFoldersGiveThreeDialogs) {
    Fix f;
    TempDir dir;
    // The folders are named in the order the tree lists them, by name: one, three, two. The
    // previews below are expected in that order.
    for (const char* name : {"one", "three", "two"}) {
        std::filesystem::create_directory(dir.path() / name);
        std::ofstream(dir.path() / name / "f.txt") << "x";
    }
    auto view = std::make_unique<tree::TreeView>();
    view->tree = tree::local(dir.path());
    view->purpose = tree::TreePurpose{tree::TreePurpose::Share{room_of(1)}};
    // Each round ticks the row under the cursor and then steps down, so all three folders end up
    // ticked.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tree::toggle_current(view->tree));
        tree::move_cursor(view->tree, 1);
    }
    bool changed = false;
    // The tree may close at once because the picked paths now live in the preview series. The
    // first request has already gone out when this returns.
    EXPECT_EQ(f.h->tree_confirm(*view, &changed).kind, panels::OverlayStep::Kind::Close);

    // Answers with 2 files and 20 bytes whatever the folder really holds, since the dialog text is
    // built from the answer and not from the disk.
    auto preview_of = [&](const std::filesystem::path& p) {
        return Ev::SharePreview{p, {}, 2, 20, 0, 0, 0};
    };
    std::vector<std::filesystem::path> asked;
    // Appends to the list so far, so a request sent twice would show up too. It also drains the
    // channel, so any other command in that batch is lost to later checks.
    auto take_previews = [&] {
        for (const auto& c : sent_of<Cmd::PreviewShare>(f.h.sent()))
            asked.push_back(c.path);
    };
    take_previews();
    ASSERT_EQ(asked, (std::vector{dir.path() / "one"}));
    EXPECT_EQ(f.h->flash, "Checking what is in there...");

    // Answers are matched by path. Taking this one would open a dialog that speaks of a folder the
    // user did not pick.
    f.h.events({preview_of(dir.path() / "elsewhere")});
    EXPECT_FALSE(f.dialog()) << "an answer for another path is dropped";
    f.h.events({preview_of(dir.path() / "one")});
    ASSERT_TRUE(f.dialog());
    EXPECT_EQ(f.dialog()->lines.at(0).second, "Share 2 files (20 B) with #den?");
    // Accepting does two things in one step: it sends the share command and asks for the next
    // preview. Only one preview is ever awaited at a time.
    f.h.key(Key::chr(U'y'));
    const auto creates = sent_of<Cmd::CreateShare>(f.h.sent());
    // (The PreviewShare for "three" went out in the same batch.)
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0], (Cmd::CreateShare{room_of(1), dir.path() / "one", false}));
    EXPECT_EQ(f.h.last_text(f.den),
              "Sharing \"one\"... reading every file first, big folders take a while.");

    f.h.events({preview_of(dir.path() / "three")});
    ASSERT_TRUE(f.dialog());
    // Esc gives up this one folder, not the series, so the request for the next one must follow
    // without another key.
    f.h.key(Key::of(KeyCode::Esc));
    EXPECT_EQ(f.h->flash, "Checking what is in there...") << "cancelling moved on at once";
    asked.clear();
    take_previews();
    EXPECT_EQ(asked, (std::vector{dir.path() / "two"}));

    f.h.events({preview_of(dir.path() / "two")});
    ASSERT_TRUE(f.dialog()) << "the third dialog still comes";
    f.h.key(Key::of(KeyCode::Enter));
    EXPECT_EQ(sent_of<Cmd::CreateShare>(f.h.sent()).size(), 1u);
    // After the last dialog both the room and the awaited path must be cleared, or a later answer
    // could still be taken as part of this series.
    EXPECT_FALSE(f.h->panels->previews.room()) << "the series is over";
    EXPECT_FALSE(f.h->panels->previews.awaited());
}

TEST(SharePreviews, PickerWithNothingTicked) {
    Fix f;
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "folder");
    // The name starts with z, so the file comes after the folder whether the tree sorts by name
    // alone or puts folders first. The cursor starts on the folder.
    std::ofstream(dir.path() / "zfile.txt") << "x";
    tree::TreeView view;
    view.tree = tree::local(dir.path());
    view.purpose = tree::TreePurpose{tree::TreePurpose::Share{room_of(1)}};
    // A folder under the cursor is not taken unless it is ticked, so the tree stays open with a
    // hint. The null here is deliberate: tree_confirm has to accept a caller that does not ask
    // whether something changed.
    EXPECT_EQ(f.h->tree_confirm(view, nullptr).kind, panels::OverlayStep::Kind::Keep);
    EXPECT_EQ(f.h->flash, "Tick a folder or file first: press Space on it.") << "a folder row";
    tree::move_cursor(view.tree, 1);
    // A file under the cursor is taken as the choice even without a tick.
    EXPECT_EQ(f.h->tree_confirm(view, nullptr).kind, panels::OverlayStep::Kind::Close);
    EXPECT_EQ(sent_of<Cmd::PreviewShare>(f.h.sent()),
              (std::vector<Cmd::PreviewShare>{{dir.path() / "zfile.txt", false}}));
}

TEST(GoneShares, ClosedListThenBackOnline) {
    for (bool typing : {false, true}) {
        SCOPED_TRACE(typing ? "with text in the input line" : "with an empty input line");
        Fix f;
        cart::add(f.h->panels->cart, share_id(1), "pics", "alice", {{4, 1}, {5, 1}, {6, 1}});
        f.browse(1, {row({"a"}, 4), row({"b"}, 5), row({"c"}, 6)});
        f.h.events({Ev::ShareGone{share_id(1)}});
        EXPECT_FALSE(f.h->panels->overlay) << "the tree browsing it closes";
        // The event writes two lines: first about the share, then about the open list. The list's
        // line is also the flash.
        const auto lines = f.h.texts(f.den);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2],
                  "alice went offline, so \"pics\" is closed. Shares are only available while "
                  "their owner is online. Files you ticked stay in your cart and wait for them.");
        EXPECT_EQ(lines.back(), "alice went offline; this list is closed.");
        EXPECT_EQ(f.h->flash, "alice went offline; this list is closed.");
        EXPECT_TRUE(f.h->panels->catalogue.manifests().contains(share_id(1)))
            << "kept for the cart";

        if (typing)
            f.h->input.load("half a sentence");
        // Both messages below say 3, but from different sources: the share's own count and the
        // number of its entries in the cart.
        f.h.events({Ev::Share{share_info(1, 2, "alice", "pics", 3)}});
        const auto back = f.h.texts(f.den);
        EXPECT_EQ(back[back.size() - 2],
                  "alice is back online and shares \"pics\" again (3 files). /files");
        EXPECT_EQ(back.back(), "3 files in your cart can be downloaded again.");
        // An open dialog would catch the next keys typed, so while there is text in the input line
        // the return is only announced in the flash.
        if (typing) {
            EXPECT_FALSE(f.dialog());
            EXPECT_EQ(f.h->flash, "alice is back online (pics) - /files to reopen");
        } else {
            ASSERT_TRUE(f.dialog());
            EXPECT_EQ(f.dialog()->title, "Back online");
            EXPECT_EQ(f.dialog()->buttons, (std::vector<std::string>{"Open it", "Not now"}));
            EXPECT_TRUE(f.h->panels->focus);
        }
        // The offer is used up either way: the dialog has taken it over, or the flash has replaced
        // it. It must not come up again later.
        EXPECT_FALSE(f.h->panels->reopen_offer);
    }
}

TEST(GoneShares, OwnShareAndAnnouncements) {
    Fix f;
    f.h.events({Ev::Share{share_info(5, 0, "me", "mine", 1)}});
    EXPECT_EQ(f.h.last_text(f.den),
              "You shared \"mine\" (1 file, " + fmt::human_size(1000) + ") — /files");
    // An id that is already listed makes this an update. The catalogue takes the new name, and the
    // den gets no second announcement.
    f.h.events({Ev::Share{share_info(5, 0, "me", "mine renamed", 1)}});
    EXPECT_EQ(f.h->panels->catalogue.shares().at(share_id(5)).name, "mine renamed");
    EXPECT_EQ(f.h.last_text(f.den).find("mine renamed"), std::string::npos)
        << "a change says nothing";
    // Room 7 was never added, so it has no window. The count of 0 also checks the plural in "0
    // files".
    f.h.events({Ev::Share{share_info(6, 2, "alice", "elsewhere", 0, 7)}});
    EXPECT_EQ(f.h.last_text(0),
              "alice shared \"elsewhere\" (0 files, " + fmt::human_size(1000) + ") — /files")
        << "a room without a window announces in the status window";
    cart::add(f.h->panels->cart, share_id(5), "mine", "me", {{1, 1}});
    // One's own share is treated unlike a peer's: it is not remembered as gone, and its files
    // leave the cart, because there is no owner to wait for. The message uses the latest name.
    f.h.events({Ev::ShareGone{share_id(5)}});
    EXPECT_EQ(f.h.last_text(f.den), "You stopped sharing \"mine renamed\".");
    EXPECT_FALSE(f.h->panels->catalogue.gone_shares().contains(share_id(5)));
    EXPECT_TRUE(f.h->panels->cart.shares.empty());
}

TEST(SmallEvents, ProgressLimitsHistoryAndLogFacts) {
    Fix f;
    const struct {
        std::uint64_t done, total;
        bool shown;
    } progress[] = {{3, 10, true}, {10, 10, false}, {0, 0, false}, {11, 10, false}};
    // Progress is shown only while done is below a total that is not zero. The cases run on one
    // app in this order, so 10 of 10 also has to clear what 3 of 10 left behind.
    for (const auto& p : progress) {
        f.h.events({Ev::ShareProgress{"/x", p.done, p.total}});
        EXPECT_EQ(f.h->panels->share_progress.has_value(), p.shown) << p.done << "/" << p.total;
    }
    f.h.events({Ev::Limits{5, 6}});
    EXPECT_EQ(f.h->panels->up_bps, 5u);
    EXPECT_EQ(f.h->panels->down_bps, 6u);
    api::TransferLogEntry row;
    row.nick = "\x1b[2Jeve";
    f.h.events({Ev::TransferLog{{row}, 1}});
    EXPECT_FALSE(f.h->panels->overlay) << "history rows nobody asked for are dropped";
    f.h.events({Ev::LogInfo{"/logs", "/logs/x.log", "debug\x1b[2J and far too long"}});
    ASSERT_TRUE(f.h->panels->log_info);
    // The escape byte is removed before the text is cut to 12 characters. Cutting first would
    // count that byte and leave one letter less, "debug[2J an".
    EXPECT_EQ(f.h->panels->log_info->level, "debug[2J and");
}

TEST(Dialogs, ClearingHistoryKeepsTheHistoryOpen) {
    Fix f;
    Overlay::Dialog d;
    d.title = "Clear history";
    d.buttons = {"Clear", "Cancel"};
    d.action = DialogAction{DialogAction::ClearHistory{}};
    f.h->open_overlay(Overlay{std::move(d)});
    f.h.key(Key::chr(U'y'));
    const auto sent = f.h.sent();
    // The order matters: the log is cleared first and then loaded again, so the rows that come
    // back are those left after clearing.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Cmd::ClearTransferLog>(sent[0].value));
    EXPECT_TRUE(std::holds_alternative<Cmd::LoadTransferLog>(sent[1].value));
    // The dialog had taken the overlay's place, so the history has to be opened again and not
    // merely left alone.
    ASSERT_TRUE(f.h->panels->overlay);
    EXPECT_TRUE(f.h->panels->overlay->is<Overlay::History>());
    EXPECT_EQ(f.h->flash, "Transfer history cleared.");
}

// ---- the queue ----

api::QueueEntry item(std::uint64_t id, QueueState st, std::uint8_t share = 1,
                     std::uint8_t from = 2) {
    api::QueueEntry e = queue_entry(id, std::move(st));
    e.share = share_id(share);
    e.from = key_of(from);
    // Sharer 2 is alice and any other number becomes bob, so keep to 2 and 3. The share name stays
    // "pics" even for another share id.
    e.from_nick = from == 2 ? "alice" : "bob";
    e.share_name = "pics";
    // The id is part of the file name, so a notice shows which item it speaks of: id 1 gives
    // "trip/img1.jpg".
    e.path = {"trip", "img" + std::to_string(id) + ".jpg"};
    return e;
}

// Checks which changes of state write a line and ring the bell. With two files of a share, the
// first finish is silent while the other still runs, and the last one reports both. A cancelled
// file is not counted, so the text says 1 file. For offline sharers, items 1 and 2 give one line
// for alice, item 4 one for bob, and item 3 must run again before alice gets another.
TEST(QueueNotices, Table) {
    const QueueState done = QueueState::Done{"/dl/pics/trip/img1.jpg"};
    const struct {
        const char* name;
        std::vector<api::QueueEntry> known;  // the snapshot first
        std::vector<api::QueueEntry> items;  // then these, one event each
        std::vector<std::string> lines;      // written into the den, in order
        // How often the bell must ring over all the items. Finished downloads ring, while failures
        // and offline lines do not.
        std::size_t bells;
    } cases[] = {
        {"an unseen item already done", {}, {item(1, done)}, {"Downloaded \"trip/img1.jpg\"."}, 1},
        {"the same done twice writes once",
         {},
         {item(1, done), item(1, done)},
         {"Downloaded \"trip/img1.jpg\"."},
         1},
        {"two of a share: only the last finish speaks",
         {item(1, QueueState::Active{}), item(2, QueueState::Active{})},
         {item(1, done), item(2, QueueState::Done{"/dl/x"})},
         {"Finished downloading \"pics\" (2 files)."},
         1},
        {"after a cancel the count is one",
         {item(1, QueueState::Active{}), item(2, QueueState::Waiting{})},
         {item(2, QueueState::Cancelled{}), item(1, done)},
         {"Finished downloading \"pics\" (1 file)."},
         1},
        {"one offline line per sharer until one of theirs runs again",
         {item(1, QueueState::Active{}), item(2, QueueState::Waiting{}),
          item(3, QueueState::Waiting{}), item(4, QueueState::Waiting{}, 2, 3)},
         {item(1, QueueState::WaitingPeer{}), item(2, QueueState::WaitingPeer{}),
          item(4, QueueState::WaitingPeer{}, 2, 3), item(3, QueueState::Active{}),
          item(3, QueueState::WaitingPeer{})},
         {"alice is offline - your downloads from them will continue when they are back.",
          "bob is offline - your downloads from them will continue when they are back.",
          "alice is offline - your downloads from them will continue when they are back."},
         0},
        {"an unseen item waiting for its peer says nothing",
         {},
         {item(1, QueueState::WaitingPeer{})},
         {},
         0},
        {"a failure",
         {item(1, QueueState::Active{})},
         {item(1, QueueState::Failed{"disk full"})},
         {"Could not download \"trip/img1.jpg\": disk full. Press R in the queue to try again."},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fix f;
        f.h.events({Ev::Queue{c.known}});
        // Taken after the snapshot, so only lines caused by the single events are compared. The
        // call below likewise discards actions left from the set-up.
        const std::size_t before = f.h.texts(f.den).size();
        f.h.take_actions();
        for (const auto& e : c.items) {
            f.h.clock.advance(std::chrono::seconds(5));  // past the bell's pause
            f.h.events({Ev::QueueItem{e}});
        }
        const auto texts = f.h.texts(f.den);
        // The whole tail is compared, so an extra line fails as much as a missing or misplaced
        // one.
        EXPECT_EQ(std::vector<std::string>(texts.begin() + before, texts.end()), c.lines);
        EXPECT_EQ(f.h.bells(), c.bells);
        // Finishes and failures must mark the queue's window with at least Medium activity. For
        // the offline lines the bound is only None.
        if (!c.lines.empty())
            EXPECT_GE(
                f.h->buffers[f.h->transfers_index()].activity,
                c.bells > 0 || c.lines[0].starts_with("Could") ? Activity::Medium : Activity::None);
    }
}

TEST(QueueNotices, ProgressRefreshesOnlyTheGroupRow) {
    Fix f;
    f.h.events({Ev::Queue{{item(1, QueueState::Active{}), item(2, QueueState::Waiting{})}}});
    // Builds the rows once so that the dirty flag starts out false. Otherwise the checks below
    // could not tell which event set it.
    f.h->panels->queue.ensure_rows();
    ASSERT_FALSE(f.h->panels->queue.rows_dirty());
    // Same state and same names, only more bytes: the layout is unaffected and just the group's
    // figures may change.
    auto e = item(1, QueueState::Active{});
    e.done = 7;
    f.h.events({Ev::QueueItem{e}});
    EXPECT_FALSE(f.h->panels->queue.rows_dirty());
    const auto* g = std::get_if<queue::Row::Group>(&f.h->panels->queue.rows().at(0).value);
    ASSERT_TRUE(g);
    // The sum is over the group: 7 bytes from item 1 and nothing yet from item 2. The row was
    // updated in place, without a rebuild.
    EXPECT_EQ(g->stats.bytes_done, 7u);
    e.share_name = "renamed";
    f.h.events({Ev::QueueItem{e}});
    EXPECT_TRUE(f.h->panels->queue.rows_dirty()) << "a new share name changes the layout";
    f.h.events({Ev::QueueItem{item(1, QueueState::Done{"/dl/\x1b[2Jx"})}});
    // The saved path is kept for copying with its escape byte already removed. The harmless rest,
    // "[2J", stays.
    EXPECT_EQ(f.h->copy.last_saved, "/dl/[2Jx");
}

// ---- search ----

api::SearchHit hit(std::string name, std::uint8_t share, std::vector<std::uint32_t> entries,
                   std::uint64_t size = 10, bool have = false) {
    // Builds a hit with a single online source, bob's "music". Several entries alone do not make
    // it a folder: tests for folder hits also set folder_files.
    api::SearchHit h;
    h.name = name;
    h.path = {"music", name};
    api::HitSource s;
    s.nick = "bob";
    s.share_name = "music";
    s.entries = std::move(entries);
    s.share = share_id(share);
    s.online = true;
    h.sources = {s};
    h.size = size;
    h.have = have;
    return h;
}

search_panel::SearchView& open_search(Fix& f) {
    f.h->open_search(std::nullopt);
    auto& v = *f.h->panels->overlay->as<Overlay::Search>()->view;
    // Out of editing, keys such as Space and a act on the results. While editing they would be
    // taken as query text.
    v.editing = false;
    return v;
}

TEST(Search, ResultsKeepFiveHundredOfTheOpenSearch) {
    Fix f;
    auto& v = open_search(f);
    Ev::SearchResults r;
    // One more than the open search's id, so these results belong to some other search and the
    // list has to stay empty.
    r.id = v.id + 1;
    r.hits.push_back(hit("x", 2, {1}));
    f.h.events({r});
    EXPECT_TRUE(v.hits.empty()) << "another search's results are dropped";
    r.id = v.id;
    r.hits.assign(800, hit("y", 2, {1}));
    r.matched = 800;
    f.h.events({r});
    // The list is capped, but the total is taken from matched, so the user can still be told about
    // all 800.
    EXPECT_EQ(v.hits.size(), 500u);
    EXPECT_EQ(v.total, 800u);
}

TEST(Search, TickKeysAndTheMark) {
    Fix f;
    auto& v = open_search(f);
    v.hits = {hit("a.mp3", 2, {1}), hit("album", 2, {2, 3, 4}, 10),
              hit("have.mp3", 2, {5}, 1, true)};
    v.hits[1].folder_files = 3;
    // The hits are put in by hand and not through an event, so the per-hit chosen list must be
    // sized to match them here.
    v.chosen.assign(3, 0);

    v.selected = 1;
    f.h.key(Key::chr(U' '));
    // This variable hides the namespace of the same name, yet cart::Files below still compiles: a
    // name before :: is looked up only among namespaces and types. As a reference it follows the
    // cart through every later key.
    const auto& cart = f.h->panels->cart;
    ASSERT_EQ(cart.shares.size(), 1u);
    // The hit gives only the folder's whole size, so it is shared out: 10 bytes over 3 files is 3
    // each with 1 left over, hence 4, 3 and 3, which again add up to 10.
    EXPECT_EQ(cart.shares[0].files, (cart::Files{{2, 4}, {3, 3}, {4, 3}}))
        << "the remainder goes to the first file";
    // Entry 3 is the second of {2, 3, 4}. Its real name is not known from the hit, so it is
    // labelled by its place in the folder.
    EXPECT_EQ(f.h->panels->catalogue.hit_labels().at({share_id(2), 3}), "music/album/(file 2)");
    const auto drawn = draw_app(*f.h, 100, 30);
    EXPECT_TRUE(find_text(drawn.buffer, "[x] album"));
    EXPECT_TRUE(find_text(drawn.buffer, "[ ] a.mp3"));
    EXPECT_TRUE(find_text(drawn.buffer, "[=] have.mp3"));

    f.h.key(Key::chr(U'a'));
    // Album's three entries are in already, a.mp3 adds one, and have.mp3 is passed over because
    // the user has it: 3 + 1 = 4.
    EXPECT_EQ(cart.count, 4u) << "a ticks the missing one only";
    f.h.key(Key::chr(U'a'));
    EXPECT_EQ(cart.count, 0u) << "all ticked: a unticks them all";

    v.selected = 2;
    f.h.key(Key::of(KeyCode::Enter));
    EXPECT_EQ(f.h->flash, "Nothing to download there: that one is already downloaded or queued.");
    EXPECT_TRUE(f.h.sent().empty());
    // With an empty cart the key only flashes a hint. The same key is pressed again at the end,
    // when there is something to show.
    f.h.key(Key::chr(U'c'));
    EXPECT_EQ(f.h->flash, "Your cart is empty. Press Space on a result to tick it first.");

    v.selected = 0;
    // Enter on a row that is not ticked ticks it and plans in one go, so the request holds entry
    // 1.
    f.h.key(Key::of(KeyCode::Enter));
    EXPECT_EQ(sent_of<Cmd::PlanDownload>(f.h.sent()),
              (std::vector<Cmd::PlanDownload>{{share_id(2), {1}}}));
    f.h.key(Key::chr(U'c'));
    EXPECT_TRUE(f.h->panels->overlay->is<Overlay::Cart>());
}

TEST(Search, TickAllLeavesOverlappingHitsTicked) {
    Fix f;
    auto& v = open_search(f);
    // A folder hit and a file inside it share entry 2.
    v.hits = {hit("album", 2, {1, 2}), hit("song.mp3", 2, {2})};
    v.hits[0].folder_files = 2;
    v.chosen.assign(2, 0);
    f.h.key(Key::chr(U'a'));
    // Toggling hit by hit would tick 1 and 2 for the album, then find the song's entry 2 ticked
    // and take it out, leaving 1. The count is 2 and not 3 because a shared entry is held once.
    EXPECT_EQ(f.h->panels->cart.count, 2u) << "the file is not unticked by its folder's tick";
    f.h.key(Key::chr(U'a'));
    EXPECT_EQ(f.h->panels->cart.count, 0u);
}

// ---- leaving a room ----

TEST(LeavingTheRoom, DropsItsSharesCartPlanAndTree) {
    Fix f;
    f.h.add_room(2, "far", {member(4, "dave")});
    // Dave's share is in room 2, so it must outlive leaving room 1.
    f.h.events({Ev::Share{share_info(3, 4, "dave", "far files", 1, 2)}});
    cart::add(f.h->panels->cart, share_id(1), "pics", "alice", {{4, 1}});
    cart::add(f.h->panels->cart, share_id(3), "far files", "dave", {{1, 1}});
    f.h->start_plan();
    // Only dave's share has answered, so the plan is still waiting for share 1 when the room is
    // left.
    f.h.events({plan_answer(3, 1, 1)});
    // Opens a tree on a share of the room about to be left, so that leaving has an overlay to
    // close.
    f.browse(1, {row({"a"}, 4)});
    f.h.sent();

    // This one event has to drop the room's shares, lists and cart entries, close the tree, and
    // stop the plan waiting for share 1. As share 3 has answered, the plan is then complete and
    // its dialog opens.
    f.h.events({Ev::RoomLeft{room_of(1)}});
    EXPECT_FALSE(f.h->panels->catalogue.listed(share_id(1)));
    EXPECT_FALSE(f.h->panels->catalogue.listed(share_id(2)));
    EXPECT_TRUE(f.h->panels->catalogue.listed(share_id(3)));
    EXPECT_FALSE(f.h->panels->catalogue.manifests().contains(share_id(1)));
    ASSERT_EQ(f.h->panels->cart.shares.size(), 1u);
    EXPECT_EQ(f.h->panels->cart.shares[0].share, share_id(3));
    EXPECT_FALSE(f.h->panels->plan) << "the plan's other share had answered: it is shown";
    ASSERT_TRUE(f.dialog()) << "the tree of the left room closed, the plan dialog took its place";
    const auto* dl = std::get_if<DialogAction::Download>(&f.dialog()->action.value);
    ASSERT_TRUE(dl);
    // Only dave's share is left in the selection. Confirming must not ask for files of a room the
    // user is no longer in.
    EXPECT_EQ(dl->selection.size(), 1u);
    EXPECT_EQ(f.h.last_text(0), "You left #den.");
}

TEST(LeavingTheRoom, EndsItsPreviewSeries) {
    Fix f;
    f.h->panels->previews.start(room_of(1), {"/a", "/b"});
    // Moves "/a" from waiting to awaited and leaves "/b" waiting, so leaving the room has both
    // kinds to clear. The paths need not exist, as no answer is given.
    f.h->next_share_preview();
    f.h.events({Ev::RoomLeft{room_of(1)}});
    EXPECT_FALSE(f.h->panels->previews.room());
    EXPECT_TRUE(f.h->panels->previews.waiting().empty());
    EXPECT_FALSE(f.h->panels->previews.awaited());
}

// ---- hostile peer texts ----

class CaptureSink final : public pt_tui::Sink {
  public:
    // Collects the bytes and reports success, so the terminal under test behaves as if its output
    // had been written.
    pt_base::Status write(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
    std::string out;
};

// Checks a frame in two passes: every escape byte must begin one of the permitted sequences, then
// no other control or direction character may remain. The ASSERTs return from this function only,
// so the calling test goes on.
void expect_clean_output(const std::string& bytes) {
    ASSERT_TRUE(pt_text::is_valid_utf8(bytes));
    // Only the layer's own sequences: SGR, cursor moves, cursor shown or
    // hidden, clearing.
    static const std::regex own(R"(\x1b\[(?:[0-9;:]*m|[0-9]+;[0-9]+H|\?25[hl]|2J))");
    std::size_t pos = 0;
    while ((pos = bytes.find('\x1b', pos)) != std::string::npos) {
        // The match keeps iterators into the string it searched, so that string needs a name and
        // must live as long as the match is used.
        std::smatch m;
        // A copy of 64 bytes bounds the work for each escape. A sequence longer than that would be
        // reported as foreign.
        const std::string rest = bytes.substr(pos, 64);
        // The flag ties the match to the escape byte itself. Without it, a permitted sequence
        // further on would excuse a bad one here.
        ASSERT_TRUE(std::regex_search(rest, m, own, std::regex_constants::match_continuous))
            << testing::PrintToString(rest);
        // Steps over the whole sequence, for example 4 bytes for a clear. A match is never empty,
        // so the loop always moves forward.
        pos += m.length(0);
    }
    // Works on code points, not bytes: in UTF-8 the byte values 0x80 to 0x9F also occur inside
    // ordinary letters and would raise false alarms.
    for (char32_t c : pt_text::code_points(bytes)) {
        EXPECT_FALSE(c >= 0x80 && c <= 0x9F) << "C1 " << static_cast<std::uint32_t>(c);
        // Escape is exempt because the loop above has already examined each one. Newline, return
        // and tab count as failures too, since the terminal is expected to place text by cursor
        // moves.
        EXPECT_FALSE(c < 0x20 && c != 0x1b) << "control " << static_cast<std::uint32_t>(c);
        EXPECT_FALSE((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
                     c == 0x200F || c == 0x061C)
            << "bidi control " << static_cast<std::uint32_t>(c);
    }
}

TEST(Hostile, PeerTextsReachTheScreenClean) {
    // Mixes escape starts, a bell byte, direction controls and the one-character control U+009B
    // with 500 letters, which is wider than the 100 columns drawn below.
    const std::string bad =
        "\x1b]52;c;aGk=\x07\u202etxt.exe\u2066\x1b[2J\u009b31m" + std::string(500, 'w');
    Fix f;
    auto info = share_info(7, 2, bad, bad);
    f.h.events({Ev::Share{info}, Ev::ManifestRows{{row({bad, bad}, 1)}, share_id(7)}});
    auto q = item(1, QueueState::Failed{bad});
    q.share_name = q.from_nick = bad;
    q.path = {bad};
    // Going and coming back sends the same names through the closing and back-online messages too,
    // not just the first announcement.
    f.h.events({Ev::QueueItem{q}, Ev::ShareGone{share_id(7)}, Ev::Share{info}});
    expect_display_safe(*f.h);

    CaptureSink sink;
    pt_tui::Size size{100, 30};
    pt_tui::Terminal term{sink, size, [&]() -> pt_base::Result<pt_tui::Size> { return size; }};
    auto draw = [&] {
        ASSERT_TRUE(term.draw([&](pt_tui::Frame& fr) { draw_frame(*f.h, fr); }));
        // Takes the bytes out and leaves the sink empty, so each frame is judged alone.
        expect_clean_output(std::exchange(sink.out, {}));
    };
    draw();

    // The plan dialog with hostile notes and destination.
    cart::add(f.h->panels->cart, share_id(7), "x", "y", {{1, 1}});
    // Share 7 was announced again above, so it is listed and the plan really waits for it. For a
    // share that is gone the answer below would be dropped.
    f.h->start_plan();
    auto a = plan_answer(7, 1, 1);
    a.destination = bad;
    a.notes = {bad, bad + "2"};
    f.h.events({a});
    ASSERT_TRUE(f.dialog());
    expect_display_safe(*f.h);
    draw();

    // The share dialog with a hostile path and warnings.
    f.h->drop_overlay();
    f.h->panels->previews.start(room_of(1), {"/tmp/" + bad});
    f.h->next_share_preview();
    // The path must equal the awaited one exactly, hostile characters included, or the answer is
    // dropped and no dialog opens to be checked.
    f.h.events({Ev::SharePreview{"/tmp/" + bad, {bad}, 1, 1, 0, 0, 0}});
    ASSERT_TRUE(f.dialog());
    expect_display_safe(*f.h);
    draw();

    // Search results.
    f.h->drop_overlay();
    auto& v = open_search(f);
    Ev::SearchResults r;
    // Without the open search's own id the results would be dropped, and the screen would pass
    // only because it shows nothing hostile.
    r.id = v.id;
    auto hh = hit(bad, 7, {1});
    hh.sources[0].nick = hh.sources[0].share_name = bad;
    r.hits = {hh};
    r.notes = {bad};
    f.h.events({r});
    expect_display_safe(*f.h);
    draw();
}

}  // namespace
}  // namespace plumtrove::test

namespace plumtrove::test {
namespace {

// The keys and commands of the file screens reach the node through the
// plan, browse and preview steps: each case drives keys and reads the
// recording channel.
TEST(Wiring, KeysAndCommandsReachTheirSteps) {
    // Goes through typed keys and Enter instead of submit(), so the input line's key handling is
    // covered as well.
    auto run_cmd = [](Fix& f, std::string_view text) {
        f.h.type(text);
        f.h.key(Key::of(KeyCode::Enter));
    };
    // Drains the channel, so call it once per step: a second call sees only what was sent since.
    auto plans = [](Fix& f) { return sent_of<Cmd::PlanDownload>(f.h.sent()); };
    const std::vector<Cmd::PlanDownload> pics4{{share_id(1), {4}}};

    {
        SCOPED_TRACE("/files, Enter, the list arrives, Space and d");
        Fix f;
        run_cmd(f, "/files");
        ASSERT_TRUE(f.h->panels->overlay && f.h->panels->overlay->is<Overlay::Shares>());
        f.h.key(Key::of(KeyCode::Enter));
        const auto browses = sent_of<Cmd::BrowseShare>(f.h.sent());
        ASSERT_EQ(browses.size(), 1u);
        // The id is taken from the command, so the case does not depend on which share the list
        // puts first.
        const api::ShareId asked = browses[0].share;
        // The same event that opens nothing in the next case opens the tree here, because Enter
        // has made the app wait for this share's list.
        f.h.events({Ev::ManifestRows{{row({"a.jpg"}, 4), row({"b.jpg"}, 5)}, asked}});
        ASSERT_TRUE(f.h->panels->overlay && f.h->panels->overlay->is<Overlay::Tree>())
            << "the awaited list opens the tree";
        EXPECT_FALSE(f.h->panels->catalogue.awaited_list());
        EXPECT_FALSE(f.h->panels->catalogue.awaited_back());
        // No sync_cart call here: the real key handling has to carry the tick into the cart by
        // itself before d plans.
        f.h.key(Key::chr(U' '));
        f.h.key(Key::chr(U'd'));
        EXPECT_EQ(plans(f), (std::vector<Cmd::PlanDownload>{{asked, {4}}}));
    }
    {
        SCOPED_TRACE("a list nobody waits for opens nothing");
        Fix f;
        f.h.events({Ev::ManifestRows{{row({"a.jpg"}, 4)}, share_id(1)}});
        EXPECT_FALSE(f.h->panels->overlay);
    }
    {
        SCOPED_TRACE("Enter on a file in the tree ticks it and plans");
        Fix f;
        f.browse(1, {row({"a.jpg"}, 4), row({"b.jpg"}, 5)});
        // Nothing is ticked beforehand. The cursor is on a.jpg, so exactly entry 4 is planned.
        f.h.key(Key::of(KeyCode::Enter));
        EXPECT_EQ(plans(f), pics4);
        EXPECT_EQ(f.h->flash, "Checking space and names...");
    }
    {
        SCOPED_TRACE("/download and the cart's Enter");
        for (bool from_cart : {false, true}) {
            Fix f;
            cart::add(f.h->panels->cart, share_id(1), "pics", "alice", {{4, 10}});
            if (from_cart) {
                run_cmd(f, "/cart");
                ASSERT_TRUE(f.h->panels->overlay && f.h->panels->overlay->is<Overlay::Cart>());
                f.h.key(Key::of(KeyCode::Enter));
            } else {
                run_cmd(f, "/download");
            }
            EXPECT_EQ(plans(f), pics4);
        }
        // The loop's apps all had a full cart, so the empty case needs its own. It must send
        // nothing and say how to fill the cart.
        Fix empty;
        run_cmd(empty, "/download");
        EXPECT_TRUE(plans(empty).empty());
        EXPECT_EQ(empty.h->flash,
                  "Your cart is empty. Browse with /files and tick files with Space.");
    }
    {
        SCOPED_TRACE("Back online: Open it reopens the list kept for the cart");
        Fix f;
        // The file in the cart is what keeps the list after the owner goes, and so what there is
        // to reopen later.
        cart::add(f.h->panels->cart, share_id(1), "pics", "alice", {{4, 1}});
        f.browse(1, {row({"a"}, 4)});
        f.h.events({Ev::ShareGone{share_id(1)}});
        f.h.events({Ev::Share{share_info(1, 2, "alice", "pics", 1)}});
        ASSERT_TRUE(f.dialog());
        // No new list is sent after the return, so the tree that opens can be built only from the
        // rows that were kept.
        f.h.key(Key::chr(U'y'));
        ASSERT_TRUE(f.h->panels->overlay && f.h->panels->overlay->is<Overlay::Tree>());
        const auto* t = f.h->panels->overlay->as<Overlay::Tree>();
        ASSERT_TRUE(t->view);
        EXPECT_EQ(std::get<tree::TreePurpose::Browse>(t->view->purpose.value).share, share_id(1));
    }
    {
        SCOPED_TRACE("/share <folder> and /send <folder> ask for a preview");
        // Declared outside the loop so the folder exists for both commands, while each command
        // still gets a fresh app.
        TempDir dir;
        std::filesystem::create_directory(dir.path() / "box");
        for (std::string_view cmd : {"/share ", "/send "}) {
            Fix f;
            run_cmd(f, std::string(cmd) + (dir.path() / "box").string());
            EXPECT_EQ(sent_of<Cmd::PreviewShare>(f.h.sent()),
                      (std::vector<Cmd::PreviewShare>{{dir.path() / "box", false}}))
                << cmd;
            EXPECT_EQ(f.h->flash, "Checking what is in there...");
        }
    }
}

}  // namespace
}  // namespace plumtrove::test
