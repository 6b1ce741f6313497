/*
 * Exercises the cart's editing calls, first one by one against a table of expected results and
 * then in long key sequences against a small reference model. The sync tests tick rows in a browse
 * tree, carry the ticks into the cart with sync_cart and compare what arrives. Two views of a part
 * must agree throughout: its files keep the order of arrival, while its entries hold the same
 * numbers sorted and without repeats. The cart's count and bytes are checked as totals over its
 * parts.
 */
#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/cart.hpp"
#include "app/tree.hpp"

namespace plumtrove::cart {
namespace {

// Ids differ in the first byte and are zero elsewhere, which is why shape() can name a share by
// share[0] alone.
ShareId sid(std::uint8_t b) {
    ShareId s{};
    s[0] = b;
    return s;
}

// (share byte, entries in order) per part.
using Shape = std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>>;

// Reduces a cart to share bytes and file numbers so that a table row can state it, and checks two
// rules on the way: entries equals the file numbers sorted and distinct, and no part is left
// without files. Files in the order 5, 4 come out as {5, 4}, but entries must be {4, 5}.
Shape shape(const Cart& c) {
    Shape out;
    for (const CartShare& p : c.shares) {
        std::vector<std::uint32_t> e;
        for (auto& f : p.files)
            e.push_back(f.first);
        const std::set<std::uint32_t> distinct(e.begin(), e.end());
        EXPECT_EQ(std::vector<std::uint32_t>(distinct.begin(), distinct.end()), p.entries);
        EXPECT_FALSE(p.files.empty());
        out.emplace_back(p.share[0], e);
    }
    return out;
}

// A cart of two shares: A {1:10, 2:20}, B {7:70}.
Cart two_shares() {
    // The totals start at 3 files and 10 + 20 + 70 = 100 bytes; the table's expected numbers are
    // worked out from these.
    Cart c;
    add(c, sid(1), "A", "ann", {{1, 10}, {2, 20}});
    add(c, sid(2), "B", "bob", {{7, 70}});
    return c;
}

TEST(CartOps, Table) {
    struct Case {
        const char* what;
        // May hold expectations of its own, on return values, besides editing the cart in place.
        std::function<void(Cart&)> op;
        Shape after;
        std::size_t count;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"add repeats ignored",
         [](Cart& c) {
             // Entry 2 is in the part already and the second 3 repeats within the call, so one
             // file of 30 bytes is new: 4 files and 130 bytes.
             add(c, sid(1), "x", "y", {{2, 20}, {3, 30}, {3, 30}});
         },
         {{1, {1, 2, 3}}, {2, {7}}},
         4,
         130},
        {"add empty",
         [](Cart& c) { add(c, sid(3), "C", "c", {}); },
         {{1, {1, 2}}, {2, {7}}},
         3,
         100},
        {"set replaces, first occurrence kept",
         [](Cart& c) {
             set(c, sid(1), "A2", "ann", {{5, 5}, {4, 4}, {5, 99}});
         },
         {{1, {5, 4}}, {2, {7}}},
         3,
         79},
        {"set empty removes", [](Cart& c) { set(c, sid(1), "A", "ann", {}); }, {{2, {7}}}, 1, 70},
        {"set new share appends",
         [](Cart& c) {
             set(c, sid(3), "C", "c", {{9, 1}});
         },
         {{1, {1, 2}}, {2, {7}}, {3, {9}}},
         4,
         101},
        {"drop share", [](Cart& c) { drop_share(c, sid(1)); }, {{2, {7}}}, 1, 70},
        {"drop unknown", [](Cart& c) { drop_share(c, sid(9)); }, {{1, {1, 2}}, {2, {7}}}, 3, 100},
        {"remove_nth across parts",
         [](Cart& c) {
             // Positions run on from part to part: share 1 takes 0 and 1, so 2 is the first file
             // of share 2. That was its last file, so the part goes with it.
             EXPECT_EQ(remove_nth(c, 2), (std::pair{sid(2), 7u}));
         },
         {{1, {1, 2}}},
         2,
         30},
        {"remove_nth inside a part",
         [](Cart& c) {
             // The result names the share and the entry number taken out, not the position asked
             // for.
             EXPECT_EQ(remove_nth(c, 0), (std::pair{sid(1), 1u}));
         },
         {{1, {2}}, {2, {7}}},
         2,
         90},
        {"remove_nth past the end",
         [](Cart& c) { EXPECT_FALSE(remove_nth(c, 3)); },
         {{1, {1, 2}}, {2, {7}}},
         3,
         100},
        {"remove_indices",
         [](Cart& c) {
             // 99 is not in the part and is passed over; entry 2 takes its 20 bytes with it.
             remove_indices(c, sid(1), {2, 99});
         },
         {{1, {1}}, {2, {7}}},
         2,
         80},
        {"remove_indices empties the part",
         [](Cart& c) {
             remove_indices(c, sid(1), {1, 2});
         },
         {{2, {7}}},
         1,
         70},
        {"clear", [](Cart& c) { clear(c); }, {}, 0, 0},
        {"bytes saturate",
         [](Cart& c) {
             // With 100 bytes in the cart already, a plain 64-bit sum would wrap round to 99. The
             // total has to stop at UINT64_MAX, while the file still counts as the fourth.
             add(c, sid(2), "B", "bob", {{8, UINT64_MAX}});
         },
         {{1, {1, 2}}, {2, {7, 8}}},
         4,
         UINT64_MAX},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new cart for each case, so the expected values don't depend on the order of the table.
        Cart c = two_shares();
        k.op(c);
        EXPECT_EQ(shape(c), k.after);
        EXPECT_EQ(c.count, k.count);
        EXPECT_EQ(c.bytes, k.bytes);
    }
}

TEST(CartOps, Queries) {
    Cart c = two_shares();
    EXPECT_TRUE(contains_all(c, sid(1), {2, 1}));
    EXPECT_FALSE(contains_all(c, sid(1), {1, 3}));
    // An empty request is answered with false, although a bare "is each one present" loop would
    // say true.
    EXPECT_FALSE(contains_all(c, sid(1), {}));
    EXPECT_FALSE(contains_all(c, sid(5), {1}));
    EXPECT_EQ(indices(c, sid(1)), (std::set<std::uint32_t>{1, 2}));
    EXPECT_TRUE(indices(c, sid(5)).empty());
    // Entry 0 arrives last though it is the lowest number, so the next check can tell arrival
    // order from sorted order.
    add(c, sid(1), "A", "ann", {{0, 1}});
    using Req = std::vector<std::pair<ShareId, std::vector<std::uint32_t>>>;
    EXPECT_EQ(requests(c), (Req{{sid(1), {1, 2, 0}}, {sid(2), {7}}}));
}

TEST(CartSync, BrowserTicksAndHitLabels) {
    panels::Panels p;
    pt_node::api::ShareInfo info;
    info.name = "Music";
    info.from_nick = "ann";
    info.id = sid(1);
    // The catalogue is where sync_cart finds the name and nick for the part, so the share is
    // listed before the first sync.
    p.catalogue.list(info);
    tree::TreeView view;
    view.purpose.value = tree::TreePurpose::Browse{sid(1)};
    view.tree =
        tree::from_manifest({{{"a"}, 5, 0, false}, {{"b"}, 6, 1, false}, {{"c"}, 7, 2, false}});
    // Two labels, but just sid(1) gets a part in this test, so the first prune has to leave one.
    p.catalogue.label_hit(sid(1), 9, "kept while the share has a part");
    p.catalogue.label_hit(sid(2), 1, "dropped");

    tree::select_all(view.tree);
    sync_cart(p, view);
    ASSERT_EQ(p.cart.shares.size(), 1u);
    EXPECT_EQ(p.cart.shares[0].name, "Music");
    EXPECT_EQ(p.cart.shares[0].nick, "ann");
    EXPECT_EQ(p.cart.count, 3u);
    EXPECT_EQ(p.cart.bytes, 18u);
    prune_hit_labels(p);
    EXPECT_EQ(p.catalogue.hit_labels().size(), 1u);

    // Unticking every file removes the share's part.
    tree::select_none(view.tree);
    // Syncing with nothing ticked acts like a set with an empty list: the part goes, not just its
    // files.
    sync_cart(p, view);
    EXPECT_TRUE(p.cart.shares.empty());
    EXPECT_EQ(p.cart.count, 0u);
    // The label outlives the part until this call, which drops it because the cart no longer holds
    // the share.
    prune_hit_labels(p);
    EXPECT_TRUE(p.catalogue.hit_labels().empty());

    // Unknown shares get placeholder names; a picker never touches the cart.
    p.catalogue.unlist(sid(1));
    // Nothing was ticked, so inverting ticks all three files again.
    tree::invert(view.tree);
    sync_cart(p, view);
    ASSERT_EQ(p.cart.shares.size(), 1u);
    EXPECT_EQ(p.cart.shares[0].name, "share");
    EXPECT_EQ(p.cart.shares[0].nick, "?");
    view.purpose.value = tree::TreePurpose::Share{};
    tree::select_none(view.tree);
    // No row is ticked now, so treating this picker as a browser would empty the cart; the count
    // staying at 3 shows that it was left alone.
    sync_cart(p, view);
    EXPECT_EQ(p.cart.count, 3u);
}

// The cart as a plain model: each part's files in the order given, a repeat
// keeping its first occurrence, parts in the order they first came.
struct Model {
    std::vector<std::pair<ShareId, Files>> parts;
    // Replaces a share's files as a whole. A known share keeps its position among the parts, a new
    // one goes to the end, and one left with no files is erased, so parts never holds an empty
    // list.
    void set(const ShareId& share, const Files& files) {
        Files kept;
        std::set<std::uint32_t> seen;
        for (const auto& f : files)
            if (seen.insert(f.first).second)
                kept.push_back(f);
        auto it =
            std::find_if(parts.begin(), parts.end(), [&](auto& p) { return p.first == share; });
        if (it == parts.end()) {
            // An unknown share with no files must not leave an empty part behind.
            if (!kept.empty())
                parts.emplace_back(share, std::move(kept));
        } else if (kept.empty()) {
            parts.erase(it);
        } else {
            it->second = std::move(kept);
        }
    }
    // Walks the parts, taking each part's size off n until n falls inside one. With parts of 2 and
    // 1 files, n = 2 fails 2 < 2, drops to 0 and hits the first file of the second part. Past the
    // end the loop runs out and nothing changes.
    void remove_nth(std::size_t n) {
        for (auto it = parts.begin(); it != parts.end(); ++it) {
            if (n < it->second.size()) {
                it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(n));
                if (it->second.empty())
                    parts.erase(it);
                // Leaving at once matters: the erase above may have invalidated the iterator that
                // the loop would step.
                return;
            }
            n -= it->second.size();
        }
    }
};

void expect_same(const Cart& c, const Model& m, const std::string& where) {
    SCOPED_TRACE(where);
    // Stops this helper when the number of parts differs, since the loop below indexes c.shares by
    // the model's size.
    ASSERT_EQ(c.shares.size(), m.parts.size());
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < m.parts.size(); ++i) {
        const auto& [share, files] = m.parts[i];
        EXPECT_EQ(c.shares[i].share, share);
        EXPECT_EQ(c.shares[i].files, files);
        std::set<std::uint32_t> distinct;
        for (const auto& f : files) {
            distinct.insert(f.first);
            bytes += f.second;
        }
        EXPECT_EQ(c.shares[i].entries,
                  std::vector<std::uint32_t>(distinct.begin(), distinct.end()));
        count += files.size();
    }
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.bytes, bytes);
}

// Two browsed shares whose entries are spread over all 32 bits and out of
// tree order, so ticks reach the cart unsorted; one file in each is had
// already and never ticked.
std::vector<pt_node::api::ManifestRow> spread_rows(std::uint32_t seed, int files) {
    std::vector<pt_node::api::ManifestRow> rows;
    for (int k = 0; k < files; ++k) {
        // Multiplying by an odd number modulo 2^32 maps distinct inputs to distinct entries but
        // scrambles their order: with seed 0, k = 0, 1, 2 give 0, 2654435761, 1013904226.
        const std::uint32_t entry = (static_cast<std::uint32_t>(k) + seed) * 2654435761u;
        rows.push_back({{"d" + std::to_string(k % 7), "f" + std::to_string(k)},
                        100u + static_cast<std::uint64_t>(k),
                        entry,
                        k == 5});
    }
    return rows;
}

// Plays each string on the cart and the model together and compares them after every key, so a
// failure's trace names the first key at which they part.
TEST(CartSync, KeySequencesKeepTheCartAsAModelDoes) {
    // a: all, n: none, i: invert, space: tick the row under the cursor,
    // j: one row down, 1/2: browse that share, x: the cart drops its first
    // file, z: its 70th.
    const char* sequences[] = {
        "a",      "an",       "ii", "i",    "ai",        " ",          "j j j ",
        "a2ia1n", "2a1i2n1n", "ax", "ixzi", "a2axz1i2i", " jj x2 a1i", "axxxxn",
    };
    for (const char* seq : sequences) {
        panels::Panels p;
        Model m;
        tree::TreeView views[2];
        for (std::uint8_t s = 0; s < 2; ++s) {
            views[s].purpose.value = tree::TreePurpose::Browse{sid(s + 1)};
            // The seeds keep k + seed apart, 0 to 299 against 1000 to 1089, so the two shares have
            // no entry in common.
            views[s].tree = tree::from_manifest(spread_rows(s * 1000u, s == 0 ? 300 : 90));
            views[s].tree.cursor = 1;
        }
        // Switching views moves just this pointer; each tree keeps its ticks while the other is
        // browsed.
        tree::TreeView* v = &views[0];
        std::string done;
        for (const char* k = seq; *k != '\0'; ++k) {
            done += *k;
            switch (*k) {
                case 'a':
                    tree::select_all(v->tree);
                    break;
                case 'n':
                    tree::select_none(v->tree);
                    break;
                case 'i':
                    tree::invert(v->tree);
                    break;
                case ' ':
                    tree::toggle_current(v->tree);
                    break;
                case 'j':
                    tree::move_cursor(v->tree, 1);
                    break;
                case '1':
                    v = &views[0];
                    break;
                case '2':
                    v = &views[1];
                    break;
                case 'x':
                    // Taken from the cart but not unticked in the tree, so the next tick key sets
                    // the part from the whole selection and a file still ticked comes back.
                    remove_nth(p.cart, 0), m.remove_nth(0);
                    break;
                case 'z':
                    remove_nth(p.cart, 69), m.remove_nth(69);
                    break;
            }
            // These are the four keys that change ticks, the blank included. The others skip the
            // sync but are still compared below.
            if (std::string_view("ani ").find(*k) != std::string_view::npos) {
                sync_cart(p, *v);
                const auto& b = std::get<tree::TreePurpose::Browse>(v->purpose.value);
                m.set(b.share, tree::selected_with_sizes(v->tree));
            }
            expect_same(p.cart, m, std::string(seq) + " after \"" + done + "\"");
        }
    }
}

TEST(CartOps, LongListsWithRepeatsKeepTheirOrder) {
    // Enough entries for the long-list sort, repeats among them, values
    // across every byte.
    Files files;
    // Gives 180 distinct numbers among 500 files, with a different size on each repeat. Entry 0
    // comes with sizes 0, 180 and 360, and the 0 must survive, so keeping a later one would show
    // in the sizes.
    for (std::uint32_t k = 0; k < 500; ++k)
        files.emplace_back((k % 180) * 2246822519u, k);
    Cart c;
    Model m;
    set(c, sid(1), "A", "ann", files);
    m.set(sid(1), files);
    expect_same(c, m, "set");
    // The first 120 files hold no repeats, as the numbers start over at k = 180.
    files.resize(120);
    set(c, sid(1), "A", "ann", files);
    m.set(sid(1), files);
    expect_same(c, m, "shorter");
    EXPECT_TRUE(contains_all(c, sid(1), {0, 119u * 2246822519u}));
    // This number was in the longer list, so finding it would mean that the shorter set left old
    // entries behind.
    EXPECT_FALSE(contains_all(c, sid(1), {120u * 2246822519u}));
    add(c, sid(1), "A", "ann", {{7, 1}, {3 * 2246822519u, 2}, {7, 3}, {1, 4}});
    // The model has no add, so the expected result is written in directly: the second 7 and the
    // number already present are left out.
    m.parts[0].second.insert(m.parts[0].second.end(), {{7, 1}, {1, 4}});
    expect_same(c, m, "add");
}

}  // namespace
}  // namespace plumtrove::cart
