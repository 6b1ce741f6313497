// A directory server for tests: a QUIC endpoint on 127.0.0.1 accepting
// "plumtrove-dir/1" that answers each request with what the test's script
// says (a frame, or silence), and records who connected and how each
// connection was closed.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "conn/io.hpp"
#include "dir.hpp"
#include "endpoint.hpp"
#include "sign.hpp"

namespace pt_node::testing {

class FakeDirServer {
  public:
    using Script = std::function<std::optional<conn::io::Frame>(const pt_proto::dir::DirRequest&)>;

    explicit FakeDirServer(Script script, std::uint64_t max_streams_bidi = 8)
        : script_(std::move(script)), can_ask_(max_streams_bidi > 0) {
        pt_net::EndpointConfig c;
        c.alpns = {"plumtrove-dir/1"};
        c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
        c.transport.max_streams_bidi = max_streams_bidi;
        c.address_discovery = false;
        ep_ = pt_net::Endpoint::bind(std::move(c)).value();
        ticket.server = pt_proto::PeerKey{ep_.key().bytes()};
        ticket.hints = {ep_.bound_sockets().front().to_string()};
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeDirServer() {
        auto closed = boost::asio::co_spawn(io_, ep_.close(), boost::asio::use_future);
        closed.wait_for(std::chrono::seconds(5));
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    // A reply frame holding `reply`.
    static conn::io::Frame reply(const pt_proto::dir::DirReply& reply) {
        return {257, pt_proto::dir::encode(reply, 1 << 20).value()};
    }

    pt_proto::dir::ServerTicket ticket;

    int requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }
    std::vector<pt_net::CloseReason> closes() {
        std::lock_guard lk(mu_);
        return closes_;
    }
    std::vector<pt_net::PeerKey> clients() {
        std::lock_guard lk(mu_);
        return clients_;
    }
    // Connections, on any fake server of this process, that came in and
    // may still get an answer the client has not yet taken (it closes the
    // connection once it has). A client waiting on its clock for such an
    // answer is not idle: the answer comes in real time.
    static std::size_t owed() { return owed_.load(); }

  private:
    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto inc = co_await ep_.accept();
            if (!inc)
                co_return;
            boost::asio::co_spawn(io_, serve(std::move(*inc)), boost::asio::detached);
        }
    }
    // Counts one connection in owed() until it is settled, however the
    // coroutine ends.
    class Owed {
      public:
        explicit Owed(bool counted) : counted_(counted) {
            if (counted_)
                ++owed_;
        }
        ~Owed() { settle(); }
        Owed(const Owed&) = delete;
        Owed& operator=(const Owed&) = delete;
        void settle() {
            if (std::exchange(counted_, false))
                --owed_;
        }

      private:
        bool counted_;
    };

    boost::asio::awaitable<void> serve(pt_net::Incoming inc) {
        // Without stream credit the client cannot ask: nothing is owed.
        Owed owed(can_ask_);
        auto conn = co_await inc.accept();
        if (!conn)
            co_return;
        {
            std::lock_guard lk(mu_);
            clients_.push_back(conn->remote_key());
        }
        auto s = co_await conn->accept_bi();
        if (s) {
            const conn::io::CapFn cap = conn::io::cap_of(16384);
            auto frame = co_await conn::io::read_frame_capped(s->second, cap);
            if (frame) {
                auto req = pt_proto::dir::decode_request(frame->body, 16384);
                {
                    std::lock_guard lk(mu_);
                    ++requests_;
                }
                auto out = req ? script_(*req) : std::nullopt;
                if (out) {
                    (void)co_await conn::io::write_frame(s->first, out->kind, out->body);
                    (void)s->first.finish();
                } else {
                    owed.settle();  // silence: the client waits out its limit
                }
            }
        }
        if (!s)
            owed.settle();
        auto why = co_await conn->closed();
        std::lock_guard lk(mu_);
        closes_.push_back(why);
    }

    Script script_;
    // The endpoint goes before the context whose executor it keeps.
    boost::asio::io_context io_;
    pt_net::Endpoint ep_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
        io_.get_executor()};
    std::thread thread_;
    std::mutex mu_;
    int requests_ = 0;
    std::vector<pt_net::CloseReason> closes_;
    std::vector<pt_net::PeerKey> clients_;
    bool can_ask_;
    inline static std::atomic<std::size_t> owed_{0};
};

}  // namespace pt_node::testing
