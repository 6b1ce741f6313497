/*
 * Checks the folder tree in both its uses: picking local files to share, read from disk folder by
 * folder, and ticking files in a browsed list built from manifest rows. Nodes lie in one pre-order
 * vector where `end` marks the close of each subtree, and `visible` holds the indices of the rows
 * on show, with `cursor` an index into those rows. Two random walks apply operations and run
 * check_invariants after each step; the other tests pin down exact results for listing, expanding,
 * climbing, filtering and ticking. Indices shift when a folder is expanded, so the tests look
 * nodes up by path again instead of keeping them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../temp_dir.hpp"
#include "app/tree.hpp"

namespace plumtrove::tree {
namespace {

namespace fs = std::filesystem;
using pt_node::api::ManifestRow;

// Adds without wrapping: the room left above b is compared first, since a + b itself could
// overflow. UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t sat(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The structural rules every operation keeps: pre-order with `end`, each
// parent the nearest enclosing node (or none), depths following parents,
// folder tick counters equal to their children's sums in a browsed list,
// and the rows and cursor in range.
void check_invariants(const Tree& t) {
    // The asserts leave only this function. A caller that must stop at the first broken rule wraps
    // the call in ASSERT_NO_FATAL_FAILURE; a plain call records the failure and goes on.
    const auto count = static_cast<std::uint32_t>(t.nodes.size());
    std::vector<std::uint32_t> open;  // enclosing nodes, innermost last
    for (std::uint32_t i = 0; i < count; ++i) {
        const Node& n = t.nodes[i];
        // Drops every node whose subtree closed before i, so that the top of the stack is the
        // parent i has to name. A folder at 0 with end 3 still encloses 1 and 2 and is popped at
        // 3.
        while (!open.empty() && t.nodes[open.back()].end <= i)
            open.pop_back();
        // An end at or before i would also keep the child loop further down from moving forward.
        ASSERT_GT(n.end, i) << "node " << i;
        ASSERT_LE(n.end, count) << "node " << i;
        if (!n.is_dir) {
            // A file's subtree is the file alone, so it is popped again before the next node is
            // looked at.
            ASSERT_EQ(n.end, i + 1) << "file " << i;
        }
        if (open.empty()) {
            ASSERT_EQ(n.parent, kNoParent) << "node " << i << " " << path_of(t, i);
            ASSERT_EQ(n.depth, 0);
        } else {
            ASSERT_EQ(n.parent, open.back()) << "node " << i;
            // A child may close together with its parent but never after it, or subtrees would
            // overlap.
            ASSERT_LE(n.end, t.nodes[open.back()].end);
            ASSERT_EQ(n.depth, t.nodes[open.back()].depth + 1);
        }
        open.push_back(i);
    }
    // Local trees are left out here: their ticks need not add up, as a folder can be picked as a
    // whole while its contents are not even read.
    if (!t.local) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const Node& n = t.nodes[i];
            if (!n.is_dir)
                continue;
            std::uint32_t ticked = 0;
            std::uint64_t bytes = 0;
            // Jumping to `end` goes from one direct child to the next and skips grandchildren,
            // which are already counted in their own folder. Stepping by one would count them
            // twice.
            for (std::uint32_t c = i + 1; c < n.end; c = t.nodes[c].end) {
                // The count stops at its maximum just as the byte sum does, so the check agrees
                // with counters that saturate.
                ticked = ticked > UINT32_MAX - t.nodes[c].ticked ? UINT32_MAX
                                                                 : ticked + t.nodes[c].ticked;
                bytes = sat(bytes, t.nodes[c].ticked_bytes);
            }
            ASSERT_EQ(n.ticked, ticked) << "folder " << path_of(t, i);
            ASSERT_EQ(n.ticked_bytes, bytes) << "folder " << path_of(t, i);
        }
    }
    for (std::size_t r = 0; r < t.visible.size(); ++r) {
        ASSERT_LT(t.visible[r], count);
        if (r > 0) {
            // Strictly rising indices mean that rows keep the order of the nodes and that no node
            // is shown twice.
            ASSERT_LT(t.visible[r - 1], t.visible[r]);
        }
    }
    if (t.visible.empty()) {
        // With no rows the cursor has nothing to point at and must rest at 0, so that it is in
        // range once rows return.
        ASSERT_EQ(t.cursor, 0u);
    } else {
        ASSERT_LT(t.cursor, t.visible.size());
    }
}

// Creates or overwrites a file of the given length. The stream is a temporary, so the file is
// written and closed when the statement ends, before anything lists the folder.
void touch(const fs::path& p, std::size_t bytes = 3) {
    std::ofstream(p) << std::string(bytes, 'x');
}

// A small folder tree: three levels, upper and lower case names, a link.
void build_folders(const fs::path& root) {
    for (const char* d : {"alpha/one/deep", "alpha/two", "Beta/x1", "gamma", "delta/e/f/g"})
        fs::create_directories(root / d);
    for (const char* f : {"alpha/a.txt", "alpha/one/b.bin", "alpha/one/deep/c", "Beta/x1/a1",
                          "Beta/x1/a2", "delta/e/f/g/h", "top.txt", "Zed"})
        touch(root / f);
    // The link leads back into the same tree, so following it would show the contents of alpha a
    // second time under gamma.
    fs::create_directory_symlink(root / "alpha", root / "gamma" / "to-alpha");
}

std::vector<ManifestRow> sample_rows() {
    std::vector<ManifestRow> rows;
    // The running number is both the row's index and the offset of its size, so a pair such as {2,
    // 102} names music/live/c.flac in the checks.
    std::uint32_t n = 0;
    for (const std::vector<std::string>& p :
         std::vector<std::vector<std::string>>{{"music", "a.flac"},
                                               {"music", "b.flac"},
                                               {"music", "live", "c.flac"},
                                               {"docs", "readme"},
                                               {"docs", "x", "y", "z.txt"},
                                               {"photo.jpg"},
                                               {"music", "have.flac"},
                                               {"empty-ish", "gone"}})
        rows.push_back(ManifestRow{p, 100u + n, n, false}), ++n;
    // The user already has music/have.flac and the only file in "empty-ish": one folder with a mix
    // and one with nothing left to tick.
    rows[6].have = true;
    rows[7].have = true;
    return rows;
}

// Finds a node by its shown path, comparing case exactly, which keeps "Same" and "same" apart. It
// searches all nodes, including those inside folded folders.
std::optional<std::uint32_t> find_named(const Tree& t, std::string_view path) {
    for (std::uint32_t i = 0; i < t.nodes.size(); ++i)
        if (path_of(t, i) == path)
            return i;
    return std::nullopt;
}

// Moves the cursor to a row by path. The node must exist and be on show: a file in a folded folder
// fails here. After a failure the cursor stays where it was.
void put_cursor(Tree& t, std::string_view path) {
    auto i = find_named(t, path);
    ASSERT_TRUE(i) << path;
    auto it = std::find(t.visible.begin(), t.visible.end(), *i);
    ASSERT_NE(it, t.visible.end()) << path << " is not a row";
    t.cursor = static_cast<std::size_t>(it - t.visible.begin());
}

// The empty filter is listed twice, so 2 draws in 7 clear the filter and the walk often gets back
// to the full tree. "zz" matches nothing in either walk, which covers having no rows at all.
const char* kFilters[] = {"", "", "a", "X", "one", "zz", "e"};

TEST(TreeInvariants, RandomStepsOnLocalFolders) {
    test::TempDir tmp;
    build_folders(tmp.path());
    // The walk starts in a small folder beside the others, so going up once brings the larger tree
    // into play.
    fs::create_directories(tmp.path() / "start");
    touch(tmp.path() / "start" / "inner");
    for (unsigned seed = 1; seed <= 25; ++seed) {
        // The standard fixes the sequence of mt19937 for a given seed, so the seed and step in a
        // failure message repeat the same choice of operations.
        std::mt19937 rng(seed);
        TreeView view;
        view.tree = local(tmp.path() / "start");
        view.folder = tmp.path() / "start";
        view.purpose.value = TreePurpose::Share{};
        for (int step = 0; step < 150; ++step) {
            const int op = static_cast<int>(rng() % 8);
            Tree& t = view.tree;
            switch (op) {
                case 0:
                    // The cast comes before the subtraction because rng() is unsigned: the moves
                    // run from -3 to 3, where an unsigned 0 - 3 would wrap to a huge number.
                    move_cursor(t, static_cast<long long>(rng() % 7) - 3);
                    break;
                case 1:
                    expand(t);
                    break;
                case 2:
                    collapse(t);
                    break;
                case 3:
                    toggle_expand(t);
                    break;
                case 4:
                    toggle_current(t);
                    break;
                case 5:
                    set_filter(t, kFilters[rng() % std::size(kFilters)]);
                    break;
                case 6:
                    select_none(t);
                    break;
                case 7:
                    // Up once, to the temp folder; never out into the system.
                    if (view.folder && *view.folder != tmp.path()) {
                        // Going up replaces the tree inside the view. The reference t stays valid
                        // as it names the member, not its old contents.
                        ASSERT_TRUE(go_up(view, "room"));
                    }
                    break;
            }
            // Without this wrapper a failed assert would end only the helper, and the walk would
            // go on with a broken tree.
            ASSERT_NO_FATAL_FAILURE(check_invariants(view.tree))
                << "seed " << seed << " step " << step << " op " << op;
        }
    }
}

TEST(TreeInvariants, RandomStepsOnAFileList) {
    std::vector<ManifestRow> rows;
    std::mt19937 gen(7);
    for (std::uint32_t i = 0; i < 150; ++i) {
        std::vector<std::string> path;
        // One to four parts per path. Folders draw from just four letters, so many rows share
        // folders and the nesting gets dense.
        const int depth = 1 + static_cast<int>(gen() % 4);
        for (int d = 0; d + 1 < depth; ++d)
            path.push_back(std::string(1, static_cast<char>('a' + gen() % 4)));
        // Names repeat every 40 rows, so two rows can ask for the same path and the list must cope
        // with that.
        path.push_back("f" + std::to_string(i % 40));
        // Values in braces are evaluated from left to right, so the size always takes its random
        // number before the flag. About one file in five is already had.
        rows.push_back(ManifestRow{path, gen() % 1000, i, gen() % 5 == 0});
    }
    for (unsigned seed = 1; seed <= 25; ++seed) {
        std::mt19937 rng(seed);
        Tree t = from_manifest(rows);
        // Checks the tree as built, so a fault in from_manifest is not blamed on the first step.
        ASSERT_NO_FATAL_FAILURE(check_invariants(t));
        for (int step = 0; step < 150; ++step) {
            const int op = static_cast<int>(rng() % 10);
            switch (op) {
                case 0:
                    move_cursor(t, static_cast<long long>(rng() % 21) - 10);
                    break;
                case 1:
                    expand(t);
                    break;
                case 2:
                    collapse(t);
                    break;
                case 3:
                    toggle_current(t);
                    break;
                // Toggling has two cases, which gives it two draws in ten; ticks are what the
                // counters depend on.
                case 4:
                    toggle_current(t);
                    break;
                case 5:
                    set_filter(t, kFilters[rng() % std::size(kFilters)]);
                    break;
                case 6:
                    select_all(t);
                    break;
                case 7:
                    invert(t);
                    break;
                case 8:
                    select_none(t);
                    break;
                case 9:
                    // The two numbers may be equal, or name rows that are already had or were left
                    // out as repeats. The counters must still add up.
                    apply_selection(t, {static_cast<std::uint32_t>(rng() % 150),
                                        static_cast<std::uint32_t>(rng() % 150)});
                    break;
            }
            ASSERT_NO_FATAL_FAILURE(check_invariants(t))
                << "seed " << seed << " step " << step << " op " << op;
        }
    }
}

// Expanding a folder must not give the later top-level nodes a parent.
TEST(TreeExpand, LaterTopLevelFolderKeepsNoParent) {
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "first");
    fs::create_directories(tmp.path() / "second");
    touch(tmp.path() / "first" / "f1");
    touch(tmp.path() / "first" / "f2");
    Tree t = local(tmp.path());
    ASSERT_EQ(t.visible.size(), 2u);
    t.cursor = 0;
    expand(t);
    // Two folders plus the two files now inserted between them: "second" moves from index 1 to 3.
    ASSERT_EQ(t.nodes.size(), 4u);
    check_invariants(t);
    put_cursor(t, "second");
    const std::size_t row = t.cursor;
    collapse(t);
    // A folded top-level folder has neither rows to hide nor a parent to go to, so collapse leaves
    // the cursor alone.
    EXPECT_EQ(t.cursor, row);
    const std::uint32_t second = t.visible[t.cursor];
    EXPECT_EQ(t.nodes[second].parent, kNoParent);
    EXPECT_EQ(path_of(t, second), "second");
    EXPECT_TRUE(toggle_current(t));
    EXPECT_EQ(state(t, second), TickState::All);
    // Had "second" been given "first" as its parent, its path would come out wrong here and the
    // wrong folder would be shared.
    EXPECT_EQ(selected_paths(t), std::vector<fs::path>{tmp.path() / "second"});
}

TEST(ReadDirRows, WhatIsListedAndHow) {
    test::TempDir tmp;
    const fs::path& d = tmp.path();
    fs::create_directories(d / "b-dir");
    fs::create_directories(d / "A-dir");
    fs::create_directories(d / ".hidden-dir");
    touch(d / ".dotfile");
    touch(d / "Zfile", 7);
    touch(d / "yfile");
    fs::create_directory_symlink(d / "b-dir", d / "link-to-folder");
    fs::create_symlink(d / "nowhere", d / "dangling");
    // A pipe is neither a file nor a folder and must be missing from the names below, as must the
    // two dot entries.
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);

    // Depth 2 and parent 9 are arbitrary: the listing only stamps them on each row, so no node 9
    // has to exist.
    Listing l = read_dir_rows(d, 2, 9);
    EXPECT_FALSE(l.truncated);
    std::vector<std::string> names;
    for (const Node& n : l.nodes)
        names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A-dir", "b-dir", "dangling", "link-to-folder",
                                               "yfile", "Zfile"}));
    for (const Node& n : l.nodes) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(n.depth, 2);
        EXPECT_EQ(n.parent, 9u);
        EXPECT_EQ(n.path, d / n.name);
        // A link is a row of its own kind even if it leads to a folder: not a folder, size 0,
        // counted as one file. One without a target is listed as well.
        const bool is_link = n.name == "dangling" || n.name == "link-to-folder";
        EXPECT_EQ(n.link, is_link);
        EXPECT_EQ(n.is_dir, n.name.ends_with("-dir"));
        // Files have nothing more to read and count as loaded at once; a folder stays unloaded
        // until it is expanded.
        EXPECT_EQ(n.loaded, !n.is_dir);
        EXPECT_EQ(n.files, n.is_dir ? 0u : 1u);
        EXPECT_EQ(n.size, n.name == "Zfile" ? 7u : n.name == "yfile" ? 3u : 0u);
    }

    // Links are shown but never picked; going into one is not possible.
    Tree t = local(d);
    put_cursor(t, "link-to-folder");
    EXPECT_FALSE(toggle_current(t));
    EXPECT_EQ(state(t, t.visible[t.cursor]), TickState::Unavailable);
    expand(t);
    // Still the six rows from the listing: expanding on the link inserted nothing.
    EXPECT_EQ(t.nodes.size(), 6u);
}

// Folders first, each group by the Unicode lower case of the name, so "Ä2"
// sorts after "ä1" though its bytes come first.
TEST(ReadDirRows, UnicodeLowerCaseOrder) {
    test::TempDir tmp;
    for (const char* d : {"\u00c9z", "ea"})
        fs::create_directory(tmp.path() / d);
    for (const char* f : {"\u00c42", "\u00e41", "b"})
        touch(tmp.path() / f);
    std::vector<std::string> names;
    for (const Node& n : read_dir_rows(tmp.path(), 0, kNoParent).nodes)
        names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ea", "\u00c9z", "b", "\u00e41", "\u00c42"}));
}

TEST(ReadDirRows, UnlistableFolderOpensEmpty) {
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "locked");
    touch(tmp.path() / "locked" / "secret");
    const fs::path locked = tmp.path() / "locked";
    // Fails the way open() does, with -1 and errno set, for the one folder. Taking away permission
    // bits would not do for a test run as root, which can read the folder anyway.
    DirOpener refuse = [&](const fs::path& p) {
        if (p == locked) {
            errno = EACCES;
            return -1;
        }
        return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    };
    EXPECT_TRUE(read_dir_rows(locked, 0, kNoParent, refuse).nodes.empty());
    Tree t = local(tmp.path(), refuse);
    ASSERT_EQ(t.visible.size(), 1u);
    // The folder still opens and counts as loaded, just with no rows under it, so a refusal looks
    // like an empty folder and not like one still to be read.
    expand(t, refuse);
    EXPECT_TRUE(t.nodes[0].expanded);
    EXPECT_TRUE(t.nodes[0].loaded);
    EXPECT_EQ(t.visible.size(), 1u);
    check_invariants(t);
}

TEST(ReadDirRows, CutAfterFiveThousandEntries) {
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "big");
    fs::create_directories(tmp.path() / "small");
    touch(tmp.path() / "small" / "one");
    // One entry more than the limit of 5000, so the listing has to be cut.
    for (int i = 0; i < 5001; ++i)
        std::ofstream(tmp.path() / "big" / ("f" + std::to_string(i)));
    Listing l = read_dir_rows(tmp.path() / "big", 0, kNoParent);
    EXPECT_TRUE(l.truncated);
    EXPECT_EQ(l.nodes.size(), 5000u);
    std::ofstream(tmp.path() / "big" / ".dot");  // counted, though not shown
    EXPECT_EQ(read_dir_rows(tmp.path() / "big", 0, kNoParent).nodes.size(), 4999u);

    // Once a listing was cut, the tree keeps saying so.
    Tree t = local(tmp.path());
    put_cursor(t, "big");
    expand(t);
    EXPECT_TRUE(t.truncated);
    put_cursor(t, "small");
    expand(t);
    collapse(t);
    set_filter(t, "one");
    // Opening the short folder, folding it and filtering must not reset the mark, as the tree
    // still lacks rows from "big".
    EXPECT_TRUE(t.truncated);
    check_invariants(t);
}

TEST(TreeGoUp, ClimbsToTheRoots) {
    test::TempDir tmp;
    fs::create_directories(tmp.path() / "sub" / "inner");
    TreeView view;
    view.purpose.value = TreePurpose::Share{};
    view.folder = tmp.path() / "sub" / "inner";
    view.tree = local(*view.folder);
    ASSERT_TRUE(go_up(view, "friends"));
    EXPECT_EQ(view.folder, tmp.path() / "sub");
    EXPECT_EQ(view.title, "Pick what to share with #friends - in " + (tmp.path() / "sub").string());
    // The tree now lists "sub", so the folder just left is its only row.
    ASSERT_EQ(view.tree.visible.size(), 1u);
    EXPECT_EQ(view.tree.nodes[0].name, "inner");

    view.folder = fs::path("/");
    ASSERT_TRUE(go_up(view, "friends"));
    // Above the root there is no folder to name, so `folder` becomes empty and the view lists the
    // roots; a further step up is refused.
    EXPECT_FALSE(view.folder);
    EXPECT_EQ(view.title, "Pick what to share with #friends - drives");
    ASSERT_EQ(view.tree.nodes.size(), 1u);
    EXPECT_EQ(view.tree.nodes[0].path, fs::path("/"));
    // The root is listed but not read until it is expanded.
    EXPECT_FALSE(view.tree.nodes[0].loaded);
    EXPECT_FALSE(go_up(view, "friends"));
}

TEST(FromManifest, RowsKeptAndLeftOut) {
    // Builds rows of one byte each, numbered by position and not yet had, so the cases below
    // differ only in their paths.
    auto rows = [](std::vector<std::vector<std::string>> paths) {
        std::vector<ManifestRow> out;
        std::uint32_t i = 0;
        for (auto& p : paths)
            out.push_back(ManifestRow{std::move(p), 1, i++, false});
        return out;
    };
    // One part over the limit of 40; deep_ok sits exactly on it and must be kept.
    std::vector<std::string> deep(41, "d");
    std::vector<std::string> deep_ok(40, "d");
    deep_ok.back() = "f";
    Tree t = from_manifest(rows({{"Same", "x"},
                                 {"same"},             // a file beside a folder of its name
                                 {"Same", "x"},        // the same file again
                                 {"Same", "x\u200b"},  // cleans to the same name
                                 {},
                                 deep,
                                 deep_ok,
                                 {"a\x1b[31m", ""}}));
    // Left out are the repeated file, the one that cleans to the same name, the empty path and the
    // one with 41 parts. The other four of the eight rows stay.
    EXPECT_EQ(t.skipped, 4u);
    check_invariants(t);
    ASSERT_TRUE(find_named(t, "Same"));
    EXPECT_TRUE(t.nodes[*find_named(t, "Same")].is_dir);
    EXPECT_LT(*find_named(t, "Same"), *find_named(t, "same"));  // folders first
    EXPECT_TRUE(find_named(t, "same"));
    EXPECT_FALSE(t.nodes[*find_named(t, "same")].is_dir);
    // The escape byte is dropped and the rest of the sequence stays as plain text; an empty part
    // becomes "_", so each part has something to show.
    EXPECT_TRUE(find_named(t, "a[31m/_"));
    // Rows that were left out must not be counted in the folder either: three asked for Same/x,
    // one is there.
    EXPECT_EQ(t.nodes[*find_named(t, "Same")].files, 1u);

    // Names in their visible form grow past 255 clusters: two that differ
    // only there are two files.
    const std::string stem(250, 'n');
    // Each name has 250 + 8 + 1 = 259 characters and they differ at the 257th. Cutting at 255
    // would make them equal and drop one as a repeat.
    Tree escaped = from_manifest(rows({{stem + "\\u{200B}x"}, {stem + "\\u{200C}x"}}));
    EXPECT_EQ(escaped.skipped, 0u);
    EXPECT_EQ(escaped.nodes.size(), 2u);

    // Below 100 nodes everything opens; from 100 only the top level.
    auto chain = [](std::size_t files) {
        std::vector<ManifestRow> out;
        for (std::uint32_t i = 0; i < files; ++i)
            out.push_back(ManifestRow{{"top", "mid", "f" + std::to_string(i)}, 1, i, false});
        return out;
    };
    // The two folders count as nodes too: 97 + 2 = 99 opens fully, 98 + 2 = 100 shows only "top"
    // and "mid".
    Tree small = from_manifest(chain(97));  // 99 nodes
    ASSERT_EQ(small.nodes.size(), 99u);
    EXPECT_EQ(small.visible.size(), 99u);
    Tree large = from_manifest(chain(98));  // 100 nodes
    ASSERT_EQ(large.nodes.size(), 100u);
    EXPECT_TRUE(large.nodes[0].expanded);
    EXPECT_FALSE(large.nodes[1].expanded);
    EXPECT_EQ(large.visible.size(), 2u);
}

TEST(TreeTicks, BrowsedListStates) {
    // The list has fewer than 100 nodes, so every folder starts open and put_cursor can reach each
    // row.
    Tree t = from_manifest(sample_rows());
    check_invariants(t);
    const auto music = *find_named(t, "music");
    // The folder holds four files, but the one already had is not wanted and adds neither to the
    // count nor to the bytes.
    EXPECT_EQ(t.nodes[music].wanted, 3u);
    EXPECT_EQ(t.nodes[music].want_bytes, 100u + 101u + 102u);

    // One toggle: the row it acts on, whether it may change anything, and the folder whose state
    // is read afterwards.
    struct Step {
        const char* row;
        bool changed;
        const char* folder;
        TickState after;
    };
    // The steps build on each other and cannot be reordered: each state comes from the ticks left
    // by the step before.
    const Step steps[] = {
        {"music/a.flac", true, "music", TickState::Partial},
        {"music", true, "music", TickState::All},   // partly ticked: everything
        {"music", true, "music", TickState::None},  // fully ticked: nothing
        {"music/have.flac", false, "music", TickState::None},
        {"empty-ish", false, "empty-ish", TickState::Unavailable},
        {"music/live/c.flac", true, "music", TickState::Partial},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.row);
        put_cursor(t, s.row);
        EXPECT_EQ(toggle_current(t), s.changed);
        EXPECT_EQ(state(t, *find_named(t, s.folder)), s.after);
        check_invariants(t);
    }
    EXPECT_EQ(selected_with_sizes(t),
              (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{2, 102}}));

    // Bulk keys act on the matching rows under a filter, on everything without.
    select_none(t);
    set_filter(t, "flac");
    select_all(t);
    // Four rows match "flac", but the one already had cannot be ticked.
    EXPECT_EQ(selected_with_sizes(t).size(), 3u);
    set_filter(t, "readme");
    invert(t);
    // Only readme is on show and it was not ticked, so it joins the three files hidden by the
    // filter.
    EXPECT_EQ(selected_with_sizes(t).size(), 4u);
    set_filter(t, "");
    invert(t);
    // Files 0 to 3 were ticked out of the six that can be, so inverting everything leaves 4 and 5.
    EXPECT_EQ(selected_with_sizes(t),
              (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{4, 104}, {5, 105}}));
    apply_selection(t, {0, 6});  // a file already had is never ticked
    // The given list replaces the ticks: 4 and 5 are gone, not added to.
    EXPECT_EQ(selected_with_sizes(t),
              (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 100}}));
    check_invariants(t);
}

TEST(TreeTicks, FilterShowsAncestorsAndWholeMatchingFolders) {
    Tree t = from_manifest(sample_rows());
    // With every folder folded, the rows below can only come from the filter, which opens the way
    // to a match by itself and ignores case.
    for (Node& n : t.nodes)
        n.expanded = false;
    set_filter(t, "LIVE");
    std::vector<std::string> rows;
    for (auto i : t.visible)
        rows.push_back(path_of(t, i));
    // "music" is there as the way to the match, and c.flac because its folder matched, though its
    // own name does not.
    EXPECT_EQ(rows, (std::vector<std::string>{"music", "music/live", "music/live/c.flac"}));
    put_cursor(t, "music/live");
    collapse(t);  // Left goes to the parent rather than folding
    EXPECT_EQ(path_of(t, t.visible[t.cursor]), "music");
    set_filter(t, "zz");
    EXPECT_TRUE(t.visible.empty());
    EXPECT_EQ(t.cursor, 0u);
    // With no row under the cursor there is nothing to toggle, and the call must say so without
    // touching a node.
    EXPECT_FALSE(toggle_current(t));
}

TEST(TreeTicks, PickerRefusalsAndPaths) {
    test::TempDir tmp;
    build_folders(tmp.path());
    Tree t = local(tmp.path());
    put_cursor(t, "alpha");
    expand(t);
    put_cursor(t, "alpha/a.txt");
    EXPECT_TRUE(toggle_current(t));  // a file first, then its folder: both allowed
    put_cursor(t, "alpha");
    EXPECT_TRUE(toggle_current(t));
    put_cursor(t, "alpha/one");
    EXPECT_FALSE(toggle_current(t));  // parent picked
    EXPECT_TRUE(has_picked_ancestor(t, t.visible[t.cursor]));
    // Only "alpha" was picked, yet what lies inside shows as ticked too because it is shared along
    // with it.
    EXPECT_EQ(state(t, t.visible[t.cursor]), TickState::All);
    put_cursor(t, "top.txt");
    EXPECT_TRUE(toggle_current(t));
    // The file a.txt was picked first but is covered by its folder now, so it is not listed a
    // second time.
    EXPECT_EQ(selected_paths(t),
              (std::vector<fs::path>{tmp.path() / "alpha", tmp.path() / "top.txt"}));
    select_all(t);  // no bulk ticking in the picker
    invert(t);
    EXPECT_EQ(selected_paths(t).size(), 2u);
    // Clearing, unlike the two calls above, does work in the picker.
    select_none(t);
    EXPECT_TRUE(selected_paths(t).empty());
}

}  // namespace
}  // namespace plumtrove::tree
