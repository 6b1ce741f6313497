/*
 * Gives coroutine tests cooperative waiting, connected loopback endpoints and a searchable log.
 * Each network helper builds on the one before: loopback_endpoint binds one end, linked_pair joins
 * two, and uni_pair opens a stream over such a connection, with failures handed back as error
 * results. LogCapture stands apart, as one process-wide logger that keeps its output in memory.
 */
#include "node_testing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatch.hpp"
#include "filter.hpp"
#include "log_fixture.hpp"

namespace pt_node::testing {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> yield_now() {
    // Posting queues the continuation instead of running it inline, which is what gives handlers
    // already waiting their turn.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<bool> settle(std::function<bool()> cond, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (cond())
            co_return true;
        co_await yield_now();
    }
    // One last check follows the final yield: with `rounds` 2, `cond` is tested up to three times
    // around two yields, and with 0 it is tested once.
    co_return cond();
}

pt_base::Result<pt_net::Endpoint> loopback_endpoint() {
    pt_net::EndpointConfig c;
    c.alpns = {"plumtrove/1"};
    c.transport = pt_net::node_transport_config();
    c.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
    c.address_discovery = false;
    return pt_net::Endpoint::bind(std::move(c));
}

asio::awaitable<pt_base::Result<LinkedPair>> linked_pair() {
    auto a = loopback_endpoint();
    if (!a)
        co_return std::unexpected(a.error());
    auto b = loopback_endpoint();
    if (!b)
        co_return std::unexpected(b.error());
    // The lambda is a named local because its coroutine reaches `b` through the closure, which
    // must stay alive until the await below finishes.
    auto accept = [&]() -> asio::awaitable<pt_base::Result<pt_net::Connection>> {
        auto in = co_await b->accept();
        if (!in)
            co_return std::unexpected(in.error());
        co_return co_await in->accept();
    };
    pt_net::NodeAddr to{b->key(), b->bound_sockets(), {}};
    // Both sides run at once because the handshake needs each end to take part; awaiting the dial
    // alone first could leave it waiting on an accept not yet started.
    auto [dial, acc] = co_await (a->connect(to, "plumtrove/1") && accept());
    if (!dial)
        co_return std::unexpected(dial.error());
    if (!acc)
        co_return std::unexpected(acc.error());
    co_return LinkedPair{std::move(*a), std::move(*b), std::move(*dial), std::move(*acc)};
}

asio::awaitable<pt_base::Result<UniPair>> uni_pair(const pt_net::Connection& from,
                                                   const pt_net::Connection& to,
                                                   std::span<const std::uint8_t> first) {
    auto tx = co_await from.open_uni();
    if (!tx)
        co_return std::unexpected(tx.error());
    if (auto w = co_await tx->write_all(first); !w)
        co_return pt_base::fail("first write: " + w.error().text());
    auto rx = co_await to.accept_uni();
    if (!rx)
        co_return std::unexpected(rx.error());
    co_return UniPair{std::move(*tx), std::move(*rx)};
}

struct LogCapture::Impl {
    // Not owned: the output belongs to the writer inside `dispatch`, so this pointer is valid as
    // long as `dispatch` is held.
    pt_log::testing::MemoryOutput* out = nullptr;
    std::shared_ptr<pt_log::Dispatch> dispatch;
};

LogCapture* LogCapture::get() {
    // The static runs its initialiser once, even with several threads calling, so a failed install
    // is remembered and later calls also return null.
    static LogCapture* capture = []() -> LogCapture* {
        auto mem = std::make_unique<pt_log::testing::MemoryOutput>();
        auto impl = std::make_shared<Impl>();
        // The raw pointer must be taken before `mem` is moved into the writer below.
        impl->out = mem.get();
        std::vector<pt_log::Sink> sinks;
        sinks.push_back({.format = pt_log::Format::Json,
                         .only_target = "",
                         .writer = std::make_shared<pt_log::BackgroundWriter>(std::move(mem))});
        impl->dispatch =
            std::make_shared<pt_log::Dispatch>(*pt_log::Filter::parse("debug"), std::move(sinks));
        if (!pt_log::install(impl->dispatch))
            return nullptr;
        auto* c = new LogCapture();
        c->impl_ = std::move(impl);
        return c;
    }();
    return capture;
}

std::string LogCapture::text() {
    // Lines pass through a background writer, so without the flush the newest could be missing
    // from the text.
    impl_->dispatch->flush();
    return impl_->out->text();
}

bool LogCapture::has_line(std::initializer_list<std::string_view> pieces) {
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
        // For the text "a\nbc", the first pass takes "a" and sets `start` to 2; the second finds
        // no newline, takes "bc" up to 4 and sets `start` to 5, which ends the loop.
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string_view line(all.data() + start, end - start);
        bool ok = true;
        // Pieces may occur in any order or overlap, but must all be in the same line.
        for (auto p : pieces)
            ok = ok && line.find(p) != std::string_view::npos;
        if (ok)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace pt_node::testing
