/*
 * Drives open_download_dir() through an AppHarness and checks the line it answers with, the folder
 * on disk and what reaches the opener. The first two tests use the harness's own opener, which
 * records paths and can be told to fail; the rest pass app::system_opener(), so a real program is
 * looked up on PATH. PATH therefore has to be set with ScopedEnv before the call, and the test
 * that runs its script waits for the files it leaves.
 */
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app_testing.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(OpenFolder, SaysWhyItCannotOpen) {
    TempDir tmp;
    // One plain file serves two cases: named as the downloads folder it is refused as no folder,
    // and as the parent of sub it makes the creation fail with the system's "Not a directory".
    tmp.write("a-file", "x");
    const struct {
        const char* name;
        std::optional<fs::path> dir;
        bool demo;
        std::optional<std::string> opener_error;
        std::string said;
    } cases[] = {
        {"not reported yet", std::nullopt, false, std::nullopt,
         "Your downloads folder is not known yet - try again in a moment."},
        {"demo", tmp.path(), true, std::nullopt,
         "Demo mode: would open " + tmp.path().string() + " in your file manager."},
        {"a file in its place", tmp.path() / "a-file", false, std::nullopt,
         (tmp.path() / "a-file").string() + " is not a folder."},
        {"opener fails", tmp.path(), false, "xdg-open: not found",
         "Could not open " + tmp.path().string() + " (xdg-open: not found)."},
        {"cannot create", tmp.path() / "a-file" / "sub", false, std::nullopt,
         "Could not create downloads folder " + (tmp.path() / "a-file" / "sub").string() +
             ": Not a directory"},
    };
    for (const auto& c : cases) {
        AppHarness h({.demo = c.demo});
        h->download_dir = c.dir;
        h.opener->error = c.opener_error;
        h->open_download_dir();
        EXPECT_EQ(h.last_text(0), c.said) << c.name;
        // Where no opener error was set, the refusal has to come before the opener is called. In
        // the failing case the opener is reached, so its record is left unchecked.
        if (!c.opener_error) {
            EXPECT_TRUE(h.opener->opened.empty()) << c.name;
        }
    }
}

TEST(OpenFolder, CreatesAMissingFolderAndOpensItsAbsolutePath) {
    TempDir tmp;
    AppHarness h;
    h->download_dir = tmp.path() / "incoming" / "deeper";
    h->switch_to(h->transfers_index());
    h->open_download_dir();
    EXPECT_TRUE(fs::is_directory(tmp.path() / "incoming" / "deeper"));
    ASSERT_EQ(h.opener->opened.size(), 1u);
    EXPECT_EQ(h.opener->opened[0], tmp.path() / "incoming" / "deeper");
    const std::string said =
        "Opened downloads folder: " + (tmp.path() / "incoming/deeper").string();
    EXPECT_EQ(h.last_text(h->current), said);
    EXPECT_EQ(h->flash, said) << "in (transfers) the answer is flashed too";
}

// ---- the real opener, with a stand-in xdg-open first on PATH ----

// Waits up to 10 s for the condition.
template <typename F>
bool eventually(F f) {
    for (int i = 0; i < 1000; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

TEST(OpenFolder, StartsTheFileManagerAndLeavesNoZombie) {
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    {
        // The inner scope closes the file before it is started: Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream script(bin / "xdg-open");
        // args is written under a temporary name and renamed last. Once args exists, both it and
        // pid are complete, and the test cannot read a half-written file.
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$#\" \"$@\" > '" << (tmp.path() / "args").string() << ".tmp'\n"
               << "echo $$ > '" << (tmp.path() / "pid").string() << "'\n"
               << "mv '" << (tmp.path() / "args").string() << ".tmp' '"
               << (tmp.path() / "args").string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The script's folder comes first so it wins the lookup; the system folders stay because the
    // script itself needs mv.
    ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

    // The space would show a path split by a shell: the script would then report 2 arguments
    // instead of 1.
    const fs::path downloads = tmp.path() / "Down loads";
    AppHarness h({.opener = app::system_opener()});
    h->download_dir = downloads;
    h->open_download_dir();
    EXPECT_EQ(h.last_text(0), "Opened downloads folder: " + downloads.string());
    EXPECT_TRUE(fs::is_directory(downloads)) << "the missing folder was made first";

    ASSERT_TRUE(eventually([&] { return fs::exists(tmp.path() / "args"); }));
    EXPECT_EQ(pt_test::read_file(tmp.path() / "args"), "1\n" + downloads.string() + "\n")
        << "one argument, the absolute path";
    const std::string pid = pt_test::read_file(tmp.path() / "pid");
    ASSERT_FALSE(pid.empty());
    const fs::path proc = fs::path("/proc") / pid.substr(0, pid.find('\n'));
    // A dead process keeps its /proc entry until it has been waited for, so the entry's
    // disappearance means more than that the script ended.
    EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << "the child was reaped";
}

TEST(OpenFolder, NoFileManagerOnAnEmptyPath) {
    TempDir tmp;
    ScopedEnv path("PATH", "");
    AppHarness h({.opener = app::system_opener()});
    h->download_dir = tmp.path();
    h->open_download_dir();
    EXPECT_EQ(h.last_text(0),
              "Could not open " + tmp.path().string() + " (No such file or directory).");
}

TEST(OpenFolder, DemoStartsNothing) {
    TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    fs::create_directories(bin);
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\ntouch '" << (tmp.path() / "ran").string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.c_str());
    AppHarness h({.demo = true, .opener = app::system_opener()});
    // A folder that does not exist yet, so that creating it would be seen.
    h->download_dir = tmp.path() / "missing";
    h->open_download_dir();
    EXPECT_FALSE(fs::exists(tmp.path() / "missing")) << "demo mode creates nothing either";
    EXPECT_FALSE(fs::exists(tmp.path() / "ran"));
}

}  // namespace
}  // namespace plumtrove::test
