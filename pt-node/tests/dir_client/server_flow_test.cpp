// Nodes against pt-server running as a process: setting the server,
// publishing, listing, looking names up, re-publishing, unpublishing, the
// refresh and recovering a lost sequence number; and the relay paths to a
// server that is also a private relay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "../../../tests/e2e/process.hpp"
#include "dir_client/dir_state.hpp"
#include "dir_client/lookup.hpp"
#include "dir_client/publish.hpp"
#include "dir_client/transport.hpp"
#include "exec/exec.hpp"
#include "ids.hpp"
#include "rooms/rooms.hpp"
#include "test_net.hpp"

namespace pt_node::testing {
namespace {

using namespace std::chrono_literals;
namespace dc = dir_client;
using api::Command;
using pt_e2e::Process;

const std::string kExe = PT_SERVER_EXE;

struct Server {
    pt_test::TempDir dir{"pt_dir_server_"};
    std::unique_ptr<Process> proc;
    std::string code;
    std::string relay_url;

    explicit Server(std::vector<std::string> args) {
        args.push_back("--data-dir");
        args.push_back((dir.path() / "data").string());
        proc = std::make_unique<Process>(kExe, args);
        EXPECT_TRUE(proc->wait_out("Press Ctrl-C to stop.\n")) << proc->out() << proc->err();
        std::istringstream in(proc->out());
        const std::string code_head = "Give this code to your friends:  ";
        const std::string relay_head = "This server is ALSO your group's relay: ";
        for (std::string l; std::getline(in, l);) {
            if (l.starts_with(code_head))
                code = l.substr(code_head.size());
            if (l.starts_with(relay_head))
                relay_url = l.substr(relay_head.size());
        }
        EXPECT_TRUE(code.starts_with("pts1:")) << proc->out();
    }
    pt_proto::dir::ServerTicket ticket() const {
        return pt_proto::dir::ServerTicket::decode(code).value();
    }
};

Server offline_server() {
    return Server({"--offline", "--port", std::to_string(pt_e2e::free_port(SOCK_DGRAM))});
}

void run_cmd(TestNode& n, Command c) {
    n.run(exec::handle_command(n.core, std::move(c)));
}

bool is_notice(const api::Event& e, const std::string& text, std::uint8_t level) {
    auto* n = e.as<api::Event::Notice>();
    return n && n->text == text && n->level == level;
}

std::optional<store::PubRec> publication(TestNode& n) {
    return n.core->state.with([](core::State& s) { return s.persist.rooms.at(0).published; });
}

// The directory endpoints keep their node's executor: close them while it
// still runs, as the node's shutdown does.
void close_dir_endpoints(const std::vector<TestNode*>& nodes) {
    for (auto* n : nodes)
        if (auto* ep = n->core->dir.endpoint.get())
            n->run(ep->close());
}

TEST(DirServerFlow, SetPublishListLookUpAndUnpublish) {
    Server server = offline_server();
    TestNet net({.real_clock = true});
    auto& ann = net.add("ann");
    auto& bob = net.add("bob");
    for (auto* n : {&ann, &bob})
        n->fixture->wall->set(std::chrono::system_clock::now());
    const auto room = net.make_roommates({&ann}, "friends");
    const std::string tag = pt_proto::ids::peer_tag(server.ticket().server);

    // A code pasted with spaces and line breaks is stored in its own form.
    const std::string messy =
        "  " + server.code.substr(0, 12) + "\n " + server.code.substr(12) + " \r\n";
    ann.run(dc::cmd_set_server(ann.core, messy, ann.executor()));
    EXPECT_EQ(ann.core->state.with([](core::State& s) { return s.persist.dir_server; }),
              server.code);
    net.wait_event(ann, [&](const api::Event& e) {
        auto* d = e.as<api::Event::DirStatus>();
        return d && d->server == tag;
    });
    net.wait_event(ann, [&](const api::Event& e) {
        return is_notice(e, "Directory server " + tag + " is ready (0 rooms).", 0);
    });
    bob.run(dc::cmd_set_server(bob.core, server.code, bob.executor()));

    // Published and listed.
    run_cmd(ann, Command::PublishRoom{room, "friends", true});
    net.wait_event(ann, [&](const api::Event& e) {
        return is_notice(e,
                         "Published as \"friends\" and listed. Friends can now type /join friends "
                         "(you must approve them). It stays for 30 days and is renewed while you "
                         "are online.",
                         0);
    });
    const auto first = publication(ann);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->server, server.ticket().server.bytes);

    run_cmd(bob, Command::ListRooms{"fr"});
    auto listed =
        net.wait_event(bob, [](const api::Event& e) { return e.is<api::Event::DirRooms>(); });
    ASSERT_TRUE(listed);
    const auto& rooms = listed->as<api::Event::DirRooms>()->rooms;
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0].name, "friends");
    EXPECT_EQ(rooms[0].owner, ann.key);
    EXPECT_EQ(rooms[0].owner_fingerprint, pt_proto::ids::fingerprint_string(ann.key));

    // Looked up by name: a first visit, then a known owner.
    const std::string first_visit =
        "First time you use \"friends\" here. Its owner's fingerprint is " +
        pt_proto::ids::fingerprint_string(ann.key) +
        " - if it matters, check it with them (I will warn you if it "
        "ever changes).";
    for (int visit = 0; visit < 2; ++visit) {
        bob.collect();
        const auto seen = bob.events.size();
        bob.start(exec::handle_command(bob.core, Command::JoinByName{"#friends@"}));
        net.wait_event(bob, [](const api::Event& e) {
            return is_notice(e, "Found it. Asking the owner to let you in…", 0);
        });
        if (visit == 0) {
            // The owner is asked (the knock value is the join secret) and
            // approves; the joiner is in.
            auto asked = net.wait_event(ann, [&](const api::Event& e) {
                auto* j = e.as<api::Event::JoinRequest>();
                return j && j->room == room && j->peer == bob.key;
            });
            ASSERT_TRUE(asked);
            rooms::answer_join(*ann.core, asked->as<api::Event::JoinRequest>()->request, true);
            ASSERT_TRUE(net.wait_until(
                [&] {
                    return bob.core->state.with(
                        [&](core::State& s) { return s.rooms.contains(room); });
                },
                "bob in the room"));
        } else {
            EXPECT_TRUE(net.wait_event(bob, [](const api::Event& e) {
                return is_notice(e, "you are already in that room", 2);
            }));
        }
        bob.collect();
        int firsts = 0;
        for (auto i = seen; i < bob.events.size(); ++i)
            firsts += is_notice(bob.events[i], first_visit, 0);
        EXPECT_EQ(firsts, visit == 0 ? 1 : 0) << net.dump();
    }
    const auto pins = bob.core->state.with([](core::State& s) { return s.persist.pins; });
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].owner, ann.key.bytes);

    // Another letter case is the same name: same knock, larger seq.
    run_cmd(ann, Command::PublishRoom{room, "FRIENDS", false});
    const auto again = publication(ann);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->label, "FRIENDS");
    EXPECT_EQ(again->knock, first->knock);
    EXPECT_GT(again->seq, first->seq);
    // Another name waits for the unpublish.
    run_cmd(ann, Command::PublishRoom{room, "family", true});
    net.wait_event(ann, [](const api::Event& e) {
        return is_notice(e,
                         "this room is already published as \"FRIENDS\". Use /unpublish first, "
                         "then publish it under the new name.",
                         2);
    });

    // The refresh renews it with a new seq.
    EXPECT_TRUE(ann.run(dc::dir_refresh(ann.core)));
    EXPECT_GT(publication(ann)->seq, again->seq);

    // Unpublished: the server is told and the name is gone there.
    run_cmd(ann, Command::UnpublishRoom{room});
    net.wait_event(ann, [](const api::Event& e) {
        return is_notice(e, "\"FRIENDS\" is no longer published; the name is free again.", 0);
    });
    EXPECT_FALSE(publication(ann));
    run_cmd(bob, Command::JoinByName{"friends"});
    net.wait_event(bob, [](const api::Event& e) {
        return is_notice(e, "no room with that name on this server", 2);
    });

    // With no server set the server cannot be told. (A new publication
    // numbers its records from the clock, after the release's.)
    ann.fixture->wall->advance(2s);
    run_cmd(ann, Command::PublishRoom{room, "friends", true});
    ASSERT_TRUE(publication(ann));
    ann.run(dc::cmd_set_server(ann.core, std::nullopt, ann.executor()));
    run_cmd(ann, Command::UnpublishRoom{room});
    net.wait_event(ann, [](const api::Event& e) {
        return is_notice(e,
                         "\"friends\" is no longer accepting requests, but the server could not be "
                         "told; its listing disappears by itself within 30 days.",
                         1);
    });
    close_dir_endpoints({&ann, &bob});
}

// The saved publication is lost (the state from before publishing is put
// back) and the clock is a little behind: the first record is stale, the
// node finds its own newer one and continues after it.
TEST(DirServerFlow, RecoversALostSequenceNumber) {
    Server server = offline_server();
    TestNet net({.real_clock = true});
    auto& ann = net.add("ann");
    const auto now = std::chrono::system_clock::now();
    ann.fixture->wall->set(now);
    const auto room = net.make_roommates({&ann}, "friends");
    ann.run(dc::cmd_set_server(ann.core, server.code, ann.executor()));
    run_cmd(ann, Command::PublishRoom{room, "friends", true});
    const auto lost = publication(ann);
    ASSERT_TRUE(lost);

    ann.core->state.with([](core::State& s) { s.persist.rooms.at(0).published.reset(); });
    ann.fixture->wall->set(now - 9min);
    auto put = ann.run(dc::put_record_recover_stale(ann.core, server.ticket(), room, lost->knock,
                                                    "friends", ann.core->now_ms(), true, false));
    ASSERT_TRUE(put) << put.error().full();
    const auto* refused = std::get_if<pt_proto::dir::DirReply::Err>(&put->first.value);
    EXPECT_TRUE(std::holds_alternative<pt_proto::dir::DirReply::Stored>(put->first.value))
        << "reply kind " << put->first.value.index()
        << (refused ? ": " + dc::dir_error_text(refused->error) : std::string());
    EXPECT_EQ(put->second, lost->seq + 1);

    ann.core->state.with([](core::State& s) { s.persist.rooms.at(0).published.reset(); });
    run_cmd(ann, Command::PublishRoom{room, "friends", true});
    ASSERT_TRUE(publication(ann));
    EXPECT_EQ(publication(ann)->seq, lost->seq + 2);
    close_dir_endpoints({&ann});
}

// A node whose clock is hours ahead dates its record in the server's
// future: the refusal says that the two clocks differ, and by how much.
TEST(DirServerFlow, ARecordRefusedForAWrongClockSaysSo) {
    Server server = offline_server();
    TestNet net({.real_clock = true});
    auto& ann = net.add("ann");
    ann.fixture->wall->set(std::chrono::system_clock::now() + 3h);
    const auto room = net.make_roommates({&ann}, "friends");
    ann.run(dc::cmd_set_server(ann.core, server.code, ann.executor()));
    auto put = ann.run(dc::cmd_publish(ann.core, room, "friends", true));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(),
              "the server refused the record, as the clocks of this computer and the server "
              "differ by about 3 hours (this computer's is ahead): set this computer's clock "
              "right and publish again");
    EXPECT_FALSE(publication(ann));
    close_dir_endpoints({&ann});
}

// The server is also a private relay that lists no key: a relay-only node
// without relays of its own, and a node using that relay, reach the server
// through their restricted links and can list and look up names.
TEST(DirServerFlow, ThroughTheServersPrivateRelay) {
    Server server(
        {"--relay-http", "127.0.0.1:0", "--port", std::to_string(pt_e2e::free_port(SOCK_DGRAM))});
    ASSERT_TRUE(server.relay_url.starts_with("http://127.0.0.1:")) << server.proc->out();
    struct Case {
        const char* name;
        CoreFixture::Options options;
    };
    const std::vector<Case> cases = {
        {"relay-only, no relays", {.relay_only = true}},
        {"the server's relay as its own", {.saved_relays = {server.relay_url}}},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        auto guard = boost::asio::make_work_guard(io);
        std::thread t([&] { io.run(); });
        auto f = std::make_unique<CoreFixture>(c.options);
        f->wall->set(std::chrono::system_clock::now());
        // A step that never ends leaves its coroutines holding the node, so
        // the test cannot go on: it fails naming the step and ends at once.
        auto run = [&](const char* step, auto op) {
            auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
            if (fut.wait_for(60s) != std::future_status::ready) {
                ADD_FAILURE() << c.name << ": " << step << " did not end within 60 s\n"
                              << CoreFixture::show(f->drain()) << server.proc->out();
                std::_Exit(1);
            }
            return fut.get();
        };
        run("setting the server", dc::cmd_set_server(f->core, server.code, io.get_executor()));
        run("checking the server", dc::check_server(f->core, server.ticket()));
        run("listing the directory", dc::cmd_list_directory(f->core, ""));
        auto looked = run("looking up a name", dc::cmd_join_name(f->core, "nobody"));
        ASSERT_FALSE(looked) << c.name;
        EXPECT_EQ(looked.error().message(), "no room with that name on this server") << c.name;
        const auto events = f->drain();
        const std::string tag = pt_proto::ids::peer_tag(server.ticket().server);
        bool ready = false, listed = false;
        for (const auto& e : events) {
            ready = ready || is_notice(e, "Directory server " + tag + " is ready (0 rooms).", 0);
            listed = listed || e.is<api::Event::DirRooms>();
        }
        EXPECT_TRUE(ready && listed) << c.name << "\n" << CoreFixture::show(events);
        if (auto* ep = f->core->dir.endpoint.get())
            run("closing the endpoint", ep->close());
        f.reset();
        guard.reset();
        t.join();
    }
}

}  // namespace
}  // namespace pt_node::testing
