// The NAT lab of nat_lab.sh (two homes behind their own routers, a public
// network with a server on it) for tests that run the real programs across it:
// whether it can run here, one lab at a time on this machine, bringing it up
// and always down again, and a throw-away TLS certificate for the public
// server. The lab uses fixed namespace names (ptlab-pub, ptlab-a, ptlab-b
// and the two routers), so only one lab may exist at once.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "test_cert.hpp"
#include "tmux.hpp"
#include "unique_fd.hpp"

namespace pt_e2e::nat {

inline std::filesystem::path lab_script() {
    return std::filesystem::path(PT_SOURCE_DIR) / "tests" / "e2e" / "nat_lab.sh";
}

inline constexpr const char* kPubAddr = "203.0.113.10";
inline constexpr std::array<unsigned char, 4> kPubIp = {203, 0, 113, 10};
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Why the lab cannot run here, or nothing.
inline std::optional<std::string> cannot_run() {
    if (::geteuid() != 0)
        return "needs root (network namespaces)";
    if (!have_tmux())
        return "tmux is not installed";
    for (const char* tool : {"ip", "nft", "unshare", "mount", "bash"})
        if (shell(std::string("command -v ") + tool).empty())
            return std::string(tool) + " is not installed";
    bool ok = false;
    shell("ip netns list", &ok);
    if (!ok)
        return "ip netns does not work here";
    if (!std::filesystem::exists(kSystemBundle))
        return std::string("no system certificate bundle at ") + kSystemBundle;
    return std::nullopt;
}

// Whole-machine exclusion for the lab's fixed names: an advisory lock on a
// well-known file, held for the object's life (also across test programs
// and build trees). Waits up to `limit` for another holder.
class LabLock {
  public:
    explicit LabLock(std::chrono::seconds limit = std::chrono::seconds(180)) {
        fd_.reset(::open("/run/lock/plumtrove-nat-lab.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd_)
            fd_.reset(::open("/tmp/plumtrove-nat-lab.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd_)
            return;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() >= end)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        held_ = true;
    }
    LabLock(const LabLock&) = delete;
    LabLock& operator=(const LabLock&) = delete;
    bool held() const { return held_; }

  private:
    pt_base::UniqueFd fd_;  // closing it drops the lock
    bool held_ = false;
};

// The lab, up for the object's life and always taken down at its end
// (also when a test fails half-way). "port-keeping" routers keep an inside
// socket's port outside (punchable), "random-port" ones pick a new one per
// destination.
class Lab {
  public:
    explicit Lab(const std::string& mode) {
        out_ = shell("bash " + sh_quote(lab_script().string()) + " up " + sh_quote(mode), &up_);
    }
    ~Lab() { shell("bash " + sh_quote(lab_script().string()) + " down"); }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;
    bool up() const { return up_; }
    const std::string& output() const { return out_; }

    // A shell command line run inside namespace `ns` (pub, a or b).
    static std::string in(const std::string& ns, const std::string& command) {
        return "ip netns exec ptlab-" + ns + " " + command;
    }

  private:
    bool up_ = false;
    std::string out_;
};

// A command line that runs `command` with `bundle` as the system's
// certificate authorities, in a mount namespace of its own (nothing outside
// it sees the change).
inline std::string with_trust(const std::filesystem::path& bundle, const std::string& command) {
    return "unshare -m --propagation private sh -c " +
           sh_quote("mount --bind " + sh_quote(bundle.string()) + " " + kSystemBundle +
                    " && exec " + command);
}

}  // namespace pt_e2e::nat
