// The frame kinds each floor serves (conn/routes.hpp) and each floor's
// subscriptions to what the floors below it announce (core/announce.hpp),
// registered once per Core by whoever builds it: the start and the test
// fixtures.
#pragma once

namespace pt_node::core {
class Core;
}

namespace pt_node::lib {

// Registers on a Core that no task uses yet every floor's frame kinds, then
// every floor's subscribers, each event's in the order this function lists
// them (the order the floors do their part in).
void register_hooks(core::Core& core);

}  // namespace pt_node::lib
