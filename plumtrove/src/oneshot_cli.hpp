#pragma once

// `plumtrove send <file>` and `plumtrove get <code>`: the checks before
// anything starts, a private data folder for the run's node, the console
// side of the flows (plain lines, one progress line, the confirmation
// prompt, codes read from standard input), and the wait for the flow, Ctrl-C
// or a close or shutdown signal.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli.hpp"
#include "error.hpp"
#include "startup.hpp"
// By its path: "oneshot.hpp" alone may name the run-time kit's channel.
#include "node/oneshot_flow.hpp"

namespace plumtrove {

// Removes its folder, with everything in it, when it goes (once; a failure
// is ignored). Links inside are removed, never followed.
class CleanupDir {
  public:
    CleanupDir() = default;
    explicit CleanupDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
    CleanupDir(CleanupDir&& o) noexcept : dir_(std::exchange(o.dir_, std::nullopt)) {}
    CleanupDir& operator=(CleanupDir&&) = delete;
    ~CleanupDir();

    void arm(std::filesystem::path dir) { dir_ = std::move(dir); }
    const std::optional<std::filesystem::path>& dir() const { return dir_; }

  private:
    std::optional<std::filesystem::path> dir_;
};

// What a one-shot run reads from outside besides the command line; unset
// members mean the real thing.
struct OneShotSeams {
    pt_node::oneshot::FlowSeams flow{};
    int in_fd = 0;
    int out_fd = 1;
    // Puts a code on the clipboard; true when it got there.
    std::function<bool(std::string_view)> copy{};
};

// The one-shot run for `cli.sub` (which must be set) with the folders the
// entry resolved. Returns the exit status: 0 success, 1 failure, 2 refused
// arguments, 130 Ctrl-C, 143 a close or shutdown signal. Messages go to
// standard error; the flows' lines to `seams.out_fd`.
int run_oneshot(const cli::Cli& cli, const Paths& paths, OneShotSeams seams = {});

}  // namespace plumtrove

namespace plumtrove::oneshot_cli {

// The local side of the sub-command, before anything starts: nothing, or
// the sentence to show after "plumtrove: " (exit status 2).
std::optional<std::string> validate(const cli::Sub& sub);

// `path` made absolute against the current folder; an empty path, or one
// that cannot be made absolute, unchanged.
std::filesystem::path absolute(const std::filesystem::path& path);

// The one line shown for a failed run: the whole chain, or the advice for a
// run that timed out.
std::string plain_error(const pt_base::Error& error);

// One progress line, at most `width` - 1 columns: a bar when `width` is
// above 49, the percent, rate, time left and sizes.
std::string format_progress(std::uint64_t done, std::uint64_t total, std::uint64_t rate,
                            std::uint16_t width, bool ascii);

// The console side of a run. Shared between the entry and the flow's task;
// output is ordered by its own lock (taken before the progress state's),
// and standard input is read by a thread of its own so that no run-time
// thread waits on the user, and a cancelled read ends at once.
class TermIo final : public pt_node::oneshot::OneShotIo {
  public:
    struct Options {
        int in_fd = 0;
        int out_fd = 1;
        bool ascii = false;
        std::function<bool(std::string_view)> copy{};  // default: the system clipboard
    };
    // The switches follow whether `out_fd` is a terminal.
    static std::shared_ptr<TermIo> create(Options options);
    ~TermIo() override;

    // One line of text, after blanking a shown progress line.
    void line(std::string_view text);
    // Ends a shown progress line with a line break.
    void finish();
    // A code from standard input: the first line on a terminal, everything
    // (up to 8192 bytes) otherwise, white space removed, "pt1:" lower-cased.
    // Error: "stdin did not contain a valid pt1: code".
    boost::asio::awaitable<pt_base::Result<std::string>> read_ticket();

    void info(std::string_view text) override;
    boost::asio::awaitable<bool> confirm_join(std::string nick, std::string fingerprint) override;
    void progress(std::uint64_t done, std::uint64_t total, std::uint64_t rate) override;

    std::uint16_t width() const { return width_; }
    bool live_line() const { return live_line_; }

    struct Input;  // standard input's buffer and lock, shared with readers

  private:
    explicit TermIo(Options options);
    void write(std::string_view bytes);
    void erase_progress();  // under the output and progress locks
    std::uint16_t measure() const;

    Options opt_;
    std::mutex out_mu_;
    std::mutex progress_mu_;
    std::size_t shown_ = 0;
    std::optional<std::uint8_t> last_step_;
    std::shared_ptr<Input> input_;
    std::uint16_t width_ = 80;
    bool live_line_ = false;
    bool live_width_ = false;
    bool copy_codes_ = false;
};

// The console side on standard input and output.
std::shared_ptr<TermIo> stdio(bool ascii);

// The flow for the sub-command, whose save folder is already chosen: the
// file or the save folder made absolute, "-" read with read_ticket.
boost::asio::awaitable<pt_base::Status> run_sub_with_options(
    pt_node::NodeConfig config, cli::Sub sub, std::shared_ptr<TermIo> io, bool relay_only,
    pt_node::oneshot::FlowSeams seams = {});

}  // namespace plumtrove::oneshot_cli
