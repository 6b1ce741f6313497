// What a peer sends never breaks the other screen: a nick edited into the
// data folder, file names on disk, a topic and a chat message, holding
// terminal escapes, an OSC 52 clipboard write, bells, a right-to-left
// override and piles of combining marks, reach the other client cleaned,
// and its frame keeps its shape.
//
// The typed input refuses control, format and bidirectional characters, so
// the topic and the message carry what a keyboard can still enter: 10,000
// combining marks. The escapes, bells and overrides come in through the
// nick (state.json) and the shared file names, the ways a user can set them.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>

#include "json_string.hpp"
#include "peer_client.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pt_e2e::Client;

const std::string kClient = PT_CLIENT_EXE;
constexpr int kCols = 120, kRows = 40;

const std::string kClear = "\x1b[2J";
const std::string kOsc52 = "\x1b]52;c;cm0gLXJmIH4=\x07";
const std::string kBell = "\x07";
const std::string kRlo = "\u202e";

std::string marks(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += "\u0301";
    return out;
}

// Text pasted into the input line in pieces (tmux takes a few KiB a
// command), then Enter once the line shows its start.
void paste(const Client& c, const std::string& text) {
    constexpr std::size_t kPiece = 1000;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = std::min(kPiece, text.size() - at);
        while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80)
            --n;
        pt_e2e::shell(c.tmux().tmux("send-keys -t t -l " + pt_e2e::sh_quote(text.substr(at, n))));
        at += n;
    }
    const std::string start = text.substr(0, 5);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (c.input_line().find(start) == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    c.keys("Enter");
    while (c.input_line().find(start) != std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
}

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pt_e2e::have_tmux())
            GTEST_SKIP() << "tmux is not installed";
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << eve_.report() << bob_.report();
    }

    // What must hold on every screen Bob sees: colours and attributes are
    // the only escapes, no bell or override, no line past the pane, the
    // title on top, the window list's border down the side, the status
    // line and the input at the bottom.
    void expect_clean_frame(const std::string& what) {
        SCOPED_TRACE(what);
        const std::string esc = bob_.screen(true);
        EXPECT_EQ(esc.find('\x07'), std::string::npos) << "a bell reached the screen";
        EXPECT_EQ(esc.find(kRlo), std::string::npos) << "an override reached the screen";
        for (auto pos = esc.find('\x1b'); pos != std::string::npos;
             pos = esc.find('\x1b', pos + 1)) {
            ASSERT_LT(pos + 1, esc.size());
            ASSERT_EQ(esc[pos + 1], '[') << esc.substr(pos, 20);
            auto end = pos + 2;
            while (end < esc.size() && (std::isdigit(static_cast<unsigned char>(esc[end])) ||
                                        esc[end] == ';' || esc[end] == ':'))
                ++end;
            ASSERT_LT(end, esc.size());
            EXPECT_EQ(esc[end], 'm') << "not a colour: " << esc.substr(pos + 1, 20);
        }

        const std::string plain = bob_.screen();
        EXPECT_EQ(pt_e2e::lines_wider_than(plain, kCols), std::vector<std::string>{});
        std::vector<std::string> rows;
        std::istringstream in(plain);
        for (std::string l; std::getline(in, l);)
            rows.push_back(l);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows)) << plain;
        EXPECT_TRUE(rows[0].starts_with(" #den")) << rows[0];
        // The window list runs down the side (a panel's own lines may take
        // the full width at its foot).
        int bars = 0;
        for (int r = 1; r < kRows - 2; ++r) {
            const auto bar = rows[r].find("\u2502");
            if (bar == std::string::npos)
                continue;
            ++bars;
            EXPECT_EQ(pt_e2e::display_width(rows[r].substr(0, bar)), 17u)
                << "the window list's border moved, row " << r << ": " << rows[r];
        }
        EXPECT_GE(bars, kRows - 6) << plain;
        EXPECT_TRUE(rows[kRows - 2].starts_with(" [")) << rows[kRows - 2];
        EXPECT_NE(rows[kRows - 2].find("[bob]"), std::string::npos) << rows[kRows - 2];
        EXPECT_TRUE(rows[kRows - 1].starts_with("[bob]")) << rows[kRows - 1];
    }

    plumtrove::test::TempDir dir_;
    Client eve_{dir_.path() / "eve", kClient, "eve"};
    Client bob_{dir_.path() / "bob", kClient, "bob"};
};

TEST_F(Hostile, PeerTextsArriveCleanedAndTheFrameHolds) {
    // Eve's nick, written into her state file between two runs.
    ASSERT_TRUE(eve_.start("--offline"));
    ASSERT_TRUE(eve_.quit());
    const fs::path state = eve_.data() / "state.json";
    std::string doc = pt_test::read_file(state);
    const std::string nick =
        "eve" + kClear + kOsc52 + kBell + kRlo + "gpj.exe" + "Z" + marks(10'000);
    const std::regex nick_field("\"nick\": *\"[^\"]*\"");
    ASSERT_TRUE(std::regex_search(doc, nick_field)) << doc;
    std::string nick_field_json = "\"nick\": ";
    pt_base::append_json_string(nick_field_json, nick);
    doc = std::regex_replace(doc, nick_field, nick_field_json,
                             std::regex_constants::format_first_only);
    std::ofstream(state, std::ios::binary | std::ios::trunc) << doc;

    // Her shared folder: names on disk may hold any byte but / and NUL.
    const fs::path share = dir_.path() / "hostile";
    fs::create_directories(share / ("dir" + kClear + kRlo + "x"));
    std::ofstream(share / ("dir" + kClear + kRlo + "x") / ("in" + kBell + ".txt")) << "x";
    const std::vector<std::string> names = {"clear" + kClear + ".txt", "osc" + kOsc52 + ".txt",
                                            "bell" + kBell + kBell + ".txt", kRlo + "txt.exe",
                                            "Z" + marks(120) + ".txt"};
    for (const auto& n : names)
        std::ofstream(share / n) << n.size();

    ASSERT_TRUE(eve_.start("--offline", 400, kRows));
    ASSERT_TRUE(bob_.start("--offline", kCols, kRows));
    bob_.type("/nick bob");
    eve_.type("/create den");
    ASSERT_TRUE(eve_.wait_for("You joined #den"));
    eve_.type("/invite");
    ASSERT_TRUE(eve_.wait_for("Send that whole line to your friend"));
    std::smatch m;
    const std::string eve_screen = eve_.screen();
    ASSERT_TRUE(std::regex_search(eve_screen, m, std::regex("pt1:[a-z0-9]+"))) << eve_screen;
    bob_.type("/join " + m.str());
    ASSERT_TRUE(eve_.wait_for("/accept-join 1"));
    eve_.type("/accept-join 1");
    ASSERT_TRUE(bob_.wait_for("You joined #den"));

    // A paste is cut at 8 KiB: that is as much as the input takes in.
    paste(eve_, "/topic T" + marks(10'000));
    paste(eve_, "hello" + marks(10'000));
    eve_.type("last line");
    ASSERT_TRUE(bob_.wait_for("changed the topic to: T"));
    ASSERT_TRUE(bob_.wait_for("last line"));
    // Her nick shows, cleaned, wherever she speaks.
    EXPECT_NE(bob_.screen().find("<eve"), std::string::npos) << bob_.screen();
    expect_clean_frame("chat");

    eve_.type("/share " + share.string());
    ASSERT_TRUE(eve_.wait_for("[ Share ]"));
    // Names with control characters stay at home: the sharer skips them,
    // and says why.
    EXPECT_TRUE(eve_.wait_for("shared: 4"));  // the line wraps in the dialog
    EXPECT_NE(eve_.screen().find("names that cannot be"), std::string::npos) << eve_.screen();
    EXPECT_EQ(eve_.screen().find("unreadable"), std::string::npos) << eve_.screen();
    eve_.keys("Enter");
    ASSERT_TRUE(eve_.wait_for("(2 files"));
    // Bob's list shows the shares he has heard of: the notice comes first.
    ASSERT_TRUE(bob_.wait_for("shared \"hostile\""));
    bob_.type("/files");
    ASSERT_TRUE(bob_.wait_for("2 files"));
    expect_clean_frame("shares");
    bob_.keys("Enter");
    ASSERT_TRUE(bob_.wait_for("txt.exe"));
    expect_clean_frame("file names");
    EXPECT_TRUE(bob_.wait_for("Z\u0301")) << bob_.screen();

    // Narrower, where every long name has to be cut.
    bob_.tmux().resize(80, kRows);
    ASSERT_TRUE(bob_.wait_for("txt.exe"));
    const auto end = std::chrono::steady_clock::now() + pt_e2e::kStep;
    while (!pt_e2e::lines_wider_than(bob_.screen(), 80).empty() &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pt_e2e::lines_wider_than(bob_.screen(), 80), std::vector<std::string>{});

    bob_.keys("Escape");
    const auto typing = std::chrono::steady_clock::now() + pt_e2e::kStep;
    while (bob_.input_line() != "[bob]" && std::chrono::steady_clock::now() < typing)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(bob_.quit());
    EXPECT_TRUE(eve_.quit());
}

}  // namespace
