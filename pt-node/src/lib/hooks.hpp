// The hooks through which a lower floor sets off work in a higher one
// (Core.hooks) and the frame kinds each floor serves (conn/routes.hpp),
// registered once per Core by whoever builds it: the start and the test
// fixtures.
#pragma once

namespace pt_node::core {
class Core;
}

namespace pt_node::lib {

// Registers on a Core that no task uses yet every floor's frame kinds, then
// every floor's hooks: the rooms floor's, the directory client's, the
// transfer floor's and the shares floor's, in that order (the order the
// work of a hook list, room_gone, runs in).
void register_hooks(core::Core& core);

}  // namespace pt_node::lib
