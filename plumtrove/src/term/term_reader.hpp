#pragma once

// The terminal reader thread: reads input in bursts, drops key releases,
// folds paste-like runs of typing into one paste event and hands the result
// to the main loop over an unbounded channel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "backend.hpp"
#include "error.hpp"
#include "event.hpp"

namespace plumtrove {

// One item from the reader: an event, or the input error that ended it.
using TermItem = std::variant<pt_tui::Event, pt_base::Error>;

namespace detail {
struct TermQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<TermItem> items;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::function<void()> notify;  // called after every send, outside the lock
};
}  // namespace detail

enum class Recv { Item, Empty, Closed };

// The receiving end. Dropping it tells the reader to stop sending.
class TermReceiver {
  public:
    explicit TermReceiver(std::shared_ptr<detail::TermQueue> q) : q_(std::move(q)) {}
    TermReceiver(TermReceiver&&) = default;
    TermReceiver& operator=(TermReceiver&&) = default;
    ~TermReceiver();

    // Takes the next item without waiting. Closed once the reader has ended
    // and every item it sent has been taken.
    Recv try_recv(TermItem& out);
    // Waits up to `timeout` for the next item.
    Recv recv_for(std::chrono::milliseconds timeout, TermItem& out);
    // `fn` runs on the reader thread after each item is queued (to wake an
    // event loop); it must not block. Set before items are expected.
    void set_notify(std::function<void()> fn);

  private:
    std::shared_ptr<detail::TermQueue> q_;
};

// Stops the reader thread and joins it when dropped.
class TermReaderGuard {
  public:
    TermReaderGuard(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
        : stop_(std::move(stop)), thread_(std::move(thread)) {}
    TermReaderGuard(TermReaderGuard&&) = default;
    TermReaderGuard& operator=(TermReaderGuard&&) = delete;
    // Blocks for at most one 50 ms poll plus handing over the current burst.
    ~TermReaderGuard();

  private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

struct TermReader {
    TermReceiver receiver;
    TermReaderGuard guard;
};

// Starts the reader thread on `source` (the process's terminal by default),
// which must outlive the guard. Exits the program when no thread can start.
TermReader spawn_term_reader(pt_tui::EventSource& source = pt_tui::events());

// Replaces each run of text-like key presses that looks like a paste (24 or
// more characters, or a line feed with 4 or more other characters or with
// anything after it) by one paste event; everything else passes unchanged.
std::vector<pt_tui::Event> coalesce_paste_burst(std::vector<pt_tui::Event> burst);

}  // namespace plumtrove
