// A second process for the endpoint tests: binds on loopback, prints its key
// and port, accepts one connection and echoes one two-way stream.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>

#include "endpoint.hpp"

int main() {
    pt_net::EndpointConfig cfg;
    cfg.alpns = {"plumtrove/1"};
    cfg.transport = pt_net::node_transport_config();
    // Port 0 lets the system choose a free port, which is why the real one is read back from the
    // bound socket and printed.
    cfg.bind = {pt_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
    auto ep = pt_net::Endpoint::bind(cfg);
    if (!ep) {
        std::fprintf(stderr, "%s\n", ep.error().full().c_str());
        return 1;
    }
    std::printf("%s %u\n", ep->key().to_hex().c_str(), ep->bound_sockets().at(0).port());
    // Stdout into a pipe is block-buffered: unflushed, the line would stay here while the reader
    // waits for it and this process waits for a connection.
    std::fflush(stdout);
    boost::asio::io_context io;
    // Failure is the default: an early co_return leaves 1, and only a completed echo followed by
    // the connection closing sets 0.
    int rc = 1;
    boost::asio::co_spawn(
        io,
        [&]() -> pt_net::Task<void> {
            auto in = co_await ep->accept();
            if (!in)
                co_return;
            auto conn = co_await in->accept();
            if (!conn)
                co_return;
            auto bi = co_await conn->accept_bi();
            if (!bi)
                co_return;
            auto data = co_await bi->second.read_to_end(1 << 20);
            if (!data)
                co_return;
            if (!co_await bi->first.write_all(*data))
                co_return;
            (void)bi->first.finish();
            // Returning before these waits would let main exit with the echo possibly still
            // undelivered.
            co_await bi->first.stopped();
            co_await conn->closed();
            rc = 0;
        },
        boost::asio::detached);
    io.run();
    return rc;
}
