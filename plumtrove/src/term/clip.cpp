/*
 * Puts text on the user's clipboard, either by writing an OSC 52 sequence to the terminal or by
 * running a helper program such as wl-copy or xclip, and reads it back through a helper.
 * ClipManager holds both routes in an order chosen from the environment; a copy that fails on the
 * first goes to the second, while a read asks the first alone. SystemClip finds a helper on first
 * need, keeps it until a try fails, and sends both directions through run_helper, which feeds and
 * drains the child under a deadline. Failures come back as values whose text can be shown.
 */
#include "term/clip.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "codec.hpp"
#include "text/safe.hpp"
#include "unique_fd.hpp"
#include "utf8.hpp"

// Helpers are started with this live environment, which is how they learn the display to talk to;
// which helper to run is decided from the copy held in Env.
extern char** environ;

namespace plumtrove::clip {
namespace {

using pt_base::Error;
using pt_base::fail;
using pt_base::Result;
using pt_base::Status;
using Clock = std::chrono::steady_clock;

std::string os_text(int err) {
    return std::system_category().message(err);
}

// Keeps unset (nullopt) apart from set but empty, since terminal_first asks for the one and
// set_and_nonempty for the other.
std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr)
        return std::nullopt;
    return std::string(v);
}

bool set_and_nonempty(const std::optional<std::string>& v) {
    return v && !v->empty();
}

// Only s is lowered, and only its ASCII letters, so the prefix must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// ---- Helper processes ------------------------------------------------------

// More text than this from a paste helper is refused rather than held.
constexpr std::size_t kMaxPaste = 16u << 20;

using Fd = pt_base::UniqueFd;

// Returns the read end, then the write end. Close-on-exec keeps stray copies out of the helper:
// one holding the write end of its own input would never see end of file there.
Result<std::pair<int, int>> make_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return std::unexpected(pt_base::last_os_error("cannot create a pipe"));
    return std::pair{p[0], p[1]};
}

// Writing into a pipe whose reader has gone raises SIGPIPE; the client must
// not die of that, so it is blocked around the write and any pending one
// is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE that was pending before this write is not ours to consume, so it is left in place.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const ssize_t n = ::write(fd, data, len);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        // The zero timeout takes the signal if it is there and never waits for one; an interrupted
        // call is repeated.
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The calls above may change errno, and callers decide from it whether to retry.
    errno = err;
    return n;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is available without waiting. Returns false at end of file.
bool drain(int fd, std::string& into, std::size_t cap, bool& over) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // A chunk that would pass the cap is dropped, but reading goes on, so the helper is
            // not left blocked on a full pipe; over tells the caller that text is missing.
            if (into.size() + static_cast<std::size_t>(n) > cap)
                over = true;
            else
                into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        // A real read error gives false as well, so the caller closes the pipe just as at end of
        // file.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Without a newline find gives npos and substr takes the whole text. The bytes come from another
// program, so they are made valid UTF-8 and passed through safe::safe before they become part of a
// message.
std::string first_line(std::string_view s) {
    const std::size_t nl = s.find('\n');
    std::string line(s.substr(0, nl));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return safe::safe(pt_text::utf8_lossy(line), 200);
}

// Runs a helper program with `args` (never through a shell), feeding it
// `input` and collecting its standard output when asked. The helper's own
// error line, when it printed one, becomes the error text.
Result<std::string> run_helper(const std::string& name, const std::string& path,
                               const std::vector<std::string>& args,
                               std::optional<std::string_view> input, bool want_output,
                               std::chrono::milliseconds timeout) {
    // A pipe that is not wanted is a pair of -1, which the get() >= 0 tests below skip. Each pair
    // goes into Fd objects at once, so a later early return closes it.
    auto in = input ? make_pipe() : Result<std::pair<int, int>>(std::pair{-1, -1});
    if (!in)
        return std::unexpected(in.error());
    Fd in_r(in->first), in_w(in->second);
    auto out = want_output ? make_pipe() : Result<std::pair<int, int>>(std::pair{-1, -1});
    if (!out)
        return std::unexpected(out.error());
    Fd out_r(out->first), out_w(out->second);
    auto err = make_pipe();
    if (!err)
        return std::unexpected(err.error());
    Fd err_r(err->first), err_w(err->second);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 clears close-on-exec on the copy, so of our pipes the helper keeps just these standard
    // descriptors. Where no pipe is wanted /dev/null takes the place, or the helper would share
    // the client's own input and screen.
    if (input)
        posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (want_output)
        posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);

    // The helper starts with default signal handling and nothing blocked,
    // whatever the client has set up for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // args is the whole argument vector, with the program name first. The pointers refer to the
    // caller's strings, which outlive the spawn call; the cast is there for its signature.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, so the text is made from rc.
    if (rc != 0)
        return fail("cannot start " + name + ": " + os_text(rc));
    // The parent must give up the child's ends. While it held out_w, reading would never reach end
    // of file; while it held in_r, writing to a helper that has gone would not fail with EPIPE.
    in_r.reset();
    out_w.reset();
    err_w.reset();

    // Only our ends change: the two ends of a pipe have separate status flags, so the helper still
    // sees ordinary blocking ones.
    if (in_w.get() >= 0)
        set_nonblocking(in_w.get());
    if (out_r.get() >= 0)
        set_nonblocking(out_r.get());
    set_nonblocking(err_r.get());

    std::string_view pending = input.value_or(std::string_view());
    // The loop closes the input only after a write, so empty text needs its end of file here;
    // otherwise a helper reading its input would wait until the deadline.
    if (input && pending.empty())
        in_w.reset();
    std::string output, errors;
    bool out_over = false, err_over = false;
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    bool exited = false;

    // Feeding and draining share one loop so that neither side can get stuck on a full pipe while
    // the other waits. Only the child's exit or the deadline ends a normal run, not end of file on
    // a pipe.
    while (!exited) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            exited = true;
            break;
        }
        if (w < 0 && errno != EINTR)
            return fail("cannot wait for " + name + ": " + os_text(errno));
        const auto now = Clock::now();
        // SIGKILL cannot be caught, so the blocking wait that follows is short; it collects the
        // child, which would otherwise stay behind as a zombie.
        if (now >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return fail(name + " did not finish within " + std::to_string(timeout.count()) + " ms");
        }
        pollfd fds[3];
        // Closed pipes are left out. With none open n is 0 and poll is just a 5 ms sleep.
        nfds_t n = 0;
        if (in_w.get() >= 0)
            fds[n++] = {in_w.get(), POLLOUT, 0};
        if (out_r.get() >= 0)
            fds[n++] = {out_r.get(), POLLIN, 0};
        if (err_r.get() >= 0)
            fds[n++] = {err_r.get(), POLLIN, 0};
        // Short waits: the child's exit is noticed by polling waitpid, since
        // a helper that hands the clipboard to a background copy of itself
        // leaves that copy holding our pipes.
        ::poll(fds, n, 5);
        // The poll results are not looked at: our ends do not block, so a try made too early gives
        // EAGAIN and is repeated in the next round. A partial write just shortens pending.
        if (in_w.get() >= 0 && !pending.empty()) {
            const ssize_t k = write_no_sigpipe(in_w.get(), pending.data(), pending.size());
            if (k > 0)
                pending.remove_prefix(static_cast<std::size_t>(k));
            else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                pending = {};  // the helper stopped reading; its status says why
            // Closing the write end is the end of file that tells a copy helper it has the whole
            // text.
            if (pending.empty())
                in_w.reset();
        }
        if (out_r.get() >= 0 && !drain(out_r.get(), output, kMaxPaste, out_over))
            out_r.reset();
        if (err_r.get() >= 0 && !drain(err_r.get(), errors, 4096, err_over))
            err_r.reset();
    }
    // The helper may have written more between the last round and its exit. One pass takes what is
    // there without waiting for end of file, which a background copy could hold off.
    if (out_r.get() >= 0)
        drain(out_r.get(), output, kMaxPaste, out_over);
    if (err_r.get() >= 0)
        drain(err_r.get(), errors, 4096, err_over);

    if (WIFSIGNALED(status))
        return fail(name + " was stopped by signal " + std::to_string(WTERMSIG(status)));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The exit status is judged before the size, so a helper's own error is reported ahead of an
    // oversized output.
    if (code != 0) {
        const std::string why = first_line(errors);
        if (!why.empty())
            return fail(name + " failed: " + why);
        return fail(name + " failed with exit status " + std::to_string(code));
    }
    if (out_over)
        return fail("the clipboard holds more than 16 MiB of text");
    return output;
}

// The executable `prog` in the directories of PATH; relative and empty
// entries are skipped, so a helper never comes from the working folder.
std::optional<std::string> find_program(const std::optional<std::string>& path,
                                        std::string_view prog) {
    if (!path)
        return std::nullopt;
    // The first match wins. With "/usr/bin::bin:/opt/" and xsel this tries /usr/bin/xsel and then
    // /opt/xsel. The regular file test matters because directories carry the execute bit too.
    std::string_view rest = *path;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string full(dir);
            if (full.back() != '/')
                full += '/';
            full += prog;
            struct stat st {};
            if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(full.c_str(), X_OK) == 0)
                return full;
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace

// ---- Choosing -----------------------------------------------------------------

Env Env::current() {
    // The values are matched to the fields by position and all have the same type, so a swapped
    // pair would still compile.
    return Env{get_env("TMUX"),    get_env("TERM"),
               get_env("SSH_TTY"), get_env("SSH_CONNECTION"),
               get_env("DISPLAY"), get_env("WAYLAND_DISPLAY"),
               get_env("PATH")};
}

// TMUX is asked before TERM because programs inside tmux often see a TERM such as screen-256color,
// which on its own would pick the screen wrapping.
Wrap wrap_for(const Env& env) {
    if (set_and_nonempty(env.tmux))
        return Wrap::Tmux;
    const std::string_view term = env.term ? std::string_view(*env.term) : std::string_view();
    if (starts_with_nocase(term, "tmux"))
        return Wrap::Tmux;
    if (starts_with_nocase(term, "screen"))
        return Wrap::Screen;
    return Wrap::None;
}

// On a remote login without a display a helper could at best reach the far machine's clipboard,
// while the terminal runs where the user sits. Here a variable counts as soon as it is set, even
// to empty text.
bool terminal_first(const Env& env) {
    const bool remote = env.ssh_tty.has_value() || env.ssh_connection.has_value();
    return remote && !env.display.has_value() && !env.wayland_display.has_value();
}

// ---- OSC 52 -------------------------------------------------------------------

Result<std::string> osc52_bytes(std::string_view text, Wrap wrap) {
    // Base64 keeps control bytes in the text from ending the sequence early. The limit applies to
    // the encoded size, and the message turns it back into text size: a limit of 100,000 would
    // read as 75 KB.
    const std::string b64 = pt_base::base64_encode(pt_base::as_bytes(text));
    if (b64.size() > kMaxOsc52Base64)
        return fail("too big for the terminal clipboard (about " +
                    std::to_string(kMaxOsc52Base64 * 3 / 4 / 1000) + " KB at most)");
    std::string plain;
    // The 8 is the seven bytes of the opening sequence plus the closing BEL.
    plain.reserve(b64.size() + 8);
    plain += "\x1b]52;c;";
    plain += b64;
    plain += '\x07';

    switch (wrap) {
        case Wrap::None:
            return plain;
        case Wrap::Tmux: {
            // tmux passes a DCS through to the outer terminal when every ESC
            // inside it is doubled.
            std::string out = "\x1bPtmux;";
            for (char c : plain) {
                if (c == '\x1b')
                    out += '\x1b';
                out += c;
            }
            // This ends the wrapper itself and is read by tmux, so its ESC is not doubled.
            out += "\x1b\\";
            return out;
        }
        case Wrap::Screen: {
            // screen limits the length of one DCS string, so long sequences
            // go through in pieces of 256 bytes.
            constexpr std::size_t kPiece = 256;
            std::string out;
            // 600 bytes go out as pieces of 256, 256 and 88, each in a DCS string of its own;
            // screen strips the wrappers, and the outer terminal sees one unbroken sequence.
            for (std::size_t at = 0; at < plain.size(); at += kPiece) {
                out += "\x1bP";
                out += std::string_view(plain).substr(at, kPiece);
                out += "\x1b\\";
            }
            return out;
        }
    }
    return plain;
}

// When the terminal is the first route, this error is what ClipManager::get returns.
Result<std::string> Osc52::get_text() {
    return fail("the terminal's clipboard cannot be read");
}

// Success means that every byte was written, not that the terminal took the text: OSC 52 sends no
// answer to a copy.
Status Osc52::set_text(std::string_view text) {
    auto bytes = osc52_bytes(text, wrap_);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const ssize_t n = write_no_sigpipe(fd_, rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The terminal is slow to read; wait for room as a blocking
            // write would.
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        // A write that returns 0 sets no errno, so EIO is used in place of a stale value.
        return fail(os_text(n < 0 ? errno : EIO));
    }
    // The bytes go straight to the descriptor: there is no buffer to flush.
    return {};
}

// ---- System clipboard -------------------------------------------------------------

Result<SystemClip::Handle> SystemClip::open() const {
    const bool wayland = set_and_nonempty(env_.wayland_display);
    const bool x11 = set_and_nonempty(env_.display);
    if (!wayland && !x11)
        return fail("no system clipboard (neither WAYLAND_DISPLAY nor DISPLAY is set)");
    if (wayland) {
        // Both programs are required, so that a handle can serve copying and reading alike; with
        // one missing the search goes on to the X11 helpers.
        auto copy = find_program(env_.path, "wl-copy");
        auto paste = find_program(env_.path, "wl-paste");
        if (copy && paste)
            return Handle{"wl-copy", *copy, *paste, {"wl-copy"}, {"wl-paste", "--no-newline"}};
    }
    // X11, also under Wayland with XWayland when wl-clipboard is missing.
    if (x11) {
        // Both X11 programs work in either direction, so one path fills both places and the
        // arguments choose the direction. The first argument is the program's own name, as
        // run_helper passes the list on unchanged.
        if (auto xclip = find_program(env_.path, "xclip"))
            return Handle{"xclip",
                          *xclip,
                          *xclip,
                          {"xclip", "-selection", "clipboard", "-in"},
                          {"xclip", "-selection", "clipboard", "-out"}};
        if (auto xsel = find_program(env_.path, "xsel"))
            return Handle{"xsel",
                          *xsel,
                          *xsel,
                          {"xsel", "--clipboard", "--input"},
                          {"xsel", "--clipboard", "--output"}};
    }
    return fail("no clipboard program found (install wl-clipboard, xclip or xsel)");
}

// One try with the open handle and, after a failure, one more with a fresh
// one: a helper may have been installed or a display come back meanwhile.
// The second error is the one reported.
template <typename Op>
auto SystemClip::with_retry(Op op) -> decltype(op(std::declval<const Handle&>())) {
    // A failure in round 0 drops the handle, so round 1 has to open a new one. A failure in round
    // 1 returns with the handle kept, and the next call starts from it. With two timeouts a call
    // can take twice timeout_.
    for (int attempt = 0;; ++attempt) {
        if (!handle_) {
            auto h = open();
            if (!h) {
                if (attempt == 1)
                    return std::unexpected(std::move(h.error()));
                continue;
            }
            handle_ = std::move(*h);
        }
        auto r = op(*handle_);
        if (r || attempt == 1)
            return r;
        handle_.reset();
    }
}

Result<std::string> SystemClip::get_text() {
    return with_retry([this](const Handle& h) -> Result<std::string> {
        auto out = run_helper(h.name, h.paste_path, h.paste_args, std::nullopt, true, timeout_);
        if (!out)
            return out;
        // The clipboard's owner may offer bytes in any encoding, so invalid UTF-8 is replaced
        // rather than refused.
        return pt_text::utf8_lossy(*out);
    });
}

Status SystemClip::set_text(std::string_view text) {
    return with_retry([this, text](const Handle& h) -> Status {
        // run_helper shortens its own view of the text, so a second try sends it again from the
        // start.
        auto out = run_helper(h.name, h.copy_path, h.copy_args, text, false, timeout_);
        if (!out)
            return std::unexpected(std::move(out.error()));
        return {};
    });
}

// ---- Manager ------------------------------------------------------------------------

ClipManager ClipManager::system() {
    return for_env(Env::current(), STDOUT_FILENO);
}

ClipManager ClipManager::for_env(const Env& env, int out_fd) {
    auto osc = std::make_unique<Osc52>(out_fd, wrap_for(env));
    auto sys = std::make_unique<SystemClip>(env);
    if (terminal_first(env))
        return ClipManager(std::move(osc), std::move(sys));
    // Both routes are handed over in either case; only their order differs.
    return ClipManager(std::move(sys), std::move(osc));
}

// The result names the route that took the text. If both fail the two messages are joined, the
// first route's leading.
Result<ClipManager::Took> ClipManager::set(std::string_view text) {
    auto first = primary_->set_text(text);
    if (first)
        return Took::Primary;
    auto second = fallback_->set_text(text);
    if (second)
        return Took::Fallback;
    return fail(first.error().message() + "; " + second.error().message());
}

Result<std::string> ClipManager::get() {
    return primary_->get_text();
}

// Works line by line so that the breaks survive the cleaning. CRLF becomes LF and a final newline
// is dropped: "a\r\nb\n" gives "a\nb".
std::string clean_for_copy(std::string_view text) {
    constexpr std::size_t kLineClusters = 8192;
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        // Only a CR right before a newline is cut here. The end > pos test keeps an empty line
        // from looking at the byte before it, which for the first line would lie outside the text.
        if (nl != std::string_view::npos && end > pos && text[end - 1] == '\r')
            --end;
        if (!first)
            out += '\n';
        first = false;
        out += safe::safe(text.substr(pos, end - pos), kLineClusters);
        pos = next;
    }
    return out;
}

}  // namespace plumtrove::clip
