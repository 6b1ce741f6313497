#include "exec/exec.hpp"

#include <utility>
#include <variant>

#include "core/core.hpp"
#include "exec/cases.hpp"

namespace pt_node::exec {

// The command loop handles these itself; given here they do nothing.
Outcome run(CorePtr, cmd::SetServer) {
    co_return pt_base::Status{};
}
Outcome run(CorePtr, cmd::SendDm) {
    co_return pt_base::Status{};
}
Outcome run(CorePtr, cmd::Shutdown) {
    co_return pt_base::Status{};
}

boost::asio::awaitable<void> handle_command(std::shared_ptr<core::Core> core,
                                            api::Command command) {
    // Every alternative has its overload: a new command that lacks one
    // does not compile.
    auto op = std::visit([&](auto& c) { return run(core, std::move(c)); }, command.value);
    auto outcome = co_await std::move(op);
    // Only the outermost sentence: the context below it is for logs, and
    // nothing is logged here.
    if (!outcome)
        core->sys(std::nullopt, api::kNoticeProblem, outcome.error().message());
}

}  // namespace pt_node::exec
