/*
 * Builds real folder trees in temporary directories and checks what the share scanner lists,
 * counts and refuses, and how the listed files are then hashed. scan turns a folder or a single
 * file into a sorted list of component paths plus counters; hash_files takes that list and fills
 * one result slot per file, while hash_one and hash_in_share deal with a single file. Some tests
 * change the tree after the scan, or from the after_open hook during hashing, because the hashing
 * step must notice links and changes for itself.
 */
#include "shares/scanning.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "blake3.hpp"
#include "log_fixture.hpp"

namespace pt_node::shares {
namespace {

using pt_test::TempDir;

// Writes the file, making its folders.
void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    pt_test::write_file(p, text);
    // A failed ASSERT returns from this helper alone, so the calling test still runs on; the path
    // in the message tells which put went wrong.
    ASSERT_EQ(pt_test::read_file(p), text) << p;
}

// Joins the components with "/" and keeps the order of the list, so one comparison checks both the
// names and the sorting: {"a", "z.txt"} becomes "a/z.txt".
std::vector<std::string> rels(const Scan& s) {
    std::vector<std::string> out;
    for (const auto& f : s.files) {
        std::string joined;
        for (const auto& c : f.rel)
            joined += (joined.empty() ? "" : "/") + c;
        out.push_back(joined);
    }
    return out;
}

TEST(Scan, CountsHiddenLinksAndOddEntriesAndListsTheRestSorted) {
    TempDir outside;
    put(outside.path() / "secret.txt", "outside");
    TempDir t;
    const fs::path d = t.path() / "Share";
    put(d / "b.txt", "b");
    // The folder "a" and the file "a.txt" tell two orders apart. As joined strings "a.txt" would
    // lead, since '.' (0x2E) is below '/' (0x2F); compared by component, "a" is a prefix of
    // "a.txt" and comes first.
    put(d / "a" / "z.txt", "zz");
    put(d / "a.txt", "a");  // sorts before "a/..." by component
    put(d / ".dot" / "x.txt", "x");
    put(d / "THUMBS.DB", "t");
    put(d / "Desktop.ini", "t");
    fs::create_directories(d / "$Recycle.Bin");
    fs::create_directories(d / "System Volume Information");
    fs::create_symlink(d / "b.txt", d / "link-file");
    fs::create_symlink(d / "a", d / "link-folder");
    fs::create_symlink(outside.path(), d / "link-outside");
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sp = (d / "sock").string();
    // sun_path is a fixed array. Strictly less leaves room for the terminating NUL, which the copy
    // of size() + 1 bytes below includes.
    ASSERT_LT(sp.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sp.c_str(), sp.size() + 1);
    // Binding is what creates the socket's entry in the folder; no listener is needed for the scan
    // to meet it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::uint64_t devices = 0;
    // Without the privilege mknod fails and devices stays 0, so the expected skipped count below
    // is 2 or 3 depending on who runs the test.
    if (::mknod((d / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        devices = 1;  // only as root
    // Readable, but named so that no file list may carry them.
    put(d / "bell\x07.txt", "x");
    // A lone 0xE9 byte starts a UTF-8 sequence that the following '.' breaks, so this name is not
    // valid UTF-8.
    put(d / "latin1-\xe9.txt", "x");
    put(d / "esc\x1b[2J" / "inside.txt", "x");  // the folder is left out whole

    auto s = scan(d, false, std::nullopt);
    ::close(sock);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // Component by component: the folder "a" sorts before "a.txt".
    EXPECT_EQ(rels(*s), (std::vector<std::string>{"a/z.txt", "a.txt", "b.txt"}));
    EXPECT_EQ(s->root, d);
    EXPECT_EQ(s->name, "Share");
    // The total is in bytes, not files: 2 for a/z.txt and 1 each for a.txt and b.txt.
    EXPECT_EQ(s->total, 4u);
    // An entry counts once, whatever it holds: .dot, THUMBS.DB, Desktop.ini, $Recycle.Bin and
    // System Volume Information make 5, and .dot/x.txt adds nothing.
    EXPECT_EQ(s->hidden, 5u);
    EXPECT_EQ(s->links, 3u);
    // The two odd file names and the "esc" folder; inside.txt is not counted on its own because
    // its folder is never entered.
    EXPECT_EQ(s->bad_names, 3u);
    EXPECT_EQ(s->skipped, 2u + devices);  // the FIFO and the socket: never opened
    EXPECT_TRUE(s->warnings.empty());
    EXPECT_EQ(s->files[0].path, d / "a" / "z.txt");

    auto all = scan(d, true, std::nullopt).value();
    EXPECT_EQ(all.hidden, 0u);
    EXPECT_EQ(all.files.size(), 6u);  // .dot/x.txt, THUMBS.DB, Desktop.ini too
}

TEST(Scan, RefusesLinksAndOddThingsAsTheRoot) {
    TempDir t;
    put(t.path() / "dir" / "f", "x");
    fs::create_symlink(t.path() / "dir", t.path() / "link");
    // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
    // here. The root must therefore be refused without such an open.
    ASSERT_EQ(::mkfifo((t.path() / "pipe").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {t.path() / "link", kLinkRefusal},
        {t.path() / "pipe", kNotRegular},  // must not hang
        {t.path() / "missing",
         "cannot open " + (t.path() / "missing").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        auto s = scan(c.path, false, std::nullopt);
        ASSERT_FALSE(s.has_value()) << c.path;
        EXPECT_EQ(s.error().message(), c.error);
    }
}

TEST(Scan, DepthLimitsAndEmptyFolders) {
    TempDir t;
    fs::path deep = t.path() / "root";
    // Builds root plus 31 nested folders, so a file in the deepest one has 31 + 1 = 32 components,
    // the longest path that is still listed.
    for (int i = 0; i < 31; ++i)
        deep /= "d";
    put(deep / "f31.txt", "x");          // 32 components: listed
    fs::create_directories(deep / "d");  // a 32nd folder level: not entered
    put(deep / "d" / "never.txt", "x");
    auto s = scan(t.path() / "root", false, std::nullopt).value();
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].rel.size(), 32u);
    // The folder that is too deep counts as one skipped entry; never.txt inside it is not seen and
    // so not counted.
    EXPECT_EQ(s.skipped, 1u);

    fs::create_directories(t.path() / "empty");
    auto e = scan(t.path() / "empty", false, std::nullopt).value();
    EXPECT_TRUE(e.files.empty());
    EXPECT_EQ(e.total, 0u);
}

TEST(Scan, SingleFilesAndTheTerabyteLimit) {
    TempDir t;
    // ftruncate extends the file without writing data, so a terabyte file takes hardly any disk
    // space on a file system with sparse files. The lambda returns nothing because ASSERT macros
    // need a void function.
    auto sparse = [&](const fs::path& p, std::uint64_t size) {
        fs::create_directories(p.parent_path());
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    };
    // The limit is inclusive: 2^40 bytes pass and one more byte is refused. The ull suffix
    // matters, as shifting a 32-bit int by 40 is undefined.
    sparse(t.path() / "exact.bin", 1ull << 40);
    sparse(t.path() / "over.bin", (1ull << 40) + 1);
    sparse(t.path() / "folder" / "over.bin", (1ull << 40) + 1);
    put(t.path() / "folder" / "ok.txt", "ok");

    auto exact = scan(t.path() / "exact.bin", false, std::nullopt).value();
    // For a single file the root is the parent folder and rel holds just the file name, so root
    // and rel combine to the path in the same way as for a folder.
    EXPECT_EQ(exact.root, t.path());
    EXPECT_EQ(exact.name, "exact.bin");
    ASSERT_EQ(exact.files.size(), 1u);
    EXPECT_EQ(exact.files[0].rel, std::vector<std::string>{"exact.bin"});
    EXPECT_EQ(exact.total, 1ull << 40);
    EXPECT_EQ(scan(t.path() / "over.bin", false, std::nullopt).error().message(),
              "that file is too large to share");
    // Inside a folder an oversized file is skipped and counted, and the rest is still shared; the
    // same file picked as the root is an error.
    auto folder = scan(t.path() / "folder", false, std::nullopt).value();
    EXPECT_EQ(folder.files.size(), 1u);
    EXPECT_EQ(folder.skipped, 1u);

    put(t.path() / "bad\x01name", "x");
    EXPECT_EQ(scan(t.path() / "bad\x01name", false, std::nullopt).error().message(),
              "that file name cannot be shared");
}

TEST(Scan, FileCountLimitAndTheBigFolderWarning) {
    TempDir t;
    const fs::path d = t.path() / "many";
    fs::create_directories(d);
    auto make = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            int fd = ::open((d / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    };
    // The ranges are half open, so this makes exactly 100,000 files, the largest count accepted.
    // The later call adds one file named "100000" and tips the folder over the limit.
    make(0, 100'000);
    auto ok = scan(d, false, std::nullopt);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->files.size(), 100'000u);
    EXPECT_EQ(ok->warnings,
              std::vector<std::string>{"This is a big folder; preparing it may take a few minutes."});
    make(100'000, 100'001);
    EXPECT_EQ(scan(d, false, std::nullopt).error().message(),
              "too many files (the limit is 100000); pick a smaller folder");
}

TEST(Scan, WarnsAboutAWholeDriveAndTheHomeFolder) {
    TempDir t;
    EXPECT_EQ(place_warnings("/", "/", std::nullopt).size(), 1u);
    EXPECT_TRUE(place_warnings("/", "/", std::nullopt)[0].starts_with("This is a whole drive."));
    EXPECT_TRUE(place_warnings(t.path(), t.path(), std::nullopt).empty());
    // The home folder, also when named through a link.
    fs::create_symlink(t.path(), t.path().string() + "-link");
    // The home folder is given through the link while the scan gets the real path, so comparing
    // the two as text would not match them.
    auto home = scan(t.path(), false, fs::path(t.path().string() + "-link")).value();
    ASSERT_EQ(home.warnings.size(), 1u);
    EXPECT_TRUE(home.warnings[0].starts_with("This is your whole home folder."));
    // The link stands beside the temporary folder, not in it, so it is removed by hand.
    fs::remove(t.path().string() + "-link");
    // A home folder that does not exist just means no warning; the scan itself still succeeds.
    EXPECT_TRUE(scan(t.path(), false, fs::path("/no/such/home")).value().warnings.empty());
    EXPECT_EQ(home_folder(std::string("/h")), fs::path("/h"));
    EXPECT_TRUE(home_folder(std::nullopt).has_value());  // from the password database
}

TEST(HashOne, HashesRegularFilesAndRefusesTheRest) {
    TempDir t;
    std::string data(100'000, 'q');
    put(t.path() / "f", data);
    auto h = hash_one(t.path() / "f");
    ASSERT_TRUE(h.has_value()) << h.error().message();
    // The file's hash must equal the one-call hash of the same bytes in memory, however the file
    // is read.
    EXPECT_EQ(h->hash, pt_hash::hash(data));
    EXPECT_EQ(h->size, data.size());
    EXPECT_GT(h->mtime_secs, 0u);
    fs::create_symlink(t.path() / "f", t.path() / "l");
    ASSERT_EQ(::mkfifo((t.path() / "p").c_str(), 0600), 0);
    for (const char* name : {"l", "p"})
        EXPECT_EQ(hash_one(t.path() / name).error().message(), kNotRegular) << name;
    EXPECT_EQ(hash_in_share(t.path(), {"p"}).error().message(), kNotRegular);
    EXPECT_EQ(hash_in_share(t.path(), {"l"}).error().message(), kNotRegular);
}

// The hook runs once the file is open, so each change lands while the hash is under way. The cases
// cover a size that grows (50,000 to 50,004), one that shrinks (to 10), and a changed modification
// time with size and content untouched.
TEST(HashOne, AFileChangedUnderTheReaderIsRefused) {
    TempDir t;
    const fs::path f = t.path() / "f";
    struct Case {
        std::string what;
        std::function<void(int)> change;
    };
    const Case cases[] = {
        {"appended",
         [&](int) {
             std::FILE* a = std::fopen(f.c_str(), "ab");
             std::fputs("more", a);
             // fclose flushes the buffered text, so the file has really grown before the hook
             // returns.
             std::fclose(a);
         }},
        {"truncated", [&](int fd) { ASSERT_EQ(::ftruncate(fd, 10), 0); }},
        {"touched",
         [&](int fd) {
             // UTIME_OMIT leaves the access time alone; the modification time alone is set, to
             // second 12345.
             timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
             ASSERT_EQ(::futimens(fd, times), 0);
         }},
    };
    for (const auto& c : cases) {
        // The previous case left the file altered, so it is written afresh for each round.
        put(f, std::string(50'000, 'x'));
        HashSettings settings;
        settings.after_open = [&](int fd) {
            // futimens and ftruncate need a writable descriptor.
            int w = ::open(f.c_str(), O_WRONLY);
            c.change(w);
            ::close(w);
            (void)fd;
        };
        auto h = hash_in_share(t.path(), {"f"}, settings);
        ASSERT_FALSE(h.has_value()) << c.what;
        EXPECT_EQ(h.error().message(), kChanged) << c.what;
    }
}

TEST(HashInShare, AFolderSwappedForALinkIsNeverFollowed) {
    TempDir outside;
    put(outside.path() / "sub" / "f", "outside");
    TempDir t;
    put(t.path() / "sub" / "f", "inside");
    auto s = scan(t.path(), false, std::nullopt).value();
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_TRUE(path_has_no_links(t.path(), s.files[0].rel));
    // The swap happens after the scan, so the listed path is stale. A file named f also exists
    // behind the link, so a refusal cannot be put down to a missing file.
    fs::rename(t.path() / "sub", t.path() / "moved");
    fs::create_symlink(outside.path() / "sub", t.path() / "sub");
    EXPECT_FALSE(path_has_no_links(t.path(), s.files[0].rel));
    EXPECT_EQ(hash_in_share(t.path(), s.files[0].rel).error().message(), kNotRegular);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> finished{0};
    auto slots = hash_files(s.files, s.root, 4, {}, stop, finished);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_FALSE(slots[0].has_value());
    // A file that fails still counts as finished; its slot holds the error.
    EXPECT_EQ(finished.load(), 1u);
}

TEST(PathHasNoLinks, Table) {
    TempDir t;
    put(t.path() / "a" / "b" / "c", "x");
    fs::create_symlink(t.path() / "a" / "b", t.path() / "a" / "lb");
    struct Case {
        fs::path root;
        std::vector<std::string> rel;
        bool ok;
    };
    // An empty rel checks the root alone, which must exist and be a folder. A link is refused in
    // the middle of the path and as its last component.
    const Case cases[] = {
        {t.path(), {}, true},
        {t.path(), {"a", "b", "c"}, true},
        {t.path(), {"a", "lb", "c"}, false},
        {t.path(), {"a", "lb"}, false},
        {t.path(), {"a", "missing"}, false},
        {t.path() / "missing", {}, false},
        {t.path() / "a" / "b" / "c", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_has_no_links(c.root, c.rel), c.ok) << c.root << " " << c.rel.size();
}

TEST(HashFiles, FillsSlotsInListOrderWithSeveralWorkers) {
    TempDir t;
    std::vector<ScanFile> files;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "f" + std::to_string(100 + i);
        // Each file has its own size, i * 1000, so a result put into the wrong slot shows up at
        // once. The first file is empty, which covers hashing no bytes at all.
        put(t.path() / name, std::string(static_cast<std::size_t>(i) * 1000, 'a'));
        files.push_back({{name}, t.path() / name});
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> finished{0};
    auto slots = hash_files(files, t.path(), 4, {}, stop, finished);
    ASSERT_EQ(slots.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(slots[i].has_value()) << i;
        EXPECT_EQ(slots[i]->size, static_cast<std::uint64_t>(i) * 1000);
        EXPECT_EQ(slots[i]->hash, pt_hash::hash(std::string(static_cast<std::size_t>(i) * 1000, 'a')));
    }
    stop = true;
    // The counter belongs to the caller and still holds the first run's files; it is reset so that
    // 0 proves the stopped run finished none.
    finished = 0;
    slots = hash_files(files, t.path(), 4, {}, stop, finished);
    EXPECT_EQ(finished.load(), 0u);
}

}  // namespace
}  // namespace pt_node::shares
