#pragma once

// Copying text for the user. Two clipboards, neither of which works
// everywhere: the system clipboard, reached through the usual helper
// programs (wl-copy, xclip, xsel), and the terminal's own clipboard, set by
// writing OSC 52 (which also works over ssh and through tmux and screen, but
// can never be read back). ClipManager tries them in an order chosen once
// from the environment.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace plumtrove::clip {

// One clipboard. Failures are values whose message is shown to the user.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual pt_base::Result<std::string> get_text() = 0;
    virtual pt_base::Status set_text(std::string_view text) = 0;
};

// The environment variables the clipboards are chosen by; read once.
struct Env {
    std::optional<std::string> tmux = {};
    std::optional<std::string> term = {};
    std::optional<std::string> ssh_tty = {};
    std::optional<std::string> ssh_connection = {};
    std::optional<std::string> display = {};
    std::optional<std::string> wayland_display = {};
    std::optional<std::string> path = {};
    static Env current();
};

// How OSC 52 must be wrapped to get through a terminal multiplexer.
enum class Wrap { None, Tmux, Screen };

// tmux for a non-empty TMUX or a TERM starting with "tmux", screen for a
// TERM starting with "screen" (either in any case), else none.
Wrap wrap_for(const Env& env);
// True on a remote session without a display: the terminal's clipboard is
// then the one that reaches the user.
bool terminal_first(const Env& env);

// Base64 of the text past which the terminal clipboard refuses it.
inline constexpr std::size_t kMaxOsc52Base64 = 100000;

// The exact bytes that set the terminal clipboard to `text` through `wrap`,
// or "too big for the terminal clipboard (about 75 KB at most)".
pt_base::Result<std::string> osc52_bytes(std::string_view text, Wrap wrap);

// The terminal clipboard: writes OSC 52 to a file descriptor (standard
// output in the client, between frames). Success means the bytes were
// written; whether the terminal honoured them cannot be known.
class Osc52 final : public Clipboard {
  public:
    // The descriptor stays owned by the caller and must outlive this object.
    explicit Osc52(int fd, Wrap wrap) : fd_(fd), wrap_(wrap) {}
    // Always "the terminal's clipboard cannot be read".
    pt_base::Result<std::string> get_text() override;
    pt_base::Status set_text(std::string_view text) override;
    Wrap wrap() const { return wrap_; }

  private:
    int fd_;
    Wrap wrap_;
};

// The system clipboard through a helper program found on PATH: wl-copy and
// wl-paste under Wayland, xclip or xsel under X11. Programs are started
// directly with an argument list, never through a shell, and are stopped
// when they take longer than `timeout` (the interface waits on them).
class SystemClip final : public Clipboard {
  public:
    explicit SystemClip(Env env, std::chrono::milliseconds timeout = std::chrono::seconds(3))
        : env_(std::move(env)), timeout_(timeout) {}
    pt_base::Result<std::string> get_text() override;
    pt_base::Status set_text(std::string_view text) override;

    // The chosen helper programs; opened on first use and replaced only
    // after a failed operation.
    struct Handle {
        std::string name;  // shown in errors, e.g. "xclip"
        std::string copy_path, paste_path;
        std::vector<std::string> copy_args, paste_args;  // argv, program name first
    };

  private:
    pt_base::Result<Handle> open() const;
    template <typename Op>
    auto with_retry(Op op) -> decltype(op(std::declval<const Handle&>()));

    Env env_;
    std::chrono::milliseconds timeout_;
    std::optional<Handle> handle_;
};

class ClipManager {
  public:
    enum class Took { Primary, Fallback };

    ClipManager(std::unique_ptr<Clipboard> primary, std::unique_ptr<Clipboard> fallback)
        : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

    // The pair for this session from the process environment, writing OSC 52
    // to standard output. Never fails.
    static ClipManager system();
    // The same for a given environment and output descriptor.
    static ClipManager for_env(const Env& env, int out_fd);

    // Tries the primary, then the fallback; with both failing, the error is
    // "{primary's}; {fallback's}".
    pt_base::Result<Took> set(std::string_view text);
    // The primary clipboard's text.
    pt_base::Result<std::string> get();

    Clipboard& primary() { return *primary_; }
    Clipboard& fallback() { return *fallback_; }

  private:
    std::unique_ptr<Clipboard> primary_;
    std::unique_ptr<Clipboard> fallback_;
};

// Text copied from the screen as it should reach the clipboard: lines
// split at line feeds (CR LF counts as one ending, a final ending adds no
// empty line), each cleaned for display and capped at 8192 clusters, joined
// by single line feeds.
std::string clean_for_copy(std::string_view text);

}  // namespace plumtrove::clip
