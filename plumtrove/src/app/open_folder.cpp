// Showing the downloads folder in the system's file manager.

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"

extern char** environ;

namespace plumtrove::app {

namespace {

namespace fs = std::filesystem;

// Starts the file manager as a child process and does not wait for it. A child still has to be
// waited for once it ends, or it stays a zombie, so open() gives that job to a detached thread.
// unreaped_ holds the pids for which no such thread could be started.
class SystemOpener final : public FolderOpener {
  public:
    ~SystemOpener() override {
        // Children whose waiting thread could not start: reap those that
        // have ended; one still running is left to init when we exit.
        std::lock_guard lock(mu_);
        for (pid_t pid : unreaped_)
            ::waitpid(pid, nullptr, WNOHANG);
    }

    // Success means that the child was started, not that a window appeared: its exit status is
    // read by the waiting thread and discarded.
    pt_base::Status open(const fs::path& folder) override {
        posix_spawn_file_actions_t actions;
        if (int e = ::posix_spawn_file_actions_init(&actions); e != 0)
            return std::unexpected(pt_base::Error(std::strerror(e)));
        // The file manager gets no terminal: its output would tear the screen.
        for (int fd : {0, 1, 2})
            ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                               fd == 0 ? O_RDONLY : O_WRONLY, 0);
        // argv takes mutable char pointers, so both strings are locals whose buffers stay alive
        // through the spawn call.
        std::string program = "xdg-open";
        std::string arg = folder.string();
        char* argv[] = {program.data(), arg.data(), nullptr};
        pid_t pid = -1;
        // The spawn call returns its error number instead of setting errno, so the result itself
        // is tested and turned into text.
        const int e = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (e != 0)
            return std::unexpected(pt_base::Error(std::strerror(e)));
        try {
            // The thread captures the pid by value and nothing of this object, so it may outlive
            // the opener.
            std::thread([pid] {
                ::pthread_setname_np(::pthread_self(), "pt-open-reap");
                int status = 0;
                // A signal can interrupt the wait before the child has ended; without the retry
                // the child would stay unreaped.
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error&) {
            std::lock_guard lock(mu_);
            unreaped_.push_back(pid);
        }
        return {};
    }

  private:
    std::mutex mu_;
    std::vector<pid_t> unreaped_;
};

}  // namespace

std::shared_ptr<FolderOpener> system_opener() {
    return std::make_shared<SystemOpener>();
}

// The demo check comes before the first file system call, so demo mode neither creates nor opens a
// folder. After it the order is create, verify, open, and each failure ends in its own notice.
void App::open_download_dir() {
    if (!download_dir) {
        say_here(NoticeLevel::Warn,
                 "Your downloads folder is not known yet - try again in a moment.");
        return;
    }
    const fs::path dir = *download_dir;
    // The cleaned text is for notices; the file system calls and the opener get the unaltered
    // path.
    const std::string shown = safe::safe(dir.string(), safe::kPathClusters);
    if (demo) {
        say_here(NoticeLevel::Info,
                 str::cat("Demo mode: would open ", shown, " in your file manager."));
        return;
    }
    std::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    // A failed status check also leads to the creation attempt, whose own error then explains the
    // problem to the user.
    if (ec || !fs::exists(st)) {
        std::error_code made;
        fs::create_directories(dir, made);
        if (made) {
            say_here(NoticeLevel::Error,
                     str::cat("Could not create downloads folder ", shown, ": ", made.message()));
            return;
        }
    }
    // Catches a path that exists as something else, such as a regular file, for which the creation
    // above was skipped.
    if (!fs::is_directory(dir, ec)) {
        say_here(NoticeLevel::Error, str::cat(shown, " is not a folder."));
        return;
    }
    // If no absolute path can be formed, the original is used: a relative "-x" then becomes
    // "./-x".
    fs::path target = fs::absolute(dir, ec);
    if (ec)
        target = dir;
    // A relative name must never be read as an option of the opener.
    if (target.is_relative())
        target = fs::path(".") / target;
    if (auto opened = opener->open(target); !opened) {
        say_here(NoticeLevel::Error,
                 str::cat("Could not open ", shown, " (", opened.error().message(), ")."));
        return;
    }
    say_here(NoticeLevel::Ok, str::cat("Opened downloads folder: ", shown));
}

}  // namespace plumtrove::app
