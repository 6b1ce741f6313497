// The frame kinds each floor serves, by kind: one table per Core, owned by
// the connection floor (conn::State::routes). Each floor that serves frames
// fills in its own kinds once, in its register_routes (called from
// lib::register_hooks, by the start and the test fixtures), before any task
// runs; afterwards the table is only read, without a lock. The dispatcher
// and the stream server look a kind up here instead of knowing the floors
// above them; a kind nobody registered is one this node does not serve.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/node_types.hpp"
#include "endpoint.hpp"
#include "error.hpp"
#include "msg.hpp"
#include "sign.hpp"
#include "wire.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::conn {

// Why a one-way frame was dropped: the error's text (one audit line and one
// notice), or nothing when it is ignored without a word.
using Checked = std::expected<void, std::string>;
inline const Checked kPass{};

// Decodes and checks one notification frame from `sender`, then applies it.
// Runs on the caller's task without waiting on the network.
using UniHandler = Checked (*)(core::Core& core, const core::PeerKey& sender,
                               const core::Bytes& body);

// Serves the request read from a two-way stream of `conn` from `peer`,
// answering on `send` (and reading more from `recv` where the request
// needs it). An error is logged at debug level, never answered.
using BiHandler = boost::asio::awaitable<pt_base::Status> (*)(
    std::shared_ptr<core::Core> core, pt_net::Connection conn, core::PeerKey peer,
    pt_net::SendStream& send, pt_net::RecvStream& recv, core::Bytes body);

// The largest body read from a stream of a kind that carries no cap of its
// own (a kind no floor serves included): small notices and requests.
inline constexpr std::uint64_t kSmallFrameCap = 4096;
// The largest body any frame may have: for kinds whose records are as long
// as their format allows (a room state, a share set).
inline constexpr std::uint64_t kFormatMax = 1'048'576;

struct UniRoute {
    UniHandler handle = nullptr;
    // The largest body read from a room-mate's stream of this kind.
    std::uint64_t cap = kSmallFrameCap;
    // Read at `cap` from anyone, strangers included (they are not served:
    // conn::admit_uni decides); otherwise a stranger's stream is not read.
    bool strangers = false;
    // Kept while a join through its sender is pending and replayed once the
    // join is through, since it may name the room being joined.
    bool parks = false;
    // An acknowledged send of this kind (send_uni_acked) waits for one of
    // Core.conn.send_sem's permits: for kinds sent to every member at once.
    bool bounded_sends = false;
};

struct BiRoute {
    BiHandler serve = nullptr;
    // Refused (conn::refuse) unless the peer is a room-mate; otherwise
    // served for anyone, strangers included.
    bool members_only = true;
    // Names the request in the debug line of a failure.
    std::string_view what;
    // The largest request body read.
    std::uint64_t cap = kSmallFrameCap;
};

class Routes {
  public:
    // Kinds at or past this are served by no floor.
    static constexpr std::size_t kKinds = 128;

    // Registers the row of a one-way or two-way frame kind. A kind is
    // registered once; a kind past kKinds, a second registration or an empty
    // handler is a fault of the registering code and terminates.
    void uni(pt_proto::FrameKind kind, UniRoute route);
    void bi(pt_proto::FrameKind kind, BiRoute route);

    // The row of a kind; null when no floor serves it.
    const UniRoute* uni_of(std::uint16_t kind) const;
    const BiRoute* bi_of(std::uint16_t kind) const;

    // The largest body read from a one-way stream of this kind; `member` is
    // whether the sender was a room-mate (or an owner being joined through)
    // when the stream started. Zero for a stranger unless the row reads
    // strangers; kSmallFrameCap for a room-mate's kind that no floor serves.
    std::uint64_t uni_cap(std::uint16_t kind, bool member) const;
    // The same for the request on a two-way stream; `known` is
    // is_known_peer. A stranger's is read only where the row serves
    // strangers.
    std::uint64_t bi_cap(std::uint16_t kind, bool known) const;
    // Whether a one-way frame of this kind from an owner being joined
    // through is kept until the join is through.
    bool parks(std::uint16_t kind) const;
    // Whether an acknowledged send of this kind takes a send permit.
    bool bounded_sends(std::uint16_t kind) const;

  private:
    std::array<UniRoute, kKinds> uni_{};
    std::array<BiRoute, kKinds> bi_{};
};

// A signed record of the expected kind, opened (its signature checked): the
// first checks of most notification handlers.
template <typename T>
std::expected<std::pair<pt_proto::sign::Signed, pt_proto::sign::Opened<T>>, std::string>
open_record(const core::Bytes& body, pt_proto::sign::RecordKind expected) {
    auto s = pt_proto::msg::from_body<pt_proto::sign::Signed>(body);
    if (!s)
        return std::unexpected(s.error().to_string());
    auto o = s->open<T>(expected);
    if (!o)
        return std::unexpected(o.error().to_string());
    return std::pair{std::move(*s), std::move(*o)};
}

// Registers the connection floor's own kind: Hello.
void register_routes(core::Core& core);

}  // namespace pt_node::conn
