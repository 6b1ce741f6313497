#include <gtest/gtest.h>

#include "app/cart.hpp"
#include "app/tree.hpp"

namespace plumtrove::cart {
namespace {

ShareId sid(std::uint8_t b) {
    ShareId s{};
    s[0] = b;
    return s;
}

// (share byte, entries in order) per part.
using Shape = std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>>;

Shape shape(const Cart& c) {
    Shape out;
    for (const CartShare& p : c.shares) {
        std::vector<std::uint32_t> e;
        for (auto& f : p.files)
            e.push_back(f.first);
        EXPECT_EQ(std::set<std::uint32_t>(e.begin(), e.end()), p.entries);
        EXPECT_FALSE(p.files.empty());
        out.emplace_back(p.share[0], e);
    }
    return out;
}

// A cart of two shares: A {1:10, 2:20}, B {7:70}.
Cart two_shares() {
    Cart c;
    add(c, sid(1), "A", "ann", {{1, 10}, {2, 20}});
    add(c, sid(2), "B", "bob", {{7, 70}});
    return c;
}

TEST(CartOps, Table) {
    struct Case {
        const char* what;
        std::function<void(Cart&)> op;
        Shape after;
        std::size_t count;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"add repeats ignored",
         [](Cart& c) {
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
             EXPECT_EQ(remove_nth(c, 2), (std::pair{sid(2), 7u}));
         },
         {{1, {1, 2}}},
         2,
         30},
        {"remove_nth inside a part",
         [](Cart& c) {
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
             add(c, sid(2), "B", "bob", {{8, UINT64_MAX}});
         },
         {{1, {1, 2}}, {2, {7, 8}}},
         4,
         UINT64_MAX},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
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
    EXPECT_FALSE(contains_all(c, sid(1), {}));
    EXPECT_FALSE(contains_all(c, sid(5), {1}));
    EXPECT_EQ(indices(c, sid(1)), (std::set<std::uint32_t>{1, 2}));
    EXPECT_TRUE(indices(c, sid(5)).empty());
    add(c, sid(1), "A", "ann", {{0, 1}});
    using Req = std::vector<std::pair<ShareId, std::vector<std::uint32_t>>>;
    EXPECT_EQ(requests(c), (Req{{sid(1), {1, 2, 0}}, {sid(2), {7}}}));
}

TEST(CartSync, BrowserTicksAndHitLabels) {
    panels::Panels p;
    pt_node::api::ShareInfo info;
    info.name = "Music";
    info.from_nick = "ann";
    p.shares[sid(1)] = info;
    tree::TreeView view;
    view.purpose.value = tree::TreePurpose::Browse{sid(1)};
    view.tree =
        tree::from_manifest({{{"a"}, 5, 0, false}, {{"b"}, 6, 1, false}, {{"c"}, 7, 2, false}});
    p.hit_labels[{sid(1), 9}] = "kept while the share has a part";
    p.hit_labels[{sid(2), 1}] = "dropped";

    tree::select_all(view.tree);
    sync_cart(p, view);
    ASSERT_EQ(p.cart.shares.size(), 1u);
    EXPECT_EQ(p.cart.shares[0].name, "Music");
    EXPECT_EQ(p.cart.shares[0].nick, "ann");
    EXPECT_EQ(p.cart.count, 3u);
    EXPECT_EQ(p.cart.bytes, 18u);
    prune_hit_labels(p);
    EXPECT_EQ(p.hit_labels.size(), 1u);

    // Unticking every file removes the share's part.
    tree::select_none(view.tree);
    sync_cart(p, view);
    EXPECT_TRUE(p.cart.shares.empty());
    EXPECT_EQ(p.cart.count, 0u);
    prune_hit_labels(p);
    EXPECT_TRUE(p.hit_labels.empty());

    // Unknown shares get placeholder names; a picker never touches the cart.
    p.shares.clear();
    tree::invert(view.tree);
    sync_cart(p, view);
    ASSERT_EQ(p.cart.shares.size(), 1u);
    EXPECT_EQ(p.cart.shares[0].name, "share");
    EXPECT_EQ(p.cart.shares[0].nick, "?");
    view.purpose.value = tree::TreePurpose::Share{};
    tree::select_none(view.tree);
    sync_cart(p, view);
    EXPECT_EQ(p.cart.count, 3u);
}

}  // namespace
}  // namespace plumtrove::cart
