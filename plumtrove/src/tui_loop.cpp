#include "tui_loop.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "app/app.hpp"
#include "app/frame_layout.hpp"
#include "backend.hpp"
#include "notify.hpp"
#include "screen/screen.hpp"
#include "select.hpp"
#include "task.hpp"
#include "term/term.hpp"
#include "term/term_reader.hpp"
#include "term/term_signal.hpp"
#include "terminal.hpp"
#include "time.hpp"

namespace plumtrove {
namespace {

namespace api = pt_node::api;
using app::App;
using app::TermAction;

constexpr std::string_view kTarget = "plumtrove";
constexpr auto kTickPeriod = std::chrono::milliseconds(250);
// The deadline wait when nothing is pending: long enough to cost nothing.
constexpr auto kIdleDeadline = std::chrono::hours(1);

// What woke the loop, in the order the sources are served.
struct TermInput {
    TermItem item;
};
struct NodeInput {
    std::optional<api::Event> event;  // none: the channel has closed
};
struct TickInput {};
struct DeadlineInput {};
struct SignalInput {};
struct InputEnded {};
using Woken = std::variant<TermInput, InputEnded, NodeInput, TickInput, DeadlineInput, SignalInput>;

// The session's sources. Member order is destruction order reversed: the
// signal listener and the tick go first, then the reader thread is stopped
// and joined, then its receiver; the notifications outlive them all.
struct Sources {
    pt_rt::Notify term_wake;
    pt_rt::Notify signal_wake;
    std::atomic<bool> signalled{false};
    TermReader reader;
    pt_rt::Clock& clock;
    pt_rt::Interval tick;
    TermSignal signals = TermSignal::create();
    pt_rt::Task<void> signal_task;

    Sources(TermReader r, pt_rt::Clock& c) : reader(std::move(r)), clock(c), tick(kTickPeriod, c) {}
};

boost::asio::awaitable<void> listen_signals(TermSignal& signals, std::atomic<bool>& flag,
                                            pt_rt::Notify& wake) {
    co_await signals.recv();
    flag.store(true);
    wake.notify_one();
}

// The first ready source in priority order, taking nothing from the others.
std::optional<Woken> try_sources(Sources& s, api::EventRx& events, bool node_open,
                                 pt_rt::Instant deadline) {
    TermItem item;
    switch (s.reader.receiver.try_recv(item)) {
        case Recv::Item:
            return Woken{TermInput{std::move(item)}};
        case Recv::Closed:
            return Woken{InputEnded{}};
        case Recv::Empty:
            break;
    }
    if (node_open) {
        if (auto v = events.on_recv().try_take())
            return Woken{NodeInput{std::move(*v)}};
    }
    if (s.tick.on_tick().try_take())
        return Woken{TickInput{}};
    if (s.clock.now() >= deadline)
        return Woken{DeadlineInput{}};
    if (s.signalled.exchange(false))
        return Woken{SignalInput{}};
    return std::nullopt;
}

// Waits for the first source in priority order. A branch that wins the wait
// keeps what it took; a wake by a notification only says "look again".
boost::asio::awaitable<Woken> next_source(Sources& s, api::EventRx& events, bool node_open,
                                          pt_rt::Instant deadline) {
    for (;;) {
        if (auto w = try_sources(s, events, node_open, deadline))
            co_return std::move(*w);
        if (node_open) {
            auto r = co_await pt_rt::select_ordered(
                s.term_wake.on_notified(), events.on_recv(), s.tick.on_tick(),
                pt_rt::until(deadline, s.clock), s.signal_wake.on_notified());
            if (r.index() == 1)
                co_return Woken{NodeInput{std::move(std::get<1>(r))}};
            if (r.index() == 2)
                co_return Woken{TickInput{}};
            if (r.index() == 3)
                co_return Woken{DeadlineInput{}};
        } else {
            auto r = co_await pt_rt::select_ordered(s.term_wake.on_notified(), s.tick.on_tick(),
                                                    pt_rt::until(deadline, s.clock),
                                                    s.signal_wake.on_notified());
            if (r.index() == 1)
                co_return Woken{TickInput{}};
            if (r.index() == 2)
                co_return Woken{DeadlineInput{}};
        }
        // A notification: the next try takes what it announced.
    }
}

// Hands one terminal item to the App; an input error is given back.
std::optional<pt_base::Error> feed_term(App& app, TermItem item) {
    if (auto* err = std::get_if<pt_base::Error>(&item))
        return std::move(*err);
    auto& ev = std::get<pt_tui::Event>(item);
    if (auto* k = std::get_if<pt_tui::Key>(&ev))
        app.handle_key(*k);
    else if (auto* m = std::get_if<pt_tui::Mouse>(&ev))
        app.handle_mouse(*m);
    else if (auto* p = std::get_if<pt_tui::Paste>(&ev))
        app.handle_paste(p->text);
    // Focus and resize need nothing: the next draw adapts to a new size.
    return std::nullopt;
}

void ring_bell() {
    [[maybe_unused]] auto st = pt_tui::write_all(1, "\x07");
}

boost::asio::awaitable<pt_base::Status> passes(App& app, api::EventRx& events, config::Saver& saver,
                                               pt_tui::Terminal& terminal, Sources& s,
                                               const TuiHooks& hooks) {
    pt_rt::Clock& clock = app.clock;
    bool redraw = true;
    bool changed = true;
    bool node_open = true;
    for (;;) {
        if (changed)
            app.refresh_title();

        auto actions = std::exchange(app.term_actions, {});
        for (auto& a : actions) {
            if (auto* m = a.as<TermAction::SetMouse>()) {
                term::set_mouse(m->on);
            } else if (a.is<TermAction::Clear>()) {
                if (auto st = terminal.clear(); !st)
                    co_return st;
            } else if (a.is<TermAction::Bell>()) {
                ring_bell();
            } else if (auto* t = a.as<TermAction::SetTitle>()) {
                term::set_title(t->text);
            }
        }
        if (!actions.empty())
            redraw = true;

        if (redraw) {
            auto frame = [&](pt_tui::Frame& f) {
                app.before_frame();
                app.after_frame(screen::draw(app, f));
            };
            if (auto st = terminal.draw(frame); !st)
                co_return st;
            redraw = false;
            if (hooks.after_draw)
                hooks.after_draw();
        }

        if (app.save_settings(saver))
            redraw = true;

        if (app.node_stopped)
            co_return pt_base::Status{};

        // The search overlay's pending query is due at its time (at once
        // when that has passed); otherwise the wait costs nothing.
        const pt_rt::Instant deadline = app.search_due().value_or(clock.now() + kIdleDeadline);

        Woken w = co_await next_source(s, events, node_open, deadline);
        if (auto* in = std::get_if<TermInput>(&w)) {
            if (auto err = feed_term(app, std::move(in->item)))
                co_return std::unexpected(std::move(*err));
            for (std::size_t handled = 1; handled < kInputBurst && !app.node_stopped; ++handled) {
                TermItem item;
                if (s.reader.receiver.try_recv(item) != Recv::Item)
                    break;  // empty, or ended: the next pass sees the end
                if (auto err = feed_term(app, std::move(item)))
                    co_return std::unexpected(std::move(*err));
            }
            redraw = true;
            changed = true;
        } else if (std::holds_alternative<InputEnded>(w)) {
            co_return pt_base::Status{};
        } else if (auto* node = std::get_if<NodeInput>(&w)) {
            if (!node->event) {
                node_open = false;
                PT_ERROR(kTarget, "node event channel closed");
                app.handle_event(
                    api::Event::Notice{std::string(kLostNode), api::kNoticeProblem, std::nullopt});
            } else {
                app.handle_event(std::move(*node->event));
                for (std::size_t n = 0; n < kNodeBurst; ++n) {
                    auto more = events.try_recv();
                    if (!more)
                        break;
                    app.handle_event(std::move(*more));
                }
            }
            redraw = true;
            changed = true;
        } else if (std::holds_alternative<TickInput>(w)) {
            if (app.on_tick())
                redraw = true;
            if (app.poll_search(clock.now()))
                redraw = true;
            changed = redraw;
            // Ticks missed while busy are skipped, not caught up.
            s.tick.reset();
        } else if (std::holds_alternative<DeadlineInput>(w)) {
            if (app.poll_search(clock.now()))
                redraw = true;
            changed = redraw;
        } else {
            co_return pt_base::Status{};  // a console signal
        }
    }
}

boost::asio::awaitable<pt_base::Status> session(App& app, api::EventRx& events,
                                                config::Saver& saver, pt_tui::Terminal& terminal,
                                                const TuiHooks& hooks) {
    Sources s(spawn_term_reader(), app.clock);
    s.reader.receiver.set_notify([wake = &s.term_wake] { wake->notify_one(); });
    auto ex = co_await boost::asio::this_coro::executor;
    s.signal_task = pt_rt::spawn(ex, listen_signals(s.signals, s.signalled, s.signal_wake));
    auto result = co_await passes(app, events, saver, terminal, s, hooks);
    // The listener holds references into `s`: it must be over before `s` goes.
    s.signal_task.abort();
    [[maybe_unused]] auto joined = co_await s.signal_task.join();
    co_return result;
}

}  // namespace

boost::asio::awaitable<pt_base::Status> run_tui(App& app, api::EventRx& events,
                                                config::Saver& saver, TuiHooks hooks) {
    term::install_panic_hook();
    if (auto st = term::enter(app.mouse); !st)
        co_return st;
    auto size = pt_tui::terminal_size();
    if (!size) {
        term::restore();
        co_return std::unexpected(size.error());
    }
    pt_tui::FdSink sink(1);
    pt_tui::Terminal terminal(sink, *size);
    if (auto st = terminal.clear(); !st) {
        term::restore();
        co_return st;
    }
    term::Guard guard;
    co_return co_await session(app, events, saver, terminal, hooks);
}

}  // namespace plumtrove
