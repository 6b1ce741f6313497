// The demo node's whole script fed into an App, with what the App sends
// answered by the demo: a realistic event stream from start to Stopped.

#include "../temp_dir.hpp"
#include "app_testing.hpp"
#include "demo/demo.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;

TEST(DemoEvents, TheWholeScriptShowsSafely) {
    TempDir tmp;
    AppHarness h({.demo = true});
    auto [tx, rx] = api::event_channel();
    demo::Settings s;
    s.wall = h.wall;
    s.temp_dir = tmp.path();
    demo::Demo node(std::move(tx), std::move(s));
    std::size_t events = 0;
    auto pump = [&] {
        while (auto e = rx.try_recv()) {
            h->handle_event(std::move(*e));
            ++events;
            expect_display_safe(*h);
        }
        for (auto& c : h.sent())
            node.command(std::move(c));
    };
    node.start();
    pump();
    h->follow_join = true;
    node.command(api::Command::CreateRoom{"ours"});
    for (int t = 0; t < 2400 && !::testing::Test::HasFailure(); ++t) {  // 10 minutes of script
        node.on_tick();
        h.tick();
        h.wall->advance(250ms);
        pump();
        if (t == 200)
            h->submit("hello everyone");
    }
    node.command(api::Command::Shutdown{});
    pump();
    EXPECT_TRUE(h->node_stopped);
    EXPECT_GT(events, 50u);
    EXPECT_GE(h->rooms.size(), 2u);
    EXPECT_EQ(h->buffers[h->current].name, "#ours");
}

}  // namespace
}  // namespace plumtrove::test
