// The address notes this node holds (Core.addr_book), declared here in its
// smallest form. The address-note work completes it (the own note, the
// newest note per member, notes parked until their signer is a room-mate)
// and adds the operations.
#pragma once

namespace pt_node::addrs {

struct AddrBook {};

}  // namespace pt_node::addrs
