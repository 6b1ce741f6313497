// The diagnostics command: the report of obs/report.hpp filled from the
// node's state and written where the user asked.
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"
#include "rename_retry.hpp"

namespace pt_node::core {
class Core;
}

namespace pt_node::exec {
// The report's text for this node, its home folder read from HOME in the
// node's environment.
std::string build_report(core::Core& core);

// Builds the report and writes it to `target`. Blocks on the file system:
// run it on a blocking thread. Logs "diagnostics report written" on the
// audit target on success.
pt_base::Status diagnostics(core::Core& core, const std::filesystem::path& target,
                            const pt_base::RenameOps& ops = pt_base::system_rename_ops());

}  // namespace pt_node::exec
