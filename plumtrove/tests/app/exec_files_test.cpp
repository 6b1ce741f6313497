// The file commands typed through App::submit: /unshare's matching rules,
// /copy, /files, /browse, /share with and without a path, /debug, /cart and
// /queue.

#include <sys/stat.h>

#include <fstream>

#include "app/misc_panels.hpp"
#include "app_testing.hpp"
#include "grapheme.hpp"
#include "names.hpp"
#include "temp_dir.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"

namespace plumtrove::test {
namespace {

using app::LineKind;
using app::NoticeLevel;
using Cmd = api::Command;
using panels::Overlay;

// The braces zero the remaining bytes, so two ids built from the same number compare equal and
// different numbers give different ids.
api::ShareId sid(std::uint8_t b) {
    api::ShareId s{};
    s[0] = b;
    return s;
}

// Owner 0 is the user, which sets mine; any other number is a peer's share. The total grows with
// the count at 1000 bytes a file, so the default of 2 files gives the 2000 bytes expected in a
// list title below.
api::ShareInfo share(std::uint8_t id, std::uint8_t owner, std::string nick, std::string name,
                     std::uint32_t count = 2) {
    api::ShareInfo s;
    s.id = sid(id);
    s.room = room_of(1);
    s.from = key_of(owner);
    s.from_nick = std::move(nick);
    s.name = std::move(name);
    s.count = count;
    s.total_size = 1000u * count;
    s.mine = owner == 0;
    return s;
}

// Room 1 "den" with ann (key 1) and bob (key 2), current.
std::size_t den(AppHarness& h) {
    h.set_me();
    const auto w = h.add_room(1, "den", {member(1, "ann"), member(2, "bob")});
    h->switch_to(w);
    return w;
}

// Puts the shares straight into the catalogue, without going through node events.
void add_shares(AppHarness& h, std::vector<api::ShareInfo> shares) {
    for (auto& s : shares)
        h->panels->catalogue.list(std::move(s));
}

// Looks at the current window, which must have at least one line. A last line that is not a notice
// yields Alert, which can never pass for the Ok the callers expect.
NoticeLevel last_level(AppHarness& h) {
    const auto* n = h->buffers[h->current].lines.back().kind.as<LineKind::Notice>();
    return n ? n->level : NoticeLevel::Alert;
}

TEST(Unshare, MatchingRules) {
    AppHarness h;
    den(h);
    // Own shares in list order: #1 Docs, #2 Music, #3 Music live.
    add_shares(h, {share(1, 0, "me", "Music"), share(2, 0, "me", "Music live"),
                   share(3, 0, "me", "Docs"), share(4, 1, "ann", "Zed")});
    // The number in "stopped" is the share's id and not its place in the list. The list is sorted
    // by name, so "#3" is Music live with id 2, and "#1" is Docs with id 3. A name is tried as an
    // exact match first and then as a prefix, both ignoring case, and a number may carry a plus
    // sign.
    const struct {
        const char* typed;
        std::optional<std::uint8_t> stopped;
        // When several shares match, the answer lists just those, under the numbers they have in
        // the full list: "mus" offers #2 and #3, not #1 and #2.
        const char* line;
    } cases[] = {
        {"/unshare", std::nullopt,
         "Which one? /unshare <name> or #n: #1 Docs, #2 Music, #3 Music live"},
        {"/unshare MUSIC", 1, "Stopped sharing \"Music\"."},  // exact beats prefix
        {"/unshare  mus ", std::nullopt,
         "Which one? /unshare <name> or #n: #2 Music, #3 Music live"},
        {"/unshare #3", 2, "Stopped sharing \"Music live\"."},
        {"/unshare #+1", 3, "Stopped sharing \"Docs\"."},
        {"/unshare #4", std::nullopt, "None of your shares has that name."},
        {"/unshare #99999999999999999999", std::nullopt, "None of your shares has that name."},
        {"/unshare zed", std::nullopt, "None of your shares has that name."},  // ann's
        {"/unshare do", 3, "Stopped sharing \"Docs\"."},
    };
    // All rows share one harness. Stopping a share sends the command but leaves the catalogue as
    // it was, which is why Docs can be stopped by number and then again by prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        h->submit(c.typed);
        const auto sent = h.sent();
        if (c.stopped) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], Cmd{Cmd::Unshare{sid(*c.stopped)}});
            EXPECT_EQ(last_level(h), NoticeLevel::Ok);
        } else {
            // A refusal or a question must not reach the node.
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(h.last_text(h->current), c.line);
    }
}

TEST(Unshare, SameNamesAndNothingShared) {
    AppHarness h;
    den(h);
    h->submit("/unshare x");
    EXPECT_EQ(h.last_text(h->current), "You are not sharing anything in this room.");
    // The names differ only in case, so "same" matches both exactly and there is no single best
    // match. The command has to ask.
    add_shares(h, {share(1, 0, "me", "Same"), share(2, 0, "me", "same")});
    h->submit("/unshare same");
    EXPECT_EQ(h.last_text(h->current), "Which one? /unshare <name> or #n: #1 Same, #2 same");
    // Covers both commands above, the one with nothing shared and the ambiguous one.
    EXPECT_TRUE(h.sent().empty());
}

TEST(CopyCmd, LinesCountOnlyChatAndActions) {
    AppHarness h;
    const auto w = den(h);
    h->push(w, {LineKind::Chat{false, false, 0, "ann", "first"}}, app::Activity::None);
    h->push(w, {LineKind::Action{false, false, 0, "bob", "waves"}}, app::Activity::None);
    h->push(w, {LineKind::Notice{NoticeLevel::Info, "a notice"}}, app::Activity::None);
    h->push(w, {LineKind::Chat{true, false, 0, "me", "newest"}}, app::Activity::None);
    h->push(w, {LineKind::Text{true, "a text line"}}, app::Activity::None);
    const struct {
        const char* typed;
        const char* copied;  // null: the refusal
    } cases[] = {
        {"/copy line 1", "me: newest"},
        {"/copy line 2", "* bob waves"},
        {"/copy line 3", "ann: first"},
        {"/copy line 4", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Cleared for each row, so the comparison sees what this command copied and nothing older.
        h.system_clip->copied.clear();
        h->submit(c.typed);
        if (c.copied) {
            // Chat is copied as "nick: text" and an action as "* nick text".
            EXPECT_EQ(h.system_clip->copied, std::vector<std::string>{c.copied});
        } else {
            EXPECT_TRUE(h.system_clip->copied.empty());
            EXPECT_EQ(h.last_text(w), "There is no chat line like that in this window.");
        }
    }
}

TEST(CopyCmd, TicketPathAndFingerprints) {
    AppHarness h;
    den(h);
    const struct {
        const char* typed;
        const char* said;
    } nothing[] = {
        {"/copy invite", "There is no invite yet. Make one with /invite."},
        {"/copy path", "Nothing has finished downloading yet."},
        {"/copy search", "Open a search with /search, pick a result, then /copy search."},
    };
    for (const auto& c : nothing) {
        h->submit(c.typed);
        EXPECT_EQ(h.last_text(h->current), c.said) << c.typed;
    }
    // None of the three refusals may have touched the clipboard.
    EXPECT_TRUE(h.system_clip->copied.empty());

    // Set by hand in place of a finished download.
    h->copy.last_saved = "/dl/song.flac";
    h->submit("/copy path");
    h->submit("/copy fingerprint");
    EXPECT_EQ(h.system_clip->copied, (std::vector<std::string>{"/dl/song.flac", "fp-me"}));

    // A room-mate's fingerprint not yet known is asked for first.
    h->submit("/copy fingerprint ann");
    // Ann's fingerprint is not in the cache, so the command asks the node and notes whose answer
    // it is waiting for. Nothing is copied at this point.
    EXPECT_EQ(h.sent(), std::vector<Cmd>{Cmd::Whois{key_of(1)}});
    EXPECT_EQ(h->copy.pending_fingerprint, key_of(1));
    EXPECT_EQ(h->flash, "Asking for ann's fingerprint...");
    // With the fingerprint cached, the same command copies it at once and sends no question.
    h->copy.fingerprints[key_of(2)] = "fp-bob";
    h->submit("/copy fingerprint bob");
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(h.system_clip->copied.back(), "fp-bob");
}

TEST(FilesCmd, SharesOverlayAndBrowse) {
    AppHarness h;
    den(h);
    h->submit("/files");
    EXPECT_EQ(h.last_text(h->current),
              "No one is sharing right now. Shares appear while their owner is online.");
    EXPECT_FALSE(h->panels->overlay);

    add_shares(
        h, {share(1, 1, "ann", "Music"), share(2, 2, "bob", "Films"), share(3, 2, "bob", "Books")});
    // Ctrl+F opens the same overlay as /files.
    h.key(pt_tui::Key::chr(U'f', pt_tui::kCtrl));
    ASSERT_TRUE(h->panels->overlay && h->panels->overlay->is<Overlay::Shares>());
    EXPECT_TRUE(h->panels->focus);
    // An empty owner means that everyone's shares are listed; /browse with a name sets it.
    EXPECT_FALSE(h->panels->overlay->as<Overlay::Shares>()->owner);
    h->drop_overlay();

    // One share: its list is asked for at once.
    h->submit("/browse ann");
    EXPECT_EQ(h.sent(), std::vector<Cmd>{Cmd::BrowseShare{sid(1)}});
    // The catalogue remembers which list it is waiting for and where the view goes back to
    // afterwards, here ann's shares in room 1.
    EXPECT_EQ(h->panels->catalogue.awaited_list(), sid(1));
    EXPECT_EQ(h->panels->catalogue.awaited_back(), (app::ShareBack{room_of(1), key_of(1)}));
    EXPECT_EQ(h->flash, "Loading the file list...");

    // Once cached, the list opens without asking.
    h->panels->catalogue.set_manifest(
        sid(1), panels::Manifest::make({api::ManifestRow{{"a.flac"}, 5, 0, false}}));
    h->submit("/browse ann");
    EXPECT_TRUE(h.sent().empty());
    ASSERT_TRUE(h->panels->overlay && h->panels->overlay->is<Overlay::Tree>());
    // Opening the cached list also ends the wait that the first /browse began.
    EXPECT_FALSE(h->panels->catalogue.awaited_list());
    // The count and size come from the share's announcement, 2 files of 1000 bytes each. The
    // cached list itself has a single row of 5 bytes.
    EXPECT_EQ(h->panels->overlay->as<Overlay::Tree>()->view->title,
              "ann's \"Music\" - 2 files, " + fmt::human_size(2000));

    // Two shares: the overlay lists only bob's.
    h->submit("/browse bob");
    ASSERT_TRUE(h->panels->overlay && h->panels->overlay->is<Overlay::Shares>());
    EXPECT_EQ(h->panels->overlay->as<Overlay::Shares>()->owner, key_of(2));

    // This was ann's one share, so a named /browse is refused with her name in the line, although
    // bob still has two.
    h->panels->catalogue.unlist(sid(1));
    h->submit("/browse ann");
    EXPECT_EQ(h.last_text(h->current),
              "ann is not sharing right now. Shares appear while their owner is online.");
}

TEST(ShareCmd, StartFolderAndRefusals) {
    AppHarness h;
    den(h);
    TempDir home;
    // The home function below captures this by reference, so resetting it later takes the home
    // folder away without installing another function.
    std::optional<std::filesystem::path> known = home.path();
    h->home_fn = [&] { return known; };

    // The temporary home is still empty, and that is answered with the refusal. The single file
    // written next is enough for the tree to open.
    h->submit("/share");
    EXPECT_EQ(h.last_text(h->current),
              "I can't read " + home.path().string() + ". Give a path: /share <folder>.");
    EXPECT_FALSE(h->panels->overlay);

    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // command runs.
    std::ofstream(home.path() / "notes.txt") << "x";
    h->submit("/share");
    ASSERT_TRUE(h->panels->overlay && h->panels->overlay->is<Overlay::Tree>());
    // Refers into the open overlay, so it must not be used after the overlay is dropped.
    const tree::TreeView& v = *h->panels->overlay->as<Overlay::Tree>()->view;
    EXPECT_EQ(v.title, "Pick what to share with #den - in " + home.path().string());
    EXPECT_EQ(v.folder, home.path());
    EXPECT_TRUE(std::holds_alternative<tree::TreePurpose::Share>(v.purpose.value));
    EXPECT_TRUE(h->panels->focus);
    h->drop_overlay();

    // Without a home folder: the download folder's parent, then ".".
    known.reset();
    std::filesystem::create_directories(home.path() / "dl");
    // The parent of this folder is the temporary home, so the tree opens on the same folder as
    // before, reached by the other route.
    h->download_dir = home.path() / "dl";
    h->submit("/share");
    ASSERT_TRUE(h->panels->overlay && h->panels->overlay->is<Overlay::Tree>());
    EXPECT_EQ(h->panels->overlay->as<Overlay::Tree>()->view->folder, home.path());
    h->drop_overlay();
    h->download_dir.reset();
    h->submit("/share");
    // "." is wherever the test happens to run, and its contents are not known here. Either the
    // tree opens on it or the refusal names it, and both are accepted. The two dots in that line
    // are the folder and a full stop.
    if (h->panels->overlay) {
        EXPECT_EQ(h->panels->overlay->as<Overlay::Tree>()->view->folder,
                  std::filesystem::path("."));
    } else {
        EXPECT_EQ(h.last_text(h->current), "I can't read .. Give a path: /share <folder>.");
    }
    h->drop_overlay();

    // With a path: the typed text in the refusals, the folder queued.
    const struct {
        // Fed to the fake stat function below. ENOENT gets its own wording, while EACCES and EPERM
        // share one.
        int error;  // 0: found
        app::PathKind kind;
        const char* said;  // null: queued for a preview
    } cases[] = {
        {ENOENT, app::PathKind::File, "I can't find that folder or file: ~/x\u202e"},
        {EACCES, app::PathKind::File, "Permission denied reading: ~/x\u202e"},
        {EPERM, app::PathKind::File, "Permission denied reading: ~/x\u202e"},
        {0, app::PathKind::Other, "Only regular files and folders can be shared: ~/x\u202e"},
        {0, app::PathKind::Folder, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said ? c.said : "queued");
        h->stat_fn = [&](const std::filesystem::path&) -> std::expected<app::PathStat, int> {
            if (c.error != 0)
                return std::unexpected(c.error);
            return app::PathStat{c.kind, 0};
        };
        // Starts each row with no previews, so the checks on the queue see this row's command
        // alone.
        h->panels->previews = {};
        const std::size_t before = h->buffers[h->current].lines.size();
        h->submit("/share ~/x\u202e");
        if (c.said) {
            // The typed path holds U+202E, which turns the text direction around. The refusal
            // repeats the path, so the expected line goes through the same cleaning as the shown
            // one.
            EXPECT_EQ(h.last_text(h->current), pt_proto::names::display_safe(c.said, 4096));
            EXPECT_TRUE(h->panels->previews.waiting().empty());
        } else {
            EXPECT_EQ(h->buffers[h->current].lines.size(), before);
            // The queued path is asked for at once.
            EXPECT_TRUE(h->panels->previews.waiting().empty());
            // With no other preview under way, the path skips ahead from waiting to awaited, which
            // is why the waiting list is empty in this row too.
            ASSERT_TRUE(h->panels->previews.awaited());
            EXPECT_EQ(h->panels->previews.awaited()->first, room_of(1));
            // Typed with "~", and home_fn returns nothing by now, yet the queued path must be
            // absolute.
            EXPECT_TRUE(h->panels->previews.awaited()->second.is_absolute());
            EXPECT_EQ(h->panels->previews.room(), room_of(1));
        }
    }
    // A last look over the whole app for unclean text, after a path with a direction mark was
    // typed in every row.
    expect_display_safe(*h);
}

TEST(DebugCmd, ShowLevelTailAndReport) {
    AppHarness h;
    const auto w = den(h);
    // The transfers window takes no command output, so /debug has to bring the view back to the
    // room before it writes.
    h->switch_to(h->transfers_index());
    h->submit("/debug");
    EXPECT_EQ(h->current, w);  // back in the room
    EXPECT_EQ(h.last_text(w),
              "The node has not told me where its log file is yet. Try again in a moment.");

    TempDir logs;
    // Filled in by hand, as a LogInfo event from the node would. The file is created empty next,
    // for the first /debug tail.
    h->panels->log_info = api::ev::LogInfo{logs.path(), logs.path() / "node.log", "info"};
    std::ofstream(logs.path() / "node.log");
    h->submit("/debug");
    const auto texts = h.texts(w);
    // A fatal check, as the lines below are read by their distance from the end.
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[texts.size() - 5], "Log file: " + (logs.path() / "node.log").string());
    EXPECT_EQ(texts[texts.size() - 3],
              "  Detail level: info  (change: /debug level error|warn|info|debug|trace)");

    // An empty log gets a line in the window instead of an empty overlay.
    h->submit("/debug tail 5");
    EXPECT_EQ(h.last_text(w), "The log file is empty so far.");
    EXPECT_FALSE(h->panels->overlay);
    // Opening the file again replaces its contents, so the log now holds this one entry.
    std::ofstream(logs.path() / "node.log") << "{\"message\":\"hello\"}\n";
    h->submit("/debug tail 5");
    EXPECT_TRUE(h->panels->overlay && h->panels->overlay->is<Overlay::Log>());
    h->drop_overlay();

    const std::size_t before = h->buffers[w].lines.size();
    // Run through exec as a ready-made command, so the level arrives spelled exactly as given.
    // "trace" writes two lines and "TRACE" one, and the node receives each spelling unchanged.
    h->exec(command::Cmd{command::Cmd::Debug{command::DebugCmd::Level{"trace"}}});
    EXPECT_EQ(h->buffers[w].lines.size(), before + 2);
    h->exec(command::Cmd{command::Cmd::Debug{command::DebugCmd::Level{"TRACE"}}});
    EXPECT_EQ(h->buffers[w].lines.size(), before + 3);
    EXPECT_EQ(h.last_text(w), "Log detail level set to TRACE.");
    EXPECT_EQ(h.sent(), (std::vector<Cmd>{Cmd::SetLogLevel{"trace"}, Cmd::SetLogLevel{"TRACE"}}));

    h->submit("/debug report");
    EXPECT_EQ(h.sent(),
              std::vector<Cmd>{Cmd::WriteDiagnostics{logs.path() / "plumtrove-diagnostics.txt"}});
    // While the log folder is known, the report goes there. Without it, the bare file name is
    // used, relative to the working directory.
    h->panels->log_info.reset();
    h->submit("/debug report");
    EXPECT_EQ(h.sent(), std::vector<Cmd>{Cmd::WriteDiagnostics{"plumtrove-diagnostics.txt"}});
}

TEST(CartAndQueueCmds, OpenTheirPanels) {
    AppHarness h;
    den(h);
    h->submit("/cart");
    EXPECT_EQ(h.last_text(h->current),
              "Your cart is empty. Browse with /files and tick files with Space.");
    h->panels->cart.shares.push_back(cart::CartShare{"Music", "ann", {{1, 5}}, {1}, sid(1)});
    // Kept apart from the list of shares, so filling the cart by hand means setting both.
    h->panels->cart.count = 1;
    h->submit("/cart");
    ASSERT_TRUE(h->panels->overlay && h->panels->overlay->is<Overlay::Cart>());

    // Starts as true, with the cart overlay still open from above. /queue must close both and move
    // to the transfers window, so the checks below prove a change.
    h->panels->queue_open = true;
    h->submit("/queue");
    EXPECT_FALSE(h->panels->overlay);
    EXPECT_EQ(h->current, h->transfers_index());
    EXPECT_FALSE(h->panels->focus);  // an empty queue takes no keys
    EXPECT_FALSE(h->panels->queue_open);
}

TEST(CleanEntry, PeerTextsCutAndCleaned) {
    // An escape sequence and 300 letters, longer than the 200 allowed for a failure message. The
    // name, nick and path below are built the same way, each with a control or direction character
    // and too much text.
    api::QueueEntry e = queue_entry(7, api::QueueState::Failed{"\x1b[2J" + std::string(300, 'm')});
    e.share_name = "\u202e" + std::string(150, 's');
    e.from_nick = "nick\x07" + std::string(40, 'n');
    e.path = {"dir\x9b", std::string(400, 'p')};
    e.size = 99;
    // Returns a cleaned copy. The raw entry stays as it was and serves to work out the expected
    // texts.
    const api::QueueEntry c = app::App::clean_entry(e);
    EXPECT_EQ(c.share_name, safe::safe(e.share_name, 100));
    // Limits count graphemes, what a reader sees as one character, and not bytes. The nick is cut
    // to 24.
    EXPECT_EQ(pt_text::count_graphemes(c.from_nick), 24u);
    EXPECT_EQ(c.path.at(0), safe::safe("dir\x9b", 255));
    // Each part of the path has its own limit of 255, so a long file name does not shorten the
    // folder before it.
    EXPECT_EQ(pt_text::count_graphemes(c.path.at(1)), 255u);
    const auto* failed = c.state.as<api::QueueState::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message,
              safe::safe(std::get<api::QueueState::Failed>(e.state.value).message, 200));
    EXPECT_EQ(c.size, 99u);
    EXPECT_EQ(c.id, 7u);
    // Other states carry no text and pass unchanged.
    api::QueueEntry done = queue_entry(8, api::QueueState::Done{"/dl/x"});
    EXPECT_EQ(app::App::clean_entry(done).state, done.state);
}

}  // namespace
}  // namespace plumtrove::test
