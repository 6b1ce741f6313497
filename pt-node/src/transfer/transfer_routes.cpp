/*
 * Connects the transfer frame kinds to the code that answers them. register_routes fills the
 * Core's route table with one handler per kind. An offer goes through a chain of checks before
 * on_offer sees it, while the three fetch handlers are thin coroutines that fit the table's
 * handler signature to the on_fetch functions. No state is kept here between calls.
 */
#include "transfer/transfer_routes.hpp"

#include <memory>
#include <utility>

#include "conn/conns.hpp"
#include "conn/peers.hpp"
#include "conn/routes.hpp"
#include "conn/serve.hpp"
#include "core/core.hpp"
#include "msg.hpp"
#include "transfer/offers.hpp"
#include "transfer/serve.hpp"
#include "wire.hpp"

namespace pt_node::transfer {

namespace {

using conn::Checked;
using core::Bytes;
using core::Core;
using core::PeerKey;
using pt_proto::sign::RecordKind;
using FK = pt_proto::FrameKind;
namespace msg = pt_proto::msg;

// The largest fetch request read: which file, and up to 64 byte ranges.
constexpr std::uint64_t kFetchRequestCap = 16'384;

// The checks run in order and the first failure returns its text, so on_offer sees only a record
// that opened, is within its limits, and was signed by a member of its room.
Checked offer(Core& core, const PeerKey& sender, const Bytes& body) {
    auto r = conn::open_record<msg::OfferBody>(body, RecordKind::OfferBody);
    if (!r)
        return std::unexpected(r.error());
    const auto& [rec, opened] = *r;
    if (auto c = opened.record.check_limits(); !c)
        return std::unexpected(c.error().to_string());
    // An offer is taken only from its own signer: a record signed by A but sent over B's
    // connection is refused, even if both are in the room.
    if (opened.signer != sender)
        return std::unexpected("offer signer does not match the connection");
    if (!conn::is_member_of(core, opened.record.room, sender))
        return std::unexpected("sender is not a member of that room");
    return on_offer(core, sender, opened.record, rec);
}

// The coroutine owns `core` and `body`, so both live in its frame while on_fetch is suspended. The
// two streams are references and must outlive the call.
boost::asio::awaitable<pt_base::Status> fetch(std::shared_ptr<Core> core, pt_net::Connection,
                                              PeerKey peer, pt_net::SendStream& send,
                                              pt_net::RecvStream& recv, Bytes body) {
    co_return co_await on_fetch(std::move(core), peer, send, recv, body);
}

boost::asio::awaitable<pt_base::Status> fetch_file(std::shared_ptr<Core> core, pt_net::Connection,
                                                   PeerKey peer, pt_net::SendStream& send,
                                                   pt_net::RecvStream& recv, Bytes body) {
    co_return co_await on_fetch_file(std::move(core), peer, send, recv, body);
}

boost::asio::awaitable<pt_base::Status> fetch_manifest(std::shared_ptr<Core> core,
                                                       pt_net::Connection, PeerKey peer,
                                                       pt_net::SendStream& send,
                                                       pt_net::RecvStream&, Bytes body) {
    co_return co_await on_fetch_manifest(std::move(core), peer, send, body);
}

}  // namespace

void register_routes(Core& core) {
    auto& routes = conn::routes(core);
    // An offer is as long as a chat line at most.
    routes.uni(FK::Offer, {.handle = offer, .cap = conn::kChatStreamCap, .parks = true});
    routes.bi(FK::Fetch, {fetch, true, "fetch", kFetchRequestCap});
    routes.bi(FK::FetchFile, {fetch_file, true, "fetch_file", kFetchRequestCap});
    routes.bi(FK::FetchManifest, {fetch_manifest, true, "fetch_manifest", kFetchRequestCap});
}

}  // namespace pt_node::transfer
