/*
 * A background thread turns terminal input into queued items for the main loop. reader_loop()
 * gathers events that arrive close together into a burst, coalesce_paste_burst() folds paste-like
 * typing in it, and send() queues the results one by one. Both threads share ownership of the
 * queue, whose mutex guards the items, the callback and the two flags that tell each side the
 * other has gone. A separate atomic flag asks the reader to stop, and the guard sets it before
 * joining.
 */
#include "term/term_reader.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "utf8.hpp"

namespace plumtrove {
namespace {

using pt_tui::Event;
using pt_tui::Key;
using pt_tui::KeyCode;
using pt_tui::KeyKind;

// Also bounds how long an idle reader takes to notice the stop flag, which it checks between
// polls.
constexpr std::chrono::milliseconds kIdlePoll{50};
constexpr std::chrono::milliseconds kTypingGrace{4};
// Ends a burst under continuous input so that its events still reach the queue; a longer paste is
// therefore folded in separate pieces.
constexpr std::size_t kMaxBurst = 16384;

// The character a text-like key stands for, if it is one.
std::optional<char32_t> text_of(const Event& e) {
    const Key* k = std::get_if<Key>(&e);
    if (!k || k->kind == KeyKind::Release)
        return std::nullopt;
    bool ctrl = k->mods & pt_tui::kCtrl, alt = k->mods & pt_tui::kAlt;
    switch (k->code) {
        case KeyCode::Char:
            // Ctrl+Alt together is AltGr on some systems: still typing.
            if (ctrl == alt)
                return k->ch;
            return std::nullopt;
        case KeyCode::Tab:
            if (!ctrl && !alt)
                return U'\t';
            return std::nullopt;
        // Ctrl does not matter here, unlike for Tab: only Alt keeps Enter from counting as a line
        // feed.
        case KeyCode::Enter:
            if (!alt)
                return U'\n';
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

bool is_release(const Event& e) {
    const Key* k = std::get_if<Key>(&e);
    return k && k->kind == KeyKind::Release;
}

// Sends one item; false when the receiver has gone.
bool send(detail::TermQueue& q, TermItem item) {
    // Copied under the lock but called after it is released, so the callback may use the receiver
    // without deadlocking on the mutex.
    std::function<void()> notify;
    {
        std::lock_guard lock(q.mu);
        if (q.receiver_gone)
            return false;
        q.items.push_back(std::move(item));
        notify = q.notify;
    }
    q.cv.notify_one();
    if (notify)
        notify();
    return true;
}

// Waits for a first event, then keeps reading while more input is ready. Only when the input runs
// dry and the last kept event is text does it wait kTypingGrace for more, so an arrow key is
// passed on at once while a letter may be held for 4 ms. It returns on stop, on an input error or
// when the receiver has gone.
void reader_loop(pt_tui::EventSource& src, detail::TermQueue& q, const std::atomic<bool>& stop) {
    std::vector<Event> burst;
    while (!stop.load(std::memory_order_relaxed)) {
        auto ready = src.poll(kIdlePoll);
        if (!ready) {
            send(q, ready.error());
            return;
        }
        if (!*ready)
            continue;

        burst.clear();
        // Held back until the burst has been sent, so events read before the failure reach the
        // receiver ahead of the error.
        std::optional<pt_base::Error> err;
        for (;;) {
            auto ev = src.read();
            if (!ev) {
                err = std::move(ev.error());
                break;
            }
            if (!is_release(*ev))
                burst.push_back(std::move(*ev));
            if (stop.load(std::memory_order_relaxed) || burst.size() >= kMaxBurst)
                break;
            auto more = src.poll(std::chrono::milliseconds(0));
            if (!more) {
                err = std::move(more.error());
                break;
            }
            if (*more)
                continue;
            // Typing may be a paste arriving key by key: give it a moment.
            if (burst.empty() || !text_of(burst.back()))
                break;
            more = src.poll(kTypingGrace);
            if (!more) {
                err = std::move(more.error());
                break;
            }
            if (!*more)
                break;
        }
        for (auto& e : coalesce_paste_burst(std::move(burst))) {
            if (!send(q, std::move(e)))
                return;
        }
        burst = {};
        if (err) {
            send(q, std::move(*err));
            return;
        }
    }
}

}  // namespace

TermReceiver::~TermReceiver() {
    // A moved-from receiver has no queue left to close.
    if (!q_)
        return;
    std::lock_guard lock(q_->mu);
    q_->receiver_gone = true;
    q_->items.clear();
}

Recv TermReceiver::try_recv(TermItem& out) {
    std::lock_guard lock(q_->mu);
    if (!q_->items.empty()) {
        out = std::move(q_->items.front());
        q_->items.pop_front();
        return Recv::Item;
    }
    // Checked only once the queue is empty, so items sent before the reader ended are still
    // delivered ahead of Closed.
    return q_->sender_gone ? Recv::Closed : Recv::Empty;
}

Recv TermReceiver::recv_for(std::chrono::milliseconds timeout, TermItem& out) {
    std::unique_lock lock(q_->mu);
    // The predicate also covers sender_gone, so a reader that ends wakes the waiter early instead
    // of leaving it to sit out the timeout.
    q_->cv.wait_for(lock, timeout, [&] { return !q_->items.empty() || q_->sender_gone; });
    if (!q_->items.empty()) {
        out = std::move(q_->items.front());
        q_->items.pop_front();
        return Recv::Item;
    }
    return q_->sender_gone ? Recv::Closed : Recv::Empty;
}

void TermReceiver::set_notify(std::function<void()> fn) {
    std::lock_guard lock(q_->mu);
    q_->notify = std::move(fn);
}

TermReaderGuard::~TermReaderGuard() {
    // Must come before the join, which would otherwise wait for a loop that has no reason to end.
    // Both checks let a moved-from guard be destroyed without effect.
    if (stop_)
        stop_->store(true, std::memory_order_relaxed);
    if (thread_.joinable())
        thread_.join();
}

TermReader spawn_term_reader(pt_tui::EventSource& source) {
    auto q = std::make_shared<detail::TermQueue>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread t;
    try {
        // The queue and flag are captured as shared pointers, so they live as long as the thread
        // needs them; the source is only referenced.
        t = std::thread([&source, q, stop] {
            try {
                reader_loop(source, *q, *stop);
            } catch (...) {
                // An unexpected failure ends the reader; the main loop sees the
                // channel close.
            }
            {
                // Changed under the lock so that a waiter cannot test its predicate, miss the
                // change and then sleep through the notification.
                std::lock_guard lock(q->mu);
                q->sender_gone = true;
            }
            q->cv.notify_all();
            // One last call with no new item, so an event loop that sleeps until notified gets to
            // see Closed.
            std::function<void()> notify;
            {
                std::lock_guard lock(q->mu);
                notify = q->notify;
            }
            if (notify)
                notify();
        });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "plumtrove: could not start the terminal reader: %s\n", e.what());
        std::exit(1);
    }
    return TermReader{TermReceiver(q), TermReaderGuard(stop, std::move(t))};
}

// Collects consecutive text-like events as a run, tracking both their indexes and their UTF-8
// text. When another event or the end of the burst closes the run, flush() emits either one paste
// or the original keys, so order is preserved.
std::vector<Event> coalesce_paste_burst(std::vector<Event> burst) {
    std::vector<Event> out;
    out.reserve(burst.size());
    // The pending run: its events and the characters they stand for.
    std::size_t run_start = 0, run_len = 0;
    std::string text;
    std::size_t others = 0;  // characters other than line feed
    bool has_lf = false;
    bool after_lf = false;  // something follows the first line feed

    auto flush = [&] {
        if (run_len == 0)
            return;
        // Typing "a" then Enter gives others = 1 and nothing after the line feed, so the keys
        // stay. "abcd" then Enter has others = 4 and becomes a paste, as does "a", Enter, "b",
        // because after_lf is set.
        if (others >= 24 || (has_lf && (others >= 4 || after_lf))) {
            out.emplace_back(pt_tui::Paste{std::move(text)});
        } else {
            for (std::size_t i = run_start; i < run_start + run_len; ++i)
                out.push_back(std::move(burst[i]));
        }
        run_len = 0;
        text.clear();
        others = 0;
        has_lf = after_lf = false;
    };

    for (std::size_t i = 0; i < burst.size(); ++i) {
        if (auto c = text_of(burst[i])) {
            if (run_len == 0)
                run_start = i;
            ++run_len;
            // Tested before has_lf is updated, so the first line feed does not count as following
            // itself, while a second one does.
            if (has_lf)
                after_lf = true;
            if (*c == U'\n')
                has_lf = true;
            else
                ++others;
            pt_text::append_utf8(text, *c);
            continue;
        }
        flush();
        out.push_back(std::move(burst[i]));
    }
    flush();
    return out;
}

}  // namespace plumtrove
