// Another process's state, read from /proc, for tests that watch a child
// they started. Every test target has this header on its include path.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace pt_test {

// The whole of a file under /proc, or what could be read of it: empty when
// the process is gone. A process that ends while its file is read makes the
// read fail (ESRCH), which a stream's buffer throws on, so plain reads.
inline std::string read_proc_file(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The state letter of a process in /proc (R, S, T, Z, ...); '?' when it is
// gone or cannot be read.
inline char process_state(pid_t pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // pid (comm) state ...: the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace pt_test
