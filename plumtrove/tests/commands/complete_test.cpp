/*
 * Feeds typed lines to `complete` and compares what it offers, then tests its text helpers and the
 * lister that reads real folders. The table rows share one context of known names, and `check`
 * compares both the candidates and the byte offset where the replaced text starts. File arguments
 * go to a lister that echoes its input, so these rows need no disk and show exactly how the
 * argument was cut. The folder tests run in a temporary folder made before and removed after each
 * test.
 */
#include "commands/complete.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>

#include "text/emoji.hpp"
#include "transform.hpp"

namespace plumtrove::complete {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A lister that answers with the typed text it was given, so a test sees
// exactly what reached it.
std::vector<std::string> echo_lister(std::string_view typed) {
    // The second entry ends in a slash like a folder, so a row that wants only that one shows that
    // plain files were filtered out.
    return {"<" + std::string(typed) + ">", "<" + std::string(typed) + ">dir/"};
}

// The lists differ under the same prefix: 1 gives 12 from the packs but 1 and 17 from the
// transfers. Emoji are left at their default, and the tests rely on that being off.
CompletionContext people_ctx() {
    CompletionContext ctx;
    ctx.people = {"alice", "Alan", "bob"};
    ctx.themes = {"mocha", "nord", "nord-light"};
    ctx.shares = {"holiday photos", "work"};
    ctx.packs = {"3", "12"};
    ctx.transfers = {"1", "17", "2"};
    ctx.requests = {"4"};
    ctx.rooms = {"book-club", "bikes"};
    return ctx;
}

struct Case {
    std::string line;
    std::optional<Completion> want;
    std::size_t cursor = std::string::npos;  // npos: end of line
};

Completion at(std::size_t start, Strings c) {
    return Completion{std::move(c), start};
}

// A wrong row is reported with its line and the loop goes on, so one failure does not hide the
// rows after it.
void check(std::span<const Case> cases, const CompletionContext& ctx) {
    for (const auto& c : cases) {
        const std::size_t cursor = c.cursor == std::string::npos ? c.line.size() : c.cursor;
        const auto got = complete(c.line, cursor, ctx, echo_lister);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << "line: [" << c.line << "]";
        if (got && c.want) {
            EXPECT_EQ(got->candidates, c.want->candidates) << "line: [" << c.line << "]";
            EXPECT_EQ(got->start, c.want->start) << "line: [" << c.line << "]";
        }
    }
}

TEST(Complete, CommandWords) {
    const auto ctx = people_ctx();
    const Case cases[] = {
        {"/se", at(0, {"/send ", "/search ", "/server ", "/set "})},
        {"  /se", at(2, {"/send ", "/search ", "/server ", "/set "})},
        {"/h", at(0, {"/help ", "/h ", "/history "})},
        {"/HEL", at(0, {"/help "})},
        {"/zz", std::nullopt},
        {"/frob x", std::nullopt},
        {"/quit now", std::nullopt},
        {"/ x", std::nullopt},
        // The cursor decides: only the text before it counts.
        {"/send x", at(0, {"/send ", "/search ", "/server ", "/set "}), 3},
    };
    check(cases, ctx);
    const auto all = complete("/", 1, ctx, echo_lister);
    ASSERT_TRUE(all);
    // Counts the names offered for a bare slash, so adding or removing one means changing this
    // number.
    EXPECT_EQ(all->candidates.size(), 102u);
    EXPECT_EQ(all->candidates.front(), "/help ");
}

TEST(Complete, Arguments) {
    const auto ctx = people_ctx();
    // The offset is where the replaced argument begins: `/copy FINGERPRINT ` gives 6 + 11 + 1 =
    // 18, and the second space in `/unshare  ` moves it from 9 to 10. Commands such as `/unshare`,
    // `/send` and `/dcc send` treat the rest of the line as one argument, spaces included. `/msg
    // alice hi` is already past the argument that can be completed, so it wants nothing.
    const Case cases[] = {
        {"/msg AL", at(5, {"alice", "Alan"})},
        {"/msg ", at(5, {"alice", "Alan", "bob"})},
        {"/msg alice hi", std::nullopt},
        {"/kick b", at(6, {"bob"})},
        {"/owner a", at(7, {"alice", "Alan"})},
        {"/get 1", at(5, {"12"})},
        {"/cancel ", at(8, {"1", "17", "2"})},
        {"/theme NO", at(7, {"nord", "nord-light"})},
        {"/join b", at(6, {"book-club", "bikes"})},
        {"/deny ", at(6, {"4"})},
        {"/unshare holiday p", at(9, {"holiday photos"})},
        {"/unshare  ", at(10, {"holiday photos", "work"})},
        {"/server o", at(8, {"off"})},
        {"/relay d", at(7, {"default"})},
        {"/help se", at(6, {"send", "search", "server", "set"})},
        {"/help al", at(6, {"all"})},
        {"/help send x", std::nullopt},
        {"/verify al", at(8, {"alice", "Alan"})},
        {"/verify alice Y", at(14, {"yes"})},
        {"/verify alice yes x", std::nullopt},
        {"/publish club l", at(14, {"listed"})},
        {"/publish cl", std::nullopt},
        {"/copy f", at(6, {"fingerprint"})},
        {"/copy fp b", at(9, {"bob"})},
        {"/copy FINGERPRINT ", at(18, {"alice", "Alan", "bob"})},
        {"/copy line 2", std::nullopt},
        {"/dcc g", at(5, {"get "})},
        {"/dcc ", at(5, {"send ", "get ", "list ", "close "})},
        {"/dcc accept 1", at(12, {"12"})},
        {"/dcc close 1", at(11, {"1", "17"})},
        {"/dcc send My F", at(10, {"<My F>", "<My F>dir/"})},
        {"/dcc list x", std::nullopt},
        {"/debug l", at(7, {"level "})},
        {"/debug level T", at(13, {"trace"})},
        {"/debug report a b", at(14, {"<a b>", "<a b>dir/"})},
        {"/limit u", at(7, {"up ", "unlimited "})},
        {"/limit both ", at(12, {"off", "500KB", "2MB", "10MB"})},
        {"/limit both 2", at(12, {"2MB"})},
        {"/limit both 2 3", std::nullopt},
        {"/limit upload 2", std::nullopt},
        {"/set Bell O", at(10, {"on", "off"})},
        {"/set bell ", at(10, {"on", "mentions", "off"})},
        {"/set theme n", at(11, {"nord", "nord-light"})},
        {"/set theme my theme", std::nullopt},
        {"/set limit ", std::nullopt},
        {"/set limits t", at(12, {"turtle"})},
        {"/set relay-only o", at(16, {"on", "off"})},
        {"/set download.dir My Fo", at(18, {"<My Fo>dir/"})},
        {"/set a", at(5, {"ascii ", "autocopy-invite "})},
        {"/share \"/tmp/x", at(7, {"<\"/tmp/x>", "<\"/tmp/x>dir/"})},
        {"/send a b", at(6, {"<a b>", "<a b>dir/"})},
        {"/me waves :smi", std::nullopt},  // emoji off
        // Each row's own kind of argument, aliases included.
        {"/pause 1", at(7, {"1", "17"})},
        {"/reject ", at(8, {"3", "12"})},
        {"/approve ", at(9, {"4"})},
        {"/rooms b", at(7, {"book-club", "bikes"})},
        {"/list BO", at(6, {"book-club"})},
        {"/whois b", at(7, {"bob"})},
        {"/browse a", at(8, {"alice", "Alan"})},
        {"/q b", at(3, {"bob"})},
        {"/h al", at(3, {"all"})},
        {"/nick a", std::nullopt},
        {"/topic a", std::nullopt},
    };
    check(cases, ctx);
}

TEST(Complete, ChatWordsAndEmoji) {
    auto ctx = people_ctx();
    // A name gets a colon and a space when it is the first word of the line, and only a space
    // later on. An empty word, as after `hello `, offers nothing rather than everybody.
    const Case cases[] = {
        {"al", at(0, {"alice: ", "Alan: "})},
        {"  al", at(2, {"alice: ", "Alan: "})},
        {"hi al", at(3, {"alice ", "Alan "})},
        {"hi \xc3\x85l", at(3, {"alice ", "Alan "})},  // folded: the ring is dropped
        {"hello ", std::nullopt},
        {"", std::nullopt},
        {"al", std::nullopt, 0},
        {"hi zed", std::nullopt},
    };
    check(cases, ctx);

    // Shortcodes only while emoji are on.
    EXPECT_EQ(complete("so :smi", 7, ctx, echo_lister), std::nullopt);
    ctx.emoji = true;
    // The expected list comes from the emoji code itself, so new shortcodes do not break the test
    // as long as something still matches `:smi`.
    const auto shortcodes = emoji::complete_shortcode(":smi");
    ASSERT_FALSE(shortcodes.empty());
    // Offset 3 is the colon, which is replaced together with the letters. The text after `/me` and
    // `/say` completes like chat, at 10 and 5.
    EXPECT_EQ(complete("so :smi", 7, ctx, echo_lister), at(3, shortcodes));
    EXPECT_EQ(complete("/me waves :smi", 14, ctx, echo_lister), at(10, shortcodes));
    EXPECT_EQ(complete("/say :smi", 9, ctx, echo_lister), at(5, shortcodes));
    EXPECT_EQ(complete("/me waves", 9, ctx, echo_lister), std::nullopt);
}

TEST(Complete, BadCursors) {
    const auto ctx = people_ctx();
    // The line has six bytes and é takes bytes 3 and 4, so cursor 4 would cut the character in
    // half and cursor 7 lies past the end.
    const std::string line = "hi \xc3\xa9l";
    EXPECT_EQ(complete(line, line.size() + 1, ctx, echo_lister), std::nullopt);
    EXPECT_EQ(complete(line, 4, ctx, echo_lister), std::nullopt);  // inside "é"
}

TEST(Complete, Helpers) {
    EXPECT_TRUE(starts_ci("Alice", "AL"));
    EXPECT_TRUE(starts_ci("\xc3\x89lan", "el"));  // folded: accents dropped
    EXPECT_TRUE(starts_ci("anything", ""));
    EXPECT_FALSE(starts_ci("bob", "al"));
    EXPECT_TRUE(starts_ci(" x", " "));  // folds to nothing: plain lower case
    EXPECT_FALSE(starts_ci("x", " "));

    // Matching ignores case but the removal of duplicates does not: the second a goes, while A
    // stays. The input order is kept.
    EXPECT_EQ(pick(Strings{"a", "a", "b", "A"}, "", "!"), (Strings{"a!", "b!", "A!"}));
    EXPECT_EQ(pick(Strings{"nord", "mocha"}, "N", " "), (Strings{"nord "}));

    EXPECT_EQ(split_first_arg("", 4), std::nullopt);
    // With no white space after it, the first word is still being typed, so there is no second
    // argument yet.
    EXPECT_EQ(split_first_arg("word", 4), std::nullopt);
    // The second argument starts at the given base 7, plus 2 bytes for `up`, 1 for a space, 3 for
    // U+3000 and 1 for a space, which is 14.
    EXPECT_EQ(split_first_arg("up \u3000 2MB", 7), (FirstArg{"up", "2MB", 7 + 2 + 1 + 3 + 1}));
    EXPECT_EQ(split_first_arg("up ", 0), (FirstArg{"up", "", 3}));

    // The empty entry has no last character to look at and must simply be dropped.
    const PathLister lister = [](std::string_view) { return Strings{"a/", "b.txt", "c/", ""}; };
    EXPECT_EQ(dir_only(lister, "x"), (Strings{"a/", "c/"}));
}

// ----- The file-system lister ------------------------------------------------

class FsList : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // folders.
        dir_ = fs::temp_directory_path() /
               ("pt-complete-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // With an error code this call reports failure without throwing, and it removes a link
        // such as `glink` without following it.
        fs::remove_all(dir_, ec);
    }
    void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
    std::string d() const { return dir_.string(); }

    fs::path dir_;
};

TEST_F(FsList, NamesFoldersAndHiddenFiles) {
    touch(".gitignore");
    touch("game.txt");
    touch("Gamma.txt");
    fs::create_directory(dir_ / "games");
    touch("other");
    touch("g\x1b[31mbad");  // control characters are never offered
    fs::create_directory_symlink(dir_ / "games", dir_ / "glink");

    // A folder gets a trailing slash, but a link to one does not. The order ignores case, so
    // Gamma.txt comes after games, and .gitignore stays out until a dot is typed.
    EXPECT_EQ(fs_list(d() + "/g"),
              (Strings{d() + "/game.txt", d() + "/games/", d() + "/Gamma.txt", d() + "/glink"}));
    EXPECT_EQ(fs_list("\"" + d() + "/.g"), (Strings{d() + "/.gitignore"}));
    EXPECT_EQ(fs_list(d() + "/games/"), Strings{});
    EXPECT_EQ(fs_list(d() + "/nothing-here/x"), Strings{});

    // Without a separator the working folder is listed.
    const fs::path before = fs::current_path();
    // The working folder is shared by the whole process, so it is put back before the checks run
    // and before `TearDown` deletes this folder.
    fs::current_path(dir_);
    const Strings here = fs_list("g");
    const Strings hidden = fs_list(".g");
    fs::current_path(before);
    EXPECT_EQ(here, (Strings{"game.txt", "games/", "Gamma.txt", "glink"}));
    EXPECT_EQ(hidden, (Strings{".gitignore"}));
}

TEST_F(FsList, HomeFolder) {
    touch("notes.txt");
    fs::create_directory(dir_ / "nested");
    const char* old = std::getenv("HOME");
    // Copied because the setenv below may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    ::setenv("HOME", d().c_str(), 1);
    const Strings tilde = fs_list("~");
    const Strings top = fs_list("~/n");
    const Strings quoted = fs_list("'~/no");
    ::unsetenv("HOME");
    const Strings no_home = fs_list("~/n");
    // If HOME was not set before, the unsetenv above has already brought that state back.
    if (old)
        ::setenv("HOME", saved.c_str(), 1);

    EXPECT_EQ(tilde, Strings{"~/"});
    // The results keep the tilde as typed instead of showing the expanded path.
    EXPECT_EQ(top, (Strings{"~/nested/", "~/notes.txt"}));
    EXPECT_EQ(quoted, (Strings{"~/notes.txt"}));
    EXPECT_EQ(no_home, Strings{});
}

TEST_F(FsList, LargeFolderIsBounded) {
    // 6000 entries in random case: only 5000 are looked at, 200 come back,
    // in case-blind order.
    std::mt19937 rng(7);
    // The numbers run from 100000 to 105999, so the names differ in their digits and the change to
    // F cannot make two of them collide, even where file names ignore case. The fixed seed repeats
    // the same choice on each run.
    for (int i = 0; i < 6000; ++i) {
        std::string name = "f" + std::to_string(100000 + i);
        if (rng() % 2)
            name[0] = 'F';
        touch(name);
    }
    const Strings got = fs_list(d() + "/");
    // Which 200 names come back depends on the order in which the system reads the folder, so only
    // their count and sorting are checked.
    ASSERT_EQ(got.size(), 200u);
    EXPECT_TRUE(
        std::ranges::is_sorted(got, {}, [](const std::string& s) { return pt_text::to_lower(s); }));
}

}  // namespace
}  // namespace plumtrove::complete
