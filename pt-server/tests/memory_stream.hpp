// An in-memory two-way stream for request handling tests: the server side
// is a RequestStream, the test plays the client on the other end.
#pragma once

#include <chrono>

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "notify.hpp"
#include "serve.hpp"

namespace pt_server::testing {

namespace asio = boost::asio;

// One direction: bytes in flight up to `cap`, then the writer waits.
struct Pipe {
    explicit Pipe(std::size_t cap) : cap(cap) {}
    std::mutex mu;
    std::deque<std::uint8_t> data;
    std::size_t cap;
    bool finished = false;  // the writer said no more
    bool acked = false;     // the reader took everything after the finish, or stopped
    pt_rt::Notify readable, writable, ack;

    asio::awaitable<std::expected<void, std::string>> read_exact(std::span<std::uint8_t> out) {
        std::size_t got = 0;
        while (got < out.size()) {
            {
                std::lock_guard lk(mu);
                while (got < out.size() && !data.empty()) {
                    out[got++] = data.front();
                    data.pop_front();
                }
                writable.notify_one();
                if (got < out.size() && finished)
                    co_return std::unexpected("stream finished early");
            }
            if (got < out.size())
                co_await readable.notified();
        }
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> write_all(pt_proto::ByteView b) {
        std::size_t put = 0;
        while (put < b.size()) {
            {
                std::lock_guard lk(mu);
                if (finished)
                    co_return std::unexpected("stream closed");
                while (put < b.size() && data.size() < cap)
                    data.push_back(b[put++]);
                readable.notify_one();
            }
            if (put < b.size())
                co_await writable.notified();
        }
        co_return std::expected<void, std::string>{};
    }
    std::expected<void, std::string> finish() {
        std::lock_guard lk(mu);
        if (finished)
            return std::unexpected("stream closed");
        finished = true;
        readable.notify_one();
        return {};
    }
    // The reader's side: everything there is, once the writer finished.
    asio::awaitable<pt_proto::Bytes> read_to_end(bool acknowledge = true) {
        pt_proto::Bytes out;
        for (;;) {
            {
                std::lock_guard lk(mu);
                out.insert(out.end(), data.begin(), data.end());
                data.clear();
                writable.notify_one();
                if (finished) {
                    if (acknowledge) {
                        acked = true;
                        ack.notify_one();
                    }
                    co_return out;
                }
            }
            co_await readable.notified();
        }
    }
};

class MemoryStream final : public server::RequestStream {
  public:
    MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    asio::awaitable<std::expected<void, std::string>> read_exact(
        std::span<std::uint8_t> out) override {
        co_return co_await in_->read_exact(out);
    }
    asio::awaitable<std::expected<void, std::string>> write_all(pt_proto::ByteView b) override {
        co_return co_await out_->write_all(b);
    }
    std::expected<void, std::string> finish() override { return out_->finish(); }
    asio::awaitable<void> stopped() override {
        for (;;) {
            {
                std::lock_guard lk(out_->mu);
                if (out_->acked)
                    co_return;
            }
            co_await out_->ack.notified();
        }
    }

  private:
    std::shared_ptr<Pipe> in_, out_;
};

struct StreamPair {
    std::shared_ptr<Pipe> to_server;
    std::shared_ptr<Pipe> to_client;
    MemoryStream server;
    explicit StreamPair(std::size_t reply_cap = 1 << 20)
        : to_server(std::make_shared<Pipe>(1 << 20)),
          to_client(std::make_shared<Pipe>(reply_cap)),
          server(to_server, to_client) {}
};

template <typename T>
T run_async(std::function<asio::awaitable<T>()> body) {
    asio::io_context ctx(1);
    auto fut = asio::co_spawn(ctx, body(), asio::use_future);
    ctx.run();
    return fut.get();
}

// Lets other ready handlers run before continuing.
inline asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

inline asio::awaitable<bool> settle(std::function<bool()> cond, int rounds = 100000) {
    for (int i = 0; i < rounds; ++i) {
        if (cond())
            co_return true;
        co_await yield_once();
    }
    co_return cond();
}

// The same with a limit in real time, for waits on work that leaves the run
// time (a disk write on the blocking pool), whose length depends on the load.
inline asio::awaitable<bool> settle_for(std::function<bool()> cond,
                                        std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            co_return true;
        co_await yield_once();
    }
    co_return cond();
}

}  // namespace pt_server::testing
