// Network namespaces for the endpoint tests: a small lab made with `ip`
// (and `nft`), named after the test process so that runs side by side never
// meet, and removed when the lab goes or the test body hangs.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pt_net::test {

class NetLab {
  public:
    // `names` are short names ("a", "pub"); `ok()` is false without root,
    // `ip netns` or, when `need_nft`, the nft tool.
    NetLab(std::vector<std::string> names, bool need_nft) {
        why_ = need_nft ? "needs root, network namespaces and nft"
                        : "needs root and network namespaces";
        if (::geteuid() != 0 || std::system("ip netns list >/dev/null 2>&1") != 0)
            return;
        if (need_nft && std::system("command -v nft >/dev/null 2>&1") != 0)
            return;
        for (auto& n : names) {
            if (!sh("ip netns add " + ns(n)))
                return;
            made_.push_back(ns(n));
            if (!sh("ip -n " + ns(n) + " link set lo up"))
                return;
        }
        // The tool may be there while the kernel has no nftables.
        if (need_nft && !sh("ip netns exec " + made_.front() + " nft add table ip pt_probe"))
            return;
        ok_ = true;
    }
    ~NetLab() { remove(); }
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    bool ok() const { return ok_; }
    // Why the lab is not ok (for the skip message).
    const std::string& why() const { return why_; }
    // The namespace's full name, and a tag for interface names (at most 7
    // characters, so "v" + tag + 2 more stays within the 15 allowed).
    std::string ns(const std::string& name) const { return "pt" + name + tag_; }
    const std::string& tag() const { return tag_; }

    // Runs each command through the shell; false (and ok() false, with the
    // command in why()) at the first failure: a system without veth pairs,
    // bridges or NAT skips the test rather than failing it.
    bool run(const std::vector<std::string>& cmds) {
        for (auto& c : cmds) {
            if (!sh(c)) {
                why_ = "the lab could not be set up: " + c;
                ok_ = false;
                return false;
            }
        }
        return true;
    }

    // Runs `f` on a thread inside namespace `name`. Sockets and threads made
    // there (an endpoint's, a relay's) stay there.
    template <typename F>
    void in(const std::string& name, F f) {
        std::thread t([&] {
            int fd = ::open(("/var/run/netns/" + ns(name)).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            f();
        });
        t.join();
    }

    void remove() {
        for (auto& n : made_)
            sh("ip netns del " + n);
        made_.clear();
    }

  private:
    static bool sh(const std::string& c) {
        return std::system((c + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string tag_ = std::to_string(::getpid() % 10'000'000);
    std::vector<std::string> made_;
    bool ok_ = false;
    std::string why_;
};

}  // namespace pt_net::test
