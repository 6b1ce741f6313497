/*
 * Replaces one file with another through the given RenameOps, sleeping and trying again after a
 * transient refusal.
 */
#include "rename_retry.hpp"

#include <cerrno>
#include <cstdio>
#include <thread>

namespace pt_base {

const RenameOps& system_rename_ops() {
    static const RenameOps ops{
        [](const std::filesystem::path& from, const std::filesystem::path& to) {
            return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
    return ops;
}

bool rename_error_is_transient(int e) {
    return e == EACCES || e == EPERM || e == EBUSY;
}

Status rename_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                    const RenameOps& ops) {
    int err = ops.rename(from, to);
    // A wait always comes before another attempt, so when the fifth one fails the loop ends
    // without a further sleep and err still holds that last errno value for the error below.
    for (auto wait : kRenameRetryWaits) {
        if (err == 0)
            return {};
        if (!rename_error_is_transient(err))
            break;
        ops.sleep(wait);
        err = ops.rename(from, to);
    }
    if (err == 0)
        return {};
    return std::unexpected(os_error(err, "cannot rename " + from.string() + " to " + to.string()));
}

}  // namespace pt_base
