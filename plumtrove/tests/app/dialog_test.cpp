// Dialogs: the answer each key gives, the plan and share-preview dialogs'
// lines, and clicks on drawn buttons.

#include <gtest/gtest.h>

#include "app/dialog.hpp"
#include "app_testing.hpp"
#include "dialog_fixture.hpp"
#include "screen/screen_testing.hpp"
#include "screen/ui.hpp"
#include "text/fmt.hpp"

namespace plumtrove::test {
namespace {

using panels::DialogAction;
using panels::Overlay;
using panels::PlanInfo;
using pt_tui::Buffer;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::Rect;
using Dialog = Overlay::Dialog;

// Who answered, as the App shows it: the flash or the overlay left open.
struct KeyCase {
    // Passed to SCOPED_TRACE, and also read by the last check in the loop, which finds the
    // confirming row by the start of its name.
    const char* name;
    Dialog dialog;
    // Fed in order to one App, so a later key acts on the selection the earlier ones left.
    std::vector<Key> keys;
    bool open_after;                   // the dialog is still shown
    // nullopt leaves the flash unchecked; it does not claim that nothing was flashed.
    std::optional<std::string> flash;  // what the answer flashed
    std::size_t selected = 0;          // when still open
};

// Each row puts its dialog straight into a new App's overlay, feeds the keys and then reads three
// traces of the answer: whether a dialog is still up, what was flashed and which command went to
// the node. A new App per row keeps a flash or command from leaking into the next one.
TEST(DialogKeys, Table) {
    // The action decides what a key means. Unshare flashes "Kept sharing." when cancelled and
    // sends a command when confirmed. With a lone OK button, DropFromCart and NextPreview let Esc
    // or n close the dialog, while Reopen stays up until Enter.
    const DialogAction unshare{DialogAction::Unshare{"pics", share_id(1)}};
    const DialogAction next{DialogAction::NextPreview{}};
    const DialogAction drop{DialogAction::DropFromCart{}};
    const DialogAction reopen{DialogAction::Reopen{share_id(1)}};
    const Key esc = Key::of(KeyCode::Esc), enter = Key::of(KeyCode::Enter);
    // Selection runs in a ring. In the three-button row it starts at 0: Left wraps to 2, Tab wraps
    // to 0, Tab moves to 1 and Right moves to 2, the expected end. With two buttons, Shift-Tab
    // from 0 wraps to 1. The y row starts on Cancel to show that the letter confirms without
    // regard to the selection, whereas Enter answers with the selected button.
    const KeyCase cases[] = {
        {"Esc cancels a two-button dialog",
         dialog_of({"Stop", "Cancel"}, unshare),
         {esc},
         false,
         "Kept sharing."},
        {"y confirms whatever was selected",
         dialog_of({"Stop", "Cancel"}, unshare, 1),
         {Key::chr(U'y')},
         false,
         std::nullopt},
        {"Enter on the second button cancels",
         dialog_of({"Stop", "Cancel"}, unshare, 1),
         {enter},
         false,
         "Kept sharing."},
        {"Right wraps, Tab moves, Left wraps back",
         dialog_of({"A", "B", "C"}, unshare),
         {Key::of(KeyCode::Left), Key::of(KeyCode::Tab), Key::of(KeyCode::Tab),
          Key::of(KeyCode::Right)},
         true,
         std::nullopt,
         2},
        {"Shift-Tab moves back",
         dialog_of({"A", "B"}, unshare),
         {Key::of(KeyCode::BackTab)},
         true,
         std::nullopt,
         1},
        {"other keys do nothing",
         dialog_of({"A", "B"}, unshare),
         {Key::chr(U'x'), Key::of(KeyCode::Up), Key::of(KeyCode::F, pt_tui::kNone)},
         true,
         std::nullopt,
         0},
        {"\"Nothing new\" closes on Esc", dialog_of({"OK"}, drop), {esc}, false, std::nullopt},
        {"\"Nothing new\" closes on n",
         dialog_of({"OK"}, drop),
         {Key::chr(U'n')},
         false,
         std::nullopt},
        {"\"Nothing to share\" closes on N",
         dialog_of({"OK"}, next),
         {Key::chr(U'N')},
         false,
         std::nullopt},
        {"another one-button dialog ignores Esc",
         dialog_of({"OK"}, reopen),
         {esc},
         true,
         std::nullopt},
        {"another one-button dialog ignores n",
         dialog_of({"OK"}, reopen),
         {Key::chr(U'n')},
         true,
         std::nullopt},
        {"a one-button dialog closes on Enter",
         dialog_of({"OK"}, reopen),
         {enter},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        h->panels->overlay = Overlay{c.dialog};
        for (const Key& k : c.keys)
            h.key(k);
        // An empty overlay and an overlay of another kind both give null here, so a dialog
        // replaced by something else counts as closed.
        const auto* d = h->panels->overlay ? h->panels->overlay->as<Dialog>() : nullptr;
        EXPECT_EQ(d != nullptr, c.open_after);
        if (d)
            EXPECT_EQ(d->selected, c.selected);
        if (c.flash)
            EXPECT_EQ(h->flash, c.flash);
        const auto sent = h.sent();
        // An answer that sends nothing leaves the list empty, so emptiness is tested before the
        // first command is looked at.
        const bool unshared =
            !sent.empty() && std::holds_alternative<api::Command::Unshare>(sent[0].value);
        // The expectation hangs on the row's name: a row that confirms an Unshare must begin with
        // "y confirms", and no other row may. Renaming that row changes what is expected of it.
        EXPECT_EQ(unshared, std::string(c.name).starts_with("y confirms"));
    }
}

// The plan dialog's lines and buttons from the node's answers.
struct PlanCase {
    const char* name;
    // One answer per share; the dialog sums or merges them into a single question.
    std::vector<PlanInfo> answers;
    std::string title;
    // Level and text in display order. The rows use level 0 for ordinary lines and 2 for the space
    // warning.
    std::vector<std::pair<std::uint8_t, std::string>> lines;
    std::vector<std::string> buttons;
    // Index of the button chosen at the start: 1 puts Enter on Cancel when space is short.
    std::size_t selected;
};

// Builds one share's answer with a fixed destination, so two answers name the same folder and
// yield one "Saving to" line. A free value of nullopt means the space could not be checked, which
// differs from zero bytes free.
PlanInfo answer(std::uint8_t share, std::uint64_t files, std::uint64_t bytes,
                std::optional<std::uint64_t> free, std::vector<std::string> notes = {},
                std::uint64_t skipped = 0, bool fits = true) {
    return PlanInfo{
        share_id(share), "/home/me/Downloads", free, std::move(notes), files, bytes, skipped, fits};
}

TEST(PlanDialog, Lines) {
    constexpr std::uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
    // The largest 64-bit count, used to push the sums past their range.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::string ok_dest = "Saving to: /home/me/Downloads";
    // Expected texts go through the formatter too, so these rows pin which amount is shown and not
    // how a size is spelled.
    auto hs = [](std::uint64_t n) { return fmt::human_size(n); };
    // Files, bytes and skipped counts add up over the shares, but free space is the smallest
    // reported: 10 + 5 MiB with 5 and 2 GiB free reads as 15 MiB and 2 GiB. The space check adds a
    // 64 MiB margin, so 100 MiB against 120 MiB free warns, as 164 exceeds 120. In the last row
    // the plain sum plus the margin would wrap round to just under 63 MiB and seem to fit;
    // saturating holds it at the maximum.
    const PlanCase cases[] = {
        {"nothing new",
         {answer(1, 0, 0, GiB, {}, 3)},
         "Nothing new",
         {{0,
           "Everything you ticked is already downloaded or in your queue, so there is nothing "
           "new to fetch."}},
         {"OK"},
         0},
        {"two shares, one note said once, skipped counted",
         {answer(1, 2, 10 * MiB, 5 * GiB, {"a.txt saved as a (1).txt", "same note"}, 1),
          answer(2, 1, 5 * MiB, 2 * GiB, {"same note"}, 1)},
         "Download",
         {{0, "Download 3 files (" + hs(15 * MiB) + ")?"},
          {0, ok_dest},
          {0, "Free space on that drive: " + hs(2 * GiB)},
          {0, "2 files already downloaded or queued - skipped."},
          {0, "a.txt saved as a (1).txt"},
          {0, "same note"}},
         {"Download", "Cancel"},
         0},
        {"short space preselects Cancel",
         {answer(1, 1, 100 * MiB, 120 * MiB)},
         "Download",
         {{0, "Download 1 file (" + hs(100 * MiB) + ")?"},
          {0, ok_dest},
          {0, "Free space on that drive: " + hs(120 * MiB)},
          {2, "NOT ENOUGH SPACE: this needs " + hs(100 * MiB) + " but only " + hs(120 * MiB) +
                  " is free. Free up space or pick another folder with /set download.dir."}},
         {"Download anyway", "Cancel"},
         1},
        {"the node says it does not fit, space unknown",
         {answer(1, 1, MiB, std::nullopt, {}, 0, false)},
         "Download",
         {{0, "Download 1 file (" + hs(MiB) + ")?"},
          {0, ok_dest},
          {0, "Free space: could not be checked"},
          {2, "NOT ENOUGH SPACE: this needs " + hs(MiB) +
                  " but only not enough is free. Free up space or pick another folder with /set "
                  "download.dir."}},
         {"Download anyway", "Cancel"},
         1},
        {"B + 64 MiB saturates instead of wrapping to a small need",
         {answer(1, 1, kMax - MiB, kMax - 2), answer(2, 1, kMax, kMax)},
         "Download",
         {{0, "Download 2 files (" + hs(kMax) + ")?"},
          {0, ok_dest},
          {0, "Free space on that drive: " + hs(kMax - 2)},
          {2, "NOT ENOUGH SPACE: this needs " + hs(kMax) + " but only " + hs(kMax - 2) +
                  " is free. Free up space or pick another folder with /set download.dir."}},
         {"Download anyway", "Cancel"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The selection covers two shares even in rows with one answer, which shows whether the
        // action is built from the ticked files or from the answers.
        dialog::Selection sel{{share_id(1), {4, 5}}, {share_id(2), {6}}};
        const Dialog d = dialog::build_plan_dialog(c.answers, sel);
        EXPECT_EQ(d.title, c.title);
        EXPECT_EQ(d.lines, c.lines);
        EXPECT_EQ(d.buttons, c.buttons);
        EXPECT_EQ(d.selected, c.selected);
        if (c.title == "Nothing new") {
            // Share 2 gave no answer in this row, yet it must be dropped too: the list comes from
            // the selection.
            const auto* drop = std::get_if<DialogAction::DropFromCart>(&d.action.value);
            // Stops the test before the pointer is used; the rows after this one are then not run.
            ASSERT_TRUE(drop);
            EXPECT_EQ(drop->shares, (std::vector{share_id(1), share_id(2)}));
        } else {
            const auto* dl = std::get_if<DialogAction::Download>(&d.action.value);
            ASSERT_TRUE(dl);
            // Download carries the whole selection on unchanged, file numbers included.
            EXPECT_EQ(dl->selection, sel);
        }
    }
}

TEST(PlanDialog, NodeTextsAreCleaned) {
    // Terminal control sequences and overlong text arrive in both places the node can fill, the
    // notes and the destination. The free space is 1 TiB, so no warning line joins in.
    auto a = answer(1, 1, 1, 1ull << 40, {"\x1b[2Jnote\u202e", std::string(300, 'n')});
    a.destination = "/tmp/\x1b]0;x\x07" + std::string(400, 'd');
    const Dialog d = dialog::build_plan_dialog({a}, {});
    for (const auto& [level, text] : d.lines) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        // The limit leaves room for the dialog's own words: "Saving to: " is 11 characters, so a
        // destination cut to 200 makes a line of 211.
        EXPECT_LE(text.size(), 220u) << "node texts are capped at 200";
    }
}

TEST(ShareDialog, LinesAndButtons) {
    const api::RoomId room = room_of(1);
    // Hidden items and links are counted on one line. The two counts left at zero, unreadable and
    // bad names, are not mentioned there.
    Dialog d = dialog::build_share_dialog("den", room, "/home/me/pics", 1, 2048,
                                          {.hidden = 3, .links = 4}, {});
    EXPECT_EQ(d.title, "Share");
    EXPECT_EQ(d.lines, (std::vector<std::pair<std::uint8_t, std::string>>{
                           {0, "Share 1 file (" + fmt::human_size(2048) + ") with #den?"},
                           {0, "From: /home/me/pics"},
                           {0, "Hidden/secret items skipped: 3, links skipped: 4"},
                           {0, "Everyone in #den will be able to see and download these files."}}));
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"Share", "Cancel"}));
    EXPECT_EQ(d.selected, 0u);

    // The reverse case: hidden and links are still printed as 0 once another count is set, and the
    // unreadable and bad-name counts are appended after them.
    d = dialog::build_share_dialog("den", room, "/p", 5, 10, {.unreadable = 2, .bad_names = 4},
                                   {"big \x1b[2J file"});
    EXPECT_EQ(d.lines[2].second,
              "Hidden/secret items skipped: 0, links skipped: 0, unreadable: 2, names that cannot "
              "be shared: 4");
    // Cleaning removes the escape byte but keeps the printable "[2J" behind it, which is harmless
    // as plain text. The warning comes last, at level 2.
    EXPECT_EQ(d.lines.back(), (std::pair<std::uint8_t, std::string>{2, "big [2J file"}));
    EXPECT_EQ(d.selected, 1u) << "a warning preselects Cancel";
    const auto* share = std::get_if<DialogAction::Share>(&d.action.value);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->path, "/p");
    EXPECT_EQ(share->room, room);

    // Zero files turn the question into a notice whatever was skipped, and the counts move into
    // its single sentence.
    d = dialog::build_share_dialog("den", room, "/dots", 0, 0, {.hidden = 7, .links = 2}, {});
    EXPECT_EQ(d.title, "Nothing to share");
    EXPECT_EQ(d.lines.at(0).second,
              "There is nothing to share in /dots (hidden items skipped: 7, links skipped: 2).");
    // Everything left out for its name: the reason is named.
    d = dialog::build_share_dialog("den", room, "/odd", 0, 0, {.bad_names = 3}, {});
    EXPECT_EQ(d.lines.at(0).second,
              "There is nothing to share in /odd (hidden items skipped: 0, links skipped: 0, "
              "names that cannot be shared: 3).");
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"OK"}));
    // OK moves on to the next preview, so a folder with nothing in it cannot lead to a Share
    // action.
    EXPECT_TRUE(std::holds_alternative<DialogAction::NextPreview>(d.action.value));
}

TEST(DialogMouse, ClickOnADrawnButtonAnswers) {
    AppHarness h;
    h->panels->overlay = Overlay{
        dialog_of({"Stop", "Cancel"}, DialogAction{DialogAction::Unshare{"pics", share_id(1)}})};
    // Drawing fills in the button areas that mouse handling looks up, so it has to come before the
    // areas are read and before any click.
    draw_app(*h, 80, 24);
    const auto& buttons = h->panels->hits.buttons;
    ASSERT_EQ(buttons.size(), 2u);
    const Rect cancel = buttons[1].area;
    pt_tui::Mouse m{};
    m.kind = pt_tui::MouseKind::Down;
    m.button = pt_tui::MouseButton::Left;
    // Areas are half-open: a button at x 40 with width 10 covers columns 40 to 49, and x + width
    // gives 50, the first column outside.
    m.column = static_cast<std::uint16_t>(cancel.x + cancel.width);  // just past it
    m.row = cancel.y;
    h->handle_mouse(m);
    ASSERT_TRUE(h->panels->overlay) << "a click beside a button does nothing";
    m.column = static_cast<std::uint16_t>(cancel.x + 1);
    h->handle_mouse(m);
    EXPECT_FALSE(h->panels->overlay);
    EXPECT_EQ(h->flash, "Kept sharing.");
    // Cancelling by mouse ends like Esc: the flash appears and no Unshare reaches the node.
    EXPECT_TRUE(h.sent().empty());
}

}  // namespace
}  // namespace plumtrove::test
