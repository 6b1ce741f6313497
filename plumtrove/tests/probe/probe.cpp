// A small full-screen program on the terminal layer: it shows every input
// event it gets, logs each one as a line to the file named on its command
// line, and quits on "q". The tmux test drives it.

#include <cstdio>
#include <deque>
#include <string>

#include "term/term.hpp"
#include "term/term_reader.hpp"
#include "terminal.hpp"
#include "text/safe.hpp"

using namespace plumtrove;

// Runs a loop of draw, wait and drain over one shared deque of text lines. Each pass paints the
// lines still on screen, waits up to 250 ms for an item from the reader, then takes further items
// without waiting; an event is turned into text, written to the log and appended to the deque,
// which the next pass draws. The loop ends on a plain q, an error item, a closed channel or a
// failed draw. The log gets "ready" before the first draw and "done" at the end of a run without
// failure.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pt_tui_probe LOGFILE\n");
        return 2;
    }
    std::FILE* log = std::fopen(argv[1], "w");
    if (!log)
        return 1;
    // Flushing after every line lets another process follow the log while the probe is still
    // running; otherwise lines could sit in the stdio buffer until exit.
    auto note = [&](const std::string& line) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
    };

    term::install_panic_hook();
    if (auto st = term::enter(false); !st) {
        std::fprintf(stderr, "plumtrove: %s\n", st.error().message().c_str());
        return 1;
    }
    // Declared outside the block so that the message outlives the guard, the terminal and the
    // reader; it is printed once they have been destroyed.
    std::string failure;
    {
        term::Guard guard;
        auto size = pt_tui::terminal_size();
        if (!size) {
            failure = size.error().message();
        } else {
            pt_tui::FdSink sink(1);
            pt_tui::Terminal terminal(sink, *size);
            (void)terminal.clear();
            auto reader = spawn_term_reader();
            std::deque<std::string> shown;
            bool quit = false;
            note("ready");
            while (!quit) {
                auto st = terminal.draw([&](pt_tui::Frame& f) {
                    auto& b = f.buffer();
                    pt_tui::Rect a = f.area();
                    b.set_style(pt_tui::Rect{0, 0, a.width, 1},
                                pt_tui::Style{}.with_bg(pt_tui::colors::Blue));
                    std::string head = "probe " + std::to_string(a.width) + "x" +
                                       std::to_string(a.height) +
                                       " \xe4\xb8\xad\xe6\x96\x87 q quits";
                    b.set_stringn(0, 0, head, a.width,
                                  pt_tui::Style{}.add_modifier(pt_tui::modifier::Bold));
                    std::uint16_t y = 1;
                    for (auto& line : shown) {
                        if (y >= a.bottom())
                            break;
                        b.set_stringn(0, y++, safe::scrub(line), a.width, {});
                    }
                });
                if (!st) {
                    failure = st.error().message();
                    break;
                }
                TermItem item;
                auto r = reader.receiver.recv_for(std::chrono::milliseconds(250), item);
                while (r == Recv::Item) {
                    if (auto* err = std::get_if<pt_base::Error>(&item)) {
                        failure = err->message();
                        quit = true;
                        break;
                    }
                    auto& ev = std::get<pt_tui::Event>(item);
                    std::string text = pt_tui::describe(ev);
                    note(text);
                    shown.push_back(text);
                    // Keeps the 200 newest lines, so a long session does not grow the deque
                    // without limit.
                    if (shown.size() > 200)
                        shown.pop_front();
                    // The event was logged above, so the closing q is in the log too. A q with any
                    // modifier held does not quit.
                    if (auto* k = std::get_if<pt_tui::Key>(&ev);
                        k && k->code == pt_tui::KeyCode::Char && k->ch == U'q' && k->mods == 0) {
                        quit = true;
                        break;
                    }
                    r = reader.receiver.try_recv(item);
                }
                // After an error or a q, r is still Item and quit is already set; Closed can come
                // from either receive call.
                if (r == Recv::Closed)
                    quit = true;
            }
        }
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "plumtrove: %s\n", failure.c_str());
        return 1;
    }
    std::printf("probe: done\n");
    note("done");
    return 0;
}
