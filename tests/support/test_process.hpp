// Another process's state, read from /proc, for tests that watch a child
// they started. Every test target has this header on its include path.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace pt_test {

// The state letter of a process in /proc (R, S, T, Z, ...); '?' when it is
// gone or cannot be read.
inline char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // pid (comm) state ...: the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace pt_test
