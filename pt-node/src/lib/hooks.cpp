#include "lib/hooks.hpp"

#include "conn/peers.hpp"
#include "conn/routes.hpp"
#include "core/core.hpp"
#include "dir_client/transport.hpp"
#include "rooms/room_routes.hpp"
#include "shares/records.hpp"
#include "shares/share_routes.hpp"
#include "transfer/table.hpp"
#include "transfer/transfer_routes.hpp"

namespace pt_node::lib {

using namespace core;

void register_hooks(Core& core) {
    conn::register_routes(core);
    rooms::register_routes(core);
    shares::register_routes(core);
    transfer::register_routes(core);

    Announcements& a = core.announcements;
    // A room-mate's connection, before this node's Hello: its queued
    // downloads run again, the summaries and room state of its rooms go out,
    // then the digest of the share sets and the manifest sync's wake-up.
    a.subscribe<PeerConnected>(transfer::on_peer_connected);
    a.subscribe<PeerConnected>(rooms::on_peer_connected);
    a.subscribe<PeerConnected>(shares::on_peer_connected);
    a.subscribe<PeerGreeted>(shares::on_peer_greeted);
    a.subscribe<PeerChanged>(rooms::on_peer_changed);
    a.subscribe<KeyChanged>(transfer::on_key_changed);

    a.subscribe<RoomJoined>(shares::on_room_joined);
    a.subscribe<MemberAdmitted>(shares::on_member_admitted);
    a.subscribe<MembersChanged>(shares::on_members_changed);
    a.subscribe<MembersLost>(shares::on_members_lost);
    // A room's directory status first; its downloads stop before its share
    // records go.
    a.subscribe<RoomGone>(dir_client::on_room_gone);
    a.subscribe<RoomGone>(transfer::on_room_gone);
    a.subscribe<RoomGone>(shares::on_room_gone);
    a.subscribe<PublishedChanged>(dir_client::on_published_changed);

    a.subscribe<ShareGone>(transfer::on_share_gone);
}

}  // namespace pt_node::lib
