#include "exec/exec.hpp"

#include <variant>

#include "core/core.hpp"

namespace pt_node::exec {

namespace {

using core::Core;

void run(Core& core, const api::Command::Snapshot&) {
    core.snapshot();
}

// The cases of every other command are added with the operations they run
// (rooms and chat, shares, downloads, search, history, settings, the
// directory); until then they do nothing.
template <typename C>
void run(Core&, const C&) {}

}  // namespace

boost::asio::awaitable<void> handle_command(std::shared_ptr<core::Core> core,
                                            api::Command command) {
    std::visit([&](const auto& c) { run(*core, c); }, command.value);
    co_return;
}

}  // namespace pt_node::exec
