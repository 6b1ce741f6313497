/*
 * Renames one path over another and waits between attempts while the failure is EACCES or EPERM.
 * The two-argument form hands the real rename and a real sleep to the four-argument form, which
 * holds the loop.
 */
#include "rename.hpp"

#include <cerrno>
#include <cstdio>
#include <thread>

namespace pt_base {

Status rename_retry(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename_retry(
        from, to,
        [](const std::filesystem::path& a, const std::filesystem::path& b) {
            return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
        },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

Status rename_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                    const RenameFn& rename, const SleepFn& sleep) {
    using std::chrono::milliseconds;
    static constexpr milliseconds kWaits[] = {milliseconds(15), milliseconds(35),
                                              milliseconds(70), milliseconds(120)};
    int err = 0;
    for (std::size_t attempt = 0;; ++attempt) {
        err = rename(from, to);
        if (err == 0) return {};
        bool transient = err == EACCES || err == EPERM;
        // kWaits has four entries, so attempts 0 to 3 may sleep; attempt 4, the fifth, must leave
        // here before kWaits[4] is read.
        if (!transient || attempt == std::size(kWaits)) break;
        sleep(kWaits[attempt]);
    }
    return std::unexpected(os_error(err, ""));
}

}  // namespace pt_base
