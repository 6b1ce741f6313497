// Nodes bound inside a network namespace whose loopback delays every packet
// by 50 ms: the network check reports a round trip of about 100 ms. Skips
// without root or network namespaces.
#include <gtest/gtest.h>

#include "conn/conns.hpp"
#include "conn/netcheck.hpp"
#include "msg.hpp"
#include "netns.hpp"
#include "test_net.hpp"

namespace pt_node::conn {
using namespace core;

namespace {

using namespace std::chrono_literals;
using testing::TestNet;
using testing::TestNode;

TEST(NetNs, NetCheckShowsTheDelayedRoundTrip) {
    pt_net::test::NetLab lab({"a"}, false);
    if (!lab.ok())
        GTEST_SKIP() << lab.why();
    if (!lab.run({"ip netns exec " + lab.ns("a") + " tc qdisc add dev lo root netem delay 50ms"}))
        GTEST_SKIP() << lab.why();
    TestNet net;
    TestNode* ann = nullptr;
    TestNode* bob = nullptr;
    // The endpoints' sockets (and I/O threads) are made inside the namespace.
    lab.in("a", [&] {
        ann = &net.add("ann");
        bob = &net.add("bob");
    });
    net.make_roommates({ann, bob});
    net.give_hints(*ann, *bob);
    auto c = ann->run(ensure_conn(ann->core, bob->key));
    ASSERT_TRUE(c) << c.error().message();
    // A few round trips for the estimate to settle.
    for (int i = 0; i < 5; ++i)
        (void)ann->run(send_uni_acked(ann->core, bob->key, 1,
                                      *pt_proto::msg::to_body(pt_proto::msg::Hello{}), 10s));
    auto r = netcheck_report(*ann->core);
    ASSERT_EQ(r.peers.size(), 1u);
    EXPECT_EQ(r.peers[0].path, kPathDirect);
    ASSERT_TRUE(r.peers[0].rtt_ms);
    EXPECT_GE(*r.peers[0].rtt_ms, 90u);
    EXPECT_LE(*r.peers[0].rtt_ms, 150u);
    net.stop(*ann);
    net.stop(*bob);
}

}  // namespace
}  // namespace pt_node::conn
