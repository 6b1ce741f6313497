// Byte streams to and from relays over TCP, plain or in TLS (GnuTLS on a
// non-blocking socket, driven by Asio readiness waits). Internal to pt_net.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <span>

#include "addr.hpp"
#include "error.hpp"
#include "relay_tls.hpp"
#include "relay_url.hpp"

namespace pt_net::relay {

template <typename T>
using Task = boost::asio::awaitable<T>;

class Stream {
  public:
    // Resolves and connects to the relay, with TLS for https (server
    // certificate checked against the system's authorities, `tls`'s extra
    // ones and the URL's host name). Gives up after `limit`.
    static Task<pt_base::Result<std::unique_ptr<Stream>>> connect(const RelayUrl& url,
                                                                  const RelayClientTls& tls,
                                                                  std::chrono::milliseconds limit);
    static std::unique_ptr<Stream> plain(boost::asio::ip::tcp::socket s);
    // Runs the server side of the TLS handshake on a plain stream.
    Task<pt_base::Status> server_handshake(std::shared_ptr<const CertifiedKey> key);
    ~Stream();

    // Some bytes; 0 at the end of the stream.
    Task<pt_base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
    Task<pt_base::Status> write_all(std::span<const std::uint8_t> data);
    // Ends every pending and future operation with an error.
    void close();
    SocketAddr remote() const { return remote_; }
    boost::asio::ip::tcp::socket& socket() { return sock_; }

  private:
    explicit Stream(boost::asio::ip::tcp::socket s);
    boost::asio::ip::tcp::socket sock_;
    struct Tls;
    std::unique_ptr<Tls> tls_;
    SocketAddr remote_;
};

}  // namespace pt_net::relay
