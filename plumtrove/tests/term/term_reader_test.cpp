/*
 * Checks how terminal input reaches the client: first the function that folds fast runs of key
 * presses into one paste, then the thread that reads events and sends them over a channel. The
 * thread tests feed raw bytes through a pipe and look at the items received, at the closing of the
 * channel and at the thread's end. The pipe and the event source are declared before the reader,
 * so the reader's guard joins the thread before they go away.
 */
#include "term/term_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace plumtrove {
namespace {

using namespace std::chrono_literals;
using pt_tui::Event;
using pt_tui::Key;
using pt_tui::KeyCode;

// Key presses for a typed string: '\n' is Enter, '\t' is Tab.
std::vector<Event> typed(std::string_view s) {
    // Input must be ASCII, since each byte becomes one key. The cast to unsigned char keeps a byte
    // above 127 from turning into a huge code point where char is signed.
    std::vector<Event> out;
    for (char c : s) {
        if (c == '\n')
            out.emplace_back(Key::of(KeyCode::Enter));
        else if (c == '\t')
            out.emplace_back(Key::of(KeyCode::Tab));
        else
            out.emplace_back(Key::chr(static_cast<unsigned char>(c)));
    }
    return out;
}

std::vector<Event> cat(std::initializer_list<std::vector<Event>> parts) {
    std::vector<Event> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string show(const std::vector<Event>& evs) {
    std::string s;
    for (auto& e : evs)
        s += pt_tui::describe(e) + " ";
    return s;
}

TEST(CoalescePasteBurst, Table) {
    const Event mouse = pt_tui::Mouse{pt_tui::MouseKind::Down, pt_tui::MouseButton::Left, 1, 2, 0};
    const std::string a23(23, 'a'), a24(24, 'a');
    struct Case {
        const char* name;
        std::vector<Event> in, want;
    };
    // Two rules decide. A run without Enter becomes a paste from 24 characters on; the tab row has
    // 17 letters and 7 tabs, just enough. A run with Enter becomes a paste if anything follows the
    // Enter or at least four characters come before it, so abc and Enter stay keys. A key that is
    // not text, or a mouse event, ends the run, and each side is judged alone: abcd before the
    // mouse event has no Enter and stays as keys.
    const Case cases[] = {
        {"empty", {}, {}},
        {"single enter stays a key", typed("\n"), typed("\n")},
        {"three letters and enter stay keys", typed("abc\n"), typed("abc\n")},
        {"four letters and enter are a paste", typed("abcd\n"), {pt_tui::Paste{"abcd\n"}}},
        {"enter then a letter", typed("\nx"), {pt_tui::Paste{"\nx"}}},
        {"two enters", typed("\n\n"), {pt_tui::Paste{"\n\n"}}},
        {"23 letters stay keys", typed(a23), typed(a23)},
        {"24 letters are a paste", typed(a24), {pt_tui::Paste{a24}}},
        {"tabs count as characters",
         typed("ab\tcd\tef\tgh\tij\tkl\tmn\topq"),
         {pt_tui::Paste{"ab\tcd\tef\tgh\tij\tkl\tmn\topq"}}},
        {"a mouse event splits runs", cat({typed("abcd"), {mouse}, typed("\nx")}),
         cat({typed("abcd"), {mouse}, {pt_tui::Paste{"\nx"}}})},
        {"ctrl letter ends the run",
         cat({typed("abc\nd"), {Key::chr('x', pt_tui::kCtrl)}, typed("\n")}),
         {pt_tui::Paste{"abc\nd"}, Key::chr('x', pt_tui::kCtrl), Key::of(KeyCode::Enter)}},
        {"alt letter, ctrl tab and alt enter pass through",
         {Key::chr('a', pt_tui::kAlt), Key::of(KeyCode::Tab, pt_tui::kCtrl),
          Key::of(KeyCode::Enter, pt_tui::kAlt)},
         {Key::chr('a', pt_tui::kAlt), Key::of(KeyCode::Tab, pt_tui::kCtrl),
          Key::of(KeyCode::Enter, pt_tui::kAlt)}},
        {"altgr and ctrl-enter are text",
         {Key::chr(U'\u20ac', pt_tui::kCtrl | pt_tui::kAlt), Key::of(KeyCode::Enter, pt_tui::kCtrl),
          Key::chr('z', pt_tui::kShift)},
         {pt_tui::Paste{"\xe2\x82\xac\nz"}}},
        {"other keys end the run", cat({typed("ab"), {Key::of(KeyCode::Left)}, typed("cd")}),
         cat({typed("ab"), {Key::of(KeyCode::Left)}, typed("cd")})},
    };
    for (const auto& c : cases) {
        auto got = coalesce_paste_burst(c.in);
        EXPECT_EQ(got, c.want) << c.name << ": got " << show(got);
    }
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        r = p[0];
        w = p[1];
    }
    ~Pipe() {
        if (w >= 0)
            ::close(w);
        ::close(r);
    }
    void put(std::string_view s) { ASSERT_TRUE(pt_tui::write_all(w, s)); }
};

// Everything the reader sends until the channel closes (or 5 s pass).
std::vector<TermItem> drain(TermReceiver& rx) {
    std::vector<TermItem> items;
    for (;;) {
        TermItem it;
        auto r = rx.recv_for(5000ms, it);
        // A timeout ends the loop just as closing does, so a stuck reader fails the caller's count
        // check instead of hanging the test.
        if (r != Recv::Item)
            break;
        items.push_back(std::move(it));
    }
    return items;
}

TEST(TermReader, BurstFoldedThenErrorThenClose) {
    Pipe p;
    pt_tui::EventSource src(p.r, false);
    // A key release (kitty form) is dropped; the typed line is one burst.
    p.put("hello world\r\x1b[97;1:3u\x1b[A");
    ::close(p.w);
    // Closing the write end gives the reader its end of input; -1 keeps the destructor from
    // closing the number again.
    p.w = -1;
    auto reader = spawn_term_reader(src);
    auto items = drain(reader.receiver);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<Event>(items[0]), Event(pt_tui::Paste{"hello world\n"}));
    EXPECT_EQ(std::get<Event>(items[1]), Event(Key::of(KeyCode::Up)));
    EXPECT_EQ(std::get<pt_base::Error>(items[2]).message(), "terminal input ended");
    TermItem it;
    EXPECT_EQ(reader.receiver.try_recv(it), Recv::Closed);
}

TEST(TermReader, ReleasesOnlySendNothing) {
    Pipe p;
    pt_tui::EventSource src(p.r, false);
    auto reader = spawn_term_reader(src);
    p.put("\x1b[97;1:3u\x1b[98;1:3u");
    p.put("q");
    TermItem it;
    // The first item must already be the q: an empty batch left by the two releases would show up
    // here instead.
    ASSERT_EQ(reader.receiver.recv_for(5000ms, it), Recv::Item);
    EXPECT_EQ(std::get<Event>(it), Event(Key::chr('q')));
}

TEST(TermReader, GuardStopsAnIdleReader) {
    Pipe p;
    pt_tui::EventSource src(p.r, false);
    auto start = std::chrono::steady_clock::now();
    { auto reader = spawn_term_reader(src); }  // the guard joins here
    // Within a poll interval or so; generous so that a loaded CI machine passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The threads of this process.
std::size_t thread_count() {
    std::error_code ec;
    std::size_t n = 0;
    // Linux lists one entry per thread in this folder. If it cannot be read the loop ends at once
    // and the count is 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// With the receiver gone, the reader ends its thread by itself at its next
// input, before the guard asks it to stop.
TEST(TermReader, DroppedReceiverEndsTheThread) {
    Pipe p;
    pt_tui::EventSource src(p.r, false);
    // Counted after the event source exists, so the difference is the reader's thread alone.
    const std::size_t before = thread_count();
    auto reader = spawn_term_reader(src);
    ASSERT_EQ(thread_count(), before + 1);
    { TermReceiver gone = std::move(reader.receiver); }
    p.put("x");
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The guard in reader is still alive and has not asked for a stop, so a falling count means
    // the thread ended by itself. The byte is needed because the reader notices the missing
    // receiver only when it has something to send.
    while (thread_count() > before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(thread_count(), before) << "the reader thread still runs with nobody to read";
}

}  // namespace
}  // namespace plumtrove
