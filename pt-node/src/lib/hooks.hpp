// The hooks through which a lower floor sets off work in a higher one
// (Core.hooks), registered once per Core by whoever builds it: the start and
// the test fixtures.
#pragma once

namespace pt_node::core {
class Core;
}

namespace pt_node::lib {

// Registers every floor's hooks on a Core that no task uses yet: the
// directory client's, the transfer floor's and the shares floor's, in that
// order (the order their work runs in).
void register_hooks(core::Core& core);

}  // namespace pt_node::lib
