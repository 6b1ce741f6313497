// A whole session of node events replayed from a file, its windows and
// flashes compared with a reviewed dump.
//
// events-replay.jsonl holds one event per line in the node interface's JSON
// debug form; lines starting with "#" are comments and lines starting with
// "!" drive the App between events:
//   !end-snapshot      the events so far are the start-up snapshot
//   !switch N          select window N (counted from 1, as the user does)
//   !close-dm HEXKEY   close the private window with that peer
// The clock moves 5 s before each event, so every bell that may ring does.
// Set PT_UPDATE_GOLDEN=1 to write the dump over the golden file after
// reviewing the difference.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_testing.hpp"
#include "test_files.hpp"

namespace plumtrove::test {
namespace {

using namespace std::chrono_literals;

const std::string kDir = PT_TESTDATA_DIR;

using pt_test::read_file;

const char* level_name(app::NoticeLevel l) {
    static const char* const names[] = {"info",  "ok",      "warn",      "error",
                                        "alert", "arrival", "departure", "accent"};
    return names[static_cast<int>(l)];
}

const char* activity_name(app::Activity a) {
    static const char* const names[] = {"none", "low", "medium", "high"};
    return names[static_cast<int>(a)];
}

std::string kind_name(const app::BufferKind& k) {
    if (k.is<app::BufferKind::Status>())
        return "status";
    if (k.is<app::BufferKind::Room>())
        return "room";
    if (k.is<app::BufferKind::Private>())
        return "private";
    return "transfers";
}

std::string line_dump(const app::Line& line) {
    std::string out;
    const auto& k = line.kind;
    auto chat = [&](const char* what, const auto& c) {
        out = std::string(what) + (c.own ? " own" : "") + (c.mention ? " mention" : "") + " c" +
              std::to_string(c.color) + " <" + c.nick + "> " + c.text;
    };
    if (const auto* c = k.as<app::LineKind::Chat>())
        chat("chat", *c);
    else if (const auto* a = k.as<app::LineKind::Action>())
        chat("action", *a);
    else if (const auto* n = k.as<app::LineKind::Notice>())
        out = std::string("notice ") + level_name(n->level) + ": " + n->text;
    else if (const auto* t = k.as<app::LineKind::Text>())
        out = std::string(t->dim ? "dim: " : "text: ") + t->text;
    if (line.delivery) {
        static const char* const states[] = {"pending", "delivered", "failed"};
        out += "  [#" + std::to_string(line.delivery->number) + " " +
               states[static_cast<int>(line.delivery->state)] + "]";
    }
    return out;
}

std::string dump(const app::App& a) {
    std::string out;
    for (std::size_t w = 0; w < a.buffers.size(); ++w) {
        const auto& b = a.buffers[w];
        out += "== window " + std::to_string(w + 1) + " " + b.name + " (" + kind_name(b.kind) +
               ", activity " + activity_name(b.activity) + ")" +
               (w == a.current ? " current" : "") + "\n";
        for (const auto& l : b.lines)
            out += "  " + line_dump(l) + "\n";
    }
    return out;
}

struct Replay {
    AppHarness h;
    std::string flashes;
    std::size_t bells = 0;
    std::size_t step = 0;

    void event(api::Event e) {
        ++step;
        h.clock.advance(5s);
        const std::string name(api::name_of(e));
        h->flash.reset();
        h->handle_event(std::move(e));
        if (h->flash)
            flashes += "  after " + std::to_string(step) + " " + name + ": " + *h->flash + "\n";
        bells += h.bells();
        expect_display_safe(*h);
    }
};

TEST(Replay, ASessionMatchesTheReviewedDump) {
    std::istringstream in(read_file(kDir + "/events-replay.jsonl"));
    ASSERT_TRUE(in.str().size() > 0) << "missing events-replay.jsonl";
    Replay r;
    std::vector<std::string> snapshot;
    bool in_snapshot = true;
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#')
            continue;
        if (text[0] == '!') {
            std::istringstream words(text.substr(1));
            std::string verb, arg;
            words >> verb >> arg;
            if (verb == "end-snapshot") {
                in_snapshot = false;
                // The same snapshot again (as after /nick) adds nothing.
                const std::string before = dump(*r.h);
                const auto flashes = r.flashes;
                const auto bells = r.bells;
                for (const auto& s : snapshot)
                    r.event(*api::event_from_json(s));
                EXPECT_EQ(dump(*r.h), before);
                EXPECT_EQ(r.bells, bells);
                r.flashes = flashes;
                r.step -= snapshot.size();
            } else if (verb == "switch") {
                r.h->switch_to(std::stoul(arg) - 1);
            } else if (verb == "close-dm") {
                api::PeerKey key;
                for (std::size_t i = 0; i < 32; ++i)
                    key.bytes[i] =
                        static_cast<std::uint8_t>(std::stoul(arg.substr(2 * i, 2), nullptr, 16));
                r.h->close_dm(key);
            } else {
                FAIL() << "unknown directive " << text;
            }
            continue;
        }
        auto e = api::event_from_json(text);
        ASSERT_TRUE(e) << e.error().full() << "\n" << text;
        if (in_snapshot)
            snapshot.push_back(text);
        r.event(std::move(*e));
    }

    std::string actual = dump(*r.h);
    actual += "== flashes\n" + r.flashes;
    actual += "== bells " + std::to_string(r.bells) + "\n";
    actual += "== clipboard\n";
    for (const auto& c : r.h.system_clip->copied)
        actual += "  " + c + "\n";
    actual += std::string("== stopped ") + (r.h->node_stopped ? "yes" : "no") + "\n";

    const std::string golden_path = kDir + "/events-replay.golden";
    if (const char* update = std::getenv("PT_UPDATE_GOLDEN");
        update && std::string(update) == "1") {
        std::ofstream(golden_path, std::ios::binary) << actual;
        GTEST_SKIP() << "wrote " << golden_path;
    }
    EXPECT_EQ(actual, read_file(golden_path));
}

}  // namespace
}  // namespace plumtrove::test
