/*
 * Tests reading settings from config.toml, writing them back, and the `Saver` that keeps a file
 * the loader refused. `load` returns usable settings in each case tested, perhaps with a warning,
 * and its `refused` flag is handed on to `Saver`. Saving writes a temporary file and renames it
 * over the old one, so the tests also list the folder to see that nothing is left behind. Through
 * `SaveOps` they replace the rename, the wait and the counter for temporary names, which makes
 * failures repeatable without real delays.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_dir.hpp"

namespace plumtrove::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using test::TempDir;

// There is no theme line because the default theme is unset. Saved files are compared with this
// text as a whole, so key order and spacing matter.
constexpr std::string_view kDefaultsText =
    "ascii = false\n"
    "mouse = false\n"
    "copy_timestamps = false\n"
    "autocopy_invite = true\n"
    "bell = \"mentions\"\n"
    "title = true\n"
    "emoji = true\n";

TEST(BellMode, Parse) {
    struct Case {
        const char* text;
        std::optional<BellMode> want;
    };
    // This parser trims, ignores case and knows synonyms. The config file is held to a stricter
    // rule: `bell = "On"` is refused there.
    const Case cases[] = {
        {"on", BellMode::On},
        {" ON ", BellMode::On},
        {"1", BellMode::On},
        {"yes", BellMode::On},
        {"All", BellMode::On},
        {"off", BellMode::Off},
        {"0", BellMode::Off},
        {"No", BellMode::Off},
        {"none", BellMode::Off},
        {"mentions", BellMode::Mentions},
        {"mention", BellMode::Mentions},
        {"DEFAULT", BellMode::Mentions},
        {"", std::nullopt},
        {"true", std::nullopt},
        {"o n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BellMode::parse(c.text), c.want) << c.text;
    EXPECT_EQ(BellMode(BellMode::On).name(), "on");
    EXPECT_EQ(BellMode(BellMode::Mentions).name(), "mentions");
    EXPECT_EQ(BellMode(BellMode::Off).name(), "off");
}

TEST(ConfigLoad, NoFile) {
    TempDir dir;
    auto r = load(dir.path());
    EXPECT_EQ(r.settings, Settings{});
    EXPECT_FALSE(r.warning);
    EXPECT_FALSE(r.refused);
    EXPECT_TRUE(dir.entries().empty());  // nothing written by reading
    // A missing folder is treated like a missing file, without a warning.
    r = load(dir.path() / "missing-folder");
    EXPECT_EQ(r.settings, Settings{});
    EXPECT_FALSE(r.warning);
}

TEST(ConfigLoad, Cases) {
    const std::string not_valid = "config.toml is not valid; using defaults.";
    const std::string too_large = "config.toml is too large; using defaults.";
    const std::string unreadable = "Could not read config.toml; using defaults.";
    // Fills the text to an exact size with a TOML comment, which changes no setting. The theme
    // line has 15 bytes; a # and a run of x bring it to `size - 1`, and the newline is the last
    // byte.
    auto padded = [](std::string text, std::size_t size) {
        text += "#";
        text.resize(size - 1, 'x');
        return text + "\n";
    };
    Settings nord;
    nord.theme = "nord";
    // Each value here differs from its default, so a key that was not read would show.
    Settings full;
    full.theme = "dusk";
    full.ascii = full.mouse = full.copy_timestamps = true;
    full.autocopy_invite = full.title = full.emoji = false;
    full.bell = BellMode::Off;
    Settings bell_on;
    bell_on.bell = BellMode::On;
    Settings theme24;
    theme24.theme = std::string(24, 't');

    struct Case {
        const char* label;
        std::string text;
        Settings want;
        std::optional<std::string> warning;
        bool refused = false;
    };
    // A refused file yields plain defaults even if some of its lines were good: the row with a
    // valid theme and a bad flag loses the theme too. A bad theme name alone is dropped without
    // warning or refusal. The UTF-16 row gives its length, 6, because the text holds zero bytes
    // that would end a C string. The nested row must be refused without exhausting the stack on
    // 10000 open braces.
    const Case cases[] = {
        {"empty", "", Settings{}, std::nullopt},
        {"all keys",
         "theme = \"dusk\"\nascii = true\nmouse = true\ncopy_timestamps = true\n"
         "autocopy_invite = false\nbell = \"off\"\ntitle = false\nemoji = false\n",
         full, std::nullopt},
        {"bell on", "bell = \"on\"", bell_on, std::nullopt},
        {"unknown keys ignored", "theme = \"nord\"\nvolume = 11\n[window]\nx = [1]\n", nord,
         std::nullopt},
        {"exactly 16384 bytes", padded("theme = \"nord\"\n", kMaxConfigBytes), nord, std::nullopt},
        {"16385 bytes", padded("theme = \"nord\"\n", kMaxConfigBytes + 1), Settings{}, too_large,
         true},
        {"bell with a capital", "bell = \"On\"\n", Settings{}, not_valid, true},
        {"bell as a boolean", "bell = true\n", Settings{}, not_valid, true},
        {"text for a flag", "theme = \"nord\"\nascii = \"yes\"\n", Settings{}, not_valid, true},
        {"number for theme", "theme = 3\n", Settings{}, not_valid, true},
        {"repeated key", "mouse = true\nmouse = true\n", Settings{}, not_valid, true},
        {"repeated unknown key", "x = 1\nx = 1\n", Settings{}, not_valid, true},
        {"syntax error", "ascii = \n", Settings{}, not_valid, true},
        {"deep nesting", "x = " + std::string(10000, '{'), Settings{}, not_valid, true},
        {"not utf-8", "theme = \"n\xffrd\"\n", Settings{}, unreadable, true},
        {"utf-16", std::string("\xff\xfet\0h\0", 6), Settings{}, unreadable, true},
        {"theme of 24 bytes", "theme = \"" + std::string(24, 't') + "\"\n", theme24, std::nullopt},
        {"theme of 25 bytes dropped", "theme = \"" + std::string(25, 't') + "\"\n", Settings{},
         std::nullopt},
        {"theme with a tab dropped", "theme = \"no\\trd\"\n", Settings{}, std::nullopt},
        {"theme with a C1 control dropped", "theme = \"no\\u0085rd\"\n", Settings{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder for each row keeps one row's file away from the next.
        TempDir dir;
        dir.write(kFileName, c.text);
        auto r = load(dir.path());
        EXPECT_EQ(r.settings, c.want) << c.label;
        EXPECT_EQ(r.warning, c.warning) << c.label;
        EXPECT_EQ(r.refused, c.refused) << c.label;
    }
}

TEST(ConfigLoad, AFolderInItsPlace) {
    TempDir dir;
    fs::create_directory(dir.path() / "config.toml");
    auto r = load(dir.path());
    EXPECT_EQ(r.settings, Settings{});
    EXPECT_EQ(r.warning, "Could not read config.toml; using defaults.");
    // There is a warning but no refusal, so a `Saver` given this flag would not try to move the
    // folder aside.
    EXPECT_FALSE(r.refused);
}

TEST(ConfigSave, WritesTheLinesExactly) {
    TempDir dir;
    ASSERT_TRUE(save(dir.path(), Settings{}));
    EXPECT_EQ(dir.read(kFileName), kDefaultsText);

    Settings s;
    s.theme = "nord";
    s.bell = BellMode::Off;
    s.mouse = true;
    // This save replaces the file written above, and the theme line now comes first because a
    // theme is set.
    ASSERT_TRUE(save(dir.path(), s));
    EXPECT_EQ(dir.read(kFileName),
              "theme = \"nord\"\n"
              "ascii = false\n"
              "mouse = true\n"
              "copy_timestamps = false\n"
              "autocopy_invite = true\n"
              "bell = \"off\"\n"
              "title = true\n"
              "emoji = true\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.toml"});
    auto back = load(dir.path());
    EXPECT_EQ(back.settings, s);
    EXPECT_FALSE(back.warning);
}

TEST(ConfigSave, OddThemeTextsRoundTrip) {
    TempDir dir;
    // Quotes and backslashes have to be escaped to survive in a TOML string, and the # must not be
    // read as a comment.
    for (std::string theme : {"a\"b\\c", "caf\xc3\xa9", "x'y", "t#1"}) {
        Settings s;
        s.theme = theme;
        ASSERT_TRUE(save(dir.path(), s)) << theme;
        auto back = load(dir.path());
        EXPECT_FALSE(back.warning) << theme;
        EXPECT_EQ(back.settings.theme, theme);
    }
    // A control character is written escaped: the file stays valid, and the
    // name is dropped on reading as any such name is.
    Settings s;
    s.theme = "a\x01";
    ASSERT_TRUE(save(dir.path(), s));
    auto back = load(dir.path());
    EXPECT_FALSE(back.warning);
    EXPECT_FALSE(back.settings.theme);

    s.theme = "bad\xff";
    // The byte ff never occurs in UTF-8, which TOML requires, so no text can be produced and the
    // save fails without leaving a temporary file.
    EXPECT_FALSE(to_toml(s));
    EXPECT_FALSE(save(dir.path(), s));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.toml"});
}

TEST(ConfigSave, CreatesMissingFolders) {
    TempDir dir;
    fs::path nested = dir.path() / "a" / "b" / "config";
    ASSERT_TRUE(save(nested, Settings{}));
    std::ifstream in(nested / "config.toml");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), kDefaultsText);

    // A file where the folder should be: the error comes back.
    std::ofstream(dir.path() / "plain") << "x";
    auto r = save(dir.path() / "plain" / "config", Settings{});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().os_code(), 0);
}

// A rename seam that fails with `errors` in turn, then does the real thing.
struct FakeRename {
    explicit FakeRename(std::vector<int> e) : errors(std::move(e)) {}
    std::vector<int> errors;
    // Real renames count as well, so three failures followed by a success give 4.
    std::size_t calls = 0;
    std::vector<milliseconds> waits;

    // The returned functions hold a pointer to this object, so it must stay alive and in place
    // while they are in use.
    SaveOps ops() {
        SaveOps o;
        o.rename.rename = [this](const fs::path& from, const fs::path& to) {
            std::size_t i = calls++;
            if (i < errors.size())
                return errors[i];
            return pt_base::system_rename_ops().rename(from, to);
        };
        o.rename.sleep = [this](milliseconds d) { waits.push_back(d); };
        return o;
    }
};

TEST(ConfigSave, RetriesPermissionRefusals) {
    TempDir dir;
    dir.write(kFileName, "old = true\n");
    {
        // The fourth call reaches the real rename. Each wait is 15 ms longer than the one before.
        FakeRename fake({EACCES, EPERM, EACCES});
        ASSERT_TRUE(save(dir.path(), Settings{}, fake.ops()));
        EXPECT_EQ(fake.calls, 4u);
        EXPECT_EQ(fake.waits, (std::vector<milliseconds>{milliseconds(15), milliseconds(30),
                                                         milliseconds(45)}));
        EXPECT_EQ(dir.read(kFileName), kDefaultsText);
    }
    dir.write(kFileName, "old = true\n");
    {
        // Six errors are supplied but only five are used: the save gives up after the fifth
        // refusal and does not wait again, which leaves four waits.
        FakeRename fake({EACCES, EACCES, EACCES, EACCES, EACCES, EACCES});
        auto r = save(dir.path(), Settings{}, fake.ops());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code(), EACCES);
        EXPECT_EQ(fake.calls, 5u);
        EXPECT_EQ(fake.waits, (std::vector<milliseconds>{milliseconds(15), milliseconds(30),
                                                         milliseconds(45), milliseconds(60)}));
        // The old file untouched, no temporary file left.
        EXPECT_EQ(dir.read(kFileName), "old = true\n");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.toml"});
    }
    {
        // Any other failure is not retried.
        FakeRename fake({EBUSY});
        auto r = save(dir.path(), Settings{}, fake.ops());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().os_code(), EBUSY);
        EXPECT_EQ(fake.calls, 1u);
        EXPECT_TRUE(fake.waits.empty());
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.toml"});
    }
}

TEST(ConfigSave, RealRenameFailureLeavesNoTemporaryFile) {
    TempDir dir;
    // A non-empty folder named config.toml cannot be replaced by a file.
    fs::create_directories(dir.path() / "config.toml" / "inside");
    // Here the error comes from the real rename, so the clean-up is tested without the fake.
    auto r = save(dir.path(), Settings{});
    ASSERT_FALSE(r);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.toml"});
    EXPECT_TRUE(fs::is_directory(dir.path() / "config.toml" / "inside"));
}

TEST(ConfigSave, TemporaryNamesInUse) {
    TempDir dir;
    // A counter owned by the test makes the temporary names predictable, so they can be occupied
    // in advance.
    std::atomic<std::uint64_t> seq{100};
    SaveOps ops;
    ops.seq = &seq;
    // Must match the name that `save` builds. If the pattern changes, the files below block
    // nothing and the counter check fails.
    auto temp_name = [](int n) {
        return ".config.toml." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
    };
    // Seven taken names are stepped over.
    for (int n = 100; n < 107; ++n)
        std::ofstream(dir.path() / temp_name(n)) << "someone else's";
    ASSERT_TRUE(save(dir.path(), Settings{}, ops));
    EXPECT_EQ(dir.read(kFileName), kDefaultsText);
    // Numbers 100 to 106 were taken and 107 was used, so 108 comes next.
    EXPECT_EQ(seq.load(), 108u);

    // Eight in a row end the save.
    for (int n = 108; n < 116; ++n)
        std::ofstream(dir.path() / temp_name(n)) << "someone else's";
    // With 108 to 115 occupied, all eight attempts of this save fail.
    auto r = save(dir.path(), Settings{.theme = "nord"}, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not create unique temp config file");
    EXPECT_EQ(r.error().os_code(), EEXIST);
    EXPECT_EQ(dir.read(kFileName), kDefaultsText);
    // A temporary file may only be created under a free name; opening an existing one for writing
    // would have destroyed this text.
    EXPECT_EQ(dir.read(temp_name(110)), "someone else's");
}

TEST(ConfigSaver, RefusedFileIsMovedAsideOnce) {
    TempDir dir;
    const std::string bad = "bell = \"On\"\nmouse = true\n";
    dir.write(kFileName, bad);
    auto loaded = load(dir.path());
    ASSERT_TRUE(loaded.refused);
    // The flag is the link between `load` and `Saver`. With false, the first save would replace
    // the refused file and lose its text.
    Saver saver(dir.path(), loaded.refused);
    EXPECT_TRUE(saver.holding_back());

    // These are the defaults, since the file was refused: its `mouse = true` does not reach the
    // new file and lives on only in config.toml.bad.
    Settings s = loaded.settings;
    s.ascii = true;
    auto out = saver.save(s);
    // The streamed message is evaluated only if the check fails, so `error()` is not called on a
    // success.
    ASSERT_TRUE(out.saved) << out.saved.error().full();
    ASSERT_TRUE(out.notice);
    EXPECT_NE(out.notice->find("config.toml.bad"), std::string::npos);
    EXPECT_EQ(dir.read("config.toml.bad"), bad);
    EXPECT_EQ(load(dir.path()).settings, s);
    EXPECT_FALSE(saver.holding_back());

    // Later saves just save, and say nothing.
    s.mouse = true;
    out = saver.save(s);
    ASSERT_TRUE(out.saved);
    EXPECT_FALSE(out.notice);
    // A second move would have replaced this text with the settings from the first save.
    EXPECT_EQ(dir.read("config.toml.bad"), bad);
    EXPECT_EQ(load(dir.path()).settings, s);
}

TEST(ConfigSaver, KeepsTheFileWhenTheMoveFails) {
    TempDir dir;
    const std::string bad = "ascii = \"yes\"\n";
    dir.write(kFileName, bad);
    // Moving the file aside uses the same rename function. EIO is not retried, so the first two
    // saves use up one error each and the third gets the real rename.
    FakeRename fake({EIO, EIO});
    Saver saver(dir.path(), load(dir.path()).refused, fake.ops());

    auto out = saver.save(Settings{});
    // The save has to stop when the move fails, because renaming the new file into place would
    // destroy the only copy of the old text.
    EXPECT_FALSE(out.saved);
    ASSERT_TRUE(out.notice);
    EXPECT_EQ(dir.read(kFileName), bad);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.toml"});

    // Told once; the move is tried again at the next change.
    out = saver.save(Settings{});
    EXPECT_FALSE(out.saved);
    EXPECT_FALSE(out.notice);
    EXPECT_EQ(dir.read(kFileName), bad);
    EXPECT_TRUE(saver.holding_back());

    // Two real renames happen here: first the refused file to its new name, then the temporary
    // file into place.
    out = saver.save(Settings{});
    ASSERT_TRUE(out.saved);
    ASSERT_TRUE(out.notice);  // now it was moved: that is news
    EXPECT_EQ(dir.read("config.toml.bad"), bad);
    EXPECT_EQ(dir.read(kFileName), kDefaultsText);
}

TEST(ConfigSaver, AcceptedOrMissingFileSavesDirectly) {
    TempDir dir;
    Saver fresh(dir.path(), load(dir.path()).refused);
    auto out = fresh.save(Settings{});
    ASSERT_TRUE(out.saved);
    EXPECT_FALSE(out.notice);

    dir.write(kFileName, "theme = \"nord\"\n");
    Saver good(dir.path(), load(dir.path()).refused);
    out = good.save(Settings{});
    ASSERT_TRUE(out.saved);
    EXPECT_FALSE(out.notice);
    // An accepted file is replaced directly, so no config.toml.bad appears.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.toml"});
}

}  // namespace
}  // namespace plumtrove::config
