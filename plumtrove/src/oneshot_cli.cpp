#include "oneshot_cli.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "names.hpp"
#include "node/program.hpp"
#include "props.hpp"
#include "task.hpp"
#include "term/clip.hpp"
#include "term/term_signal.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "ticket.hpp"
#include "time.hpp"
#include "unique_fd.hpp"
#include "utf8.hpp"
#include "watch.hpp"

namespace plumtrove {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "plumtrove";
// The run time's threads for a one-shot send or get.
constexpr unsigned kIoThreads = 2;

void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // write errors are ignored: there is nowhere to report them
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void err_line(std::string_view text) {
    std::string s(text);
    s += '\n';
    write_fd(2, s);
}

// The text cut to its first `chars` characters and cleaned for display.
std::string shown(std::string_view text, std::size_t chars, std::size_t clusters) {
    return pt_proto::names::display_safe(pt_text::take_code_points(text, chars), clusters);
}

bool starts_with_pt1(std::string_view s) {
    if (s.size() < 4)
        return false;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
        if (c != "pt1:"[i])
            return false;
    }
    return true;
}

bool has_white_space(std::string_view s) {
    for (char32_t c : pt_text::code_points(s)) {
        if (pt_text::is_white_space(c))
            return true;
    }
    return false;
}

std::string without_white_space(std::string_view s) {
    std::string out;
    for (char32_t c : pt_text::code_points(s)) {
        if (!pt_text::is_white_space(c))
            pt_text::append_utf8(out, c);
    }
    return out;
}

}  // namespace

CleanupDir::~CleanupDir() {
    if (auto dir = std::exchange(dir_, std::nullopt)) {
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
    }
}

namespace oneshot_cli {

// ---- reading standard input ----

struct TermIo::Input {
    std::mutex mu;  // one read at a time
    int fd = 0;
    std::string buf;  // read but not used yet
    bool eof = false;
};

namespace {

// Wakes a reader thread so that it gives up. Closed by its last owner.
struct CancelFd {
    pt_base::UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    void fire() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
    }
};

enum class ReadMode { Line, All };

// Fills the buffer until `enough` holds, the input ends or `cancel` fires.
// False when cancelled.
template <typename Enough>
bool fill(TermIo::Input& in, const CancelFd& cancel, Enough enough) {
    char chunk[8192];
    while (!in.eof && !enough()) {
        pollfd fds[2] = {{in.fd, POLLIN, 0}, {cancel.fd.get(), POLLIN, 0}};
        const int r = ::poll(fds, cancel.fd ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            in.eof = true;
            break;
        }
        if (fds[1].revents)
            return false;
        if (!fds[0].revents)
            continue;
        const ssize_t n = ::read(in.fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            in.eof = true;  // a read error counts as the end of input
            break;
        }
        in.buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// One read under the input lock: a line of at most `max` bytes (without
// its line break), or everything up to `max` bytes. Nothing when no byte
// was there (end of input, a read error) or the read was cancelled.
std::optional<std::string> read_input(TermIo::Input& in, const CancelFd& cancel, ReadMode mode,
                                      std::size_t max) {
    std::lock_guard lk(in.mu);
    if (mode == ReadMode::Line) {
        const auto enough = [&] {
            return in.buf.find('\n') != std::string::npos || in.buf.size() >= max;
        };
        if (!fill(in, cancel, enough) || in.buf.empty())
            return std::nullopt;
        const std::size_t nl = in.buf.find('\n');
        const std::size_t take = std::min(nl == std::string::npos ? in.buf.size() : nl, max);
        std::string line = in.buf.substr(0, take);
        in.buf.erase(0, take < in.buf.size() && in.buf[take] == '\n' ? take + 1 : take);
        return line;
    }
    if (!fill(in, cancel, [&] { return in.buf.size() >= max; }) || in.buf.empty())
        return std::nullopt;
    std::string all = in.buf.substr(0, max);
    in.buf.erase(0, all.size());
    return all;
}

// Runs the read on a thread of its own and waits for it without holding a
// run-time thread. When the waiting coroutine goes (its task was aborted)
// the read is cancelled and its thread ends.
asio::awaitable<std::optional<std::string>> read_off_runtime(std::shared_ptr<TermIo::Input> in,
                                                             ReadMode mode, std::size_t max) {
    auto cancel = std::make_shared<CancelFd>();
    auto [tx, rx] = pt_rt::oneshot<std::optional<std::string>>();
    std::thread([in, cancel, mode, max, tx = std::move(tx)]() mutable {
        (void)tx.send(read_input(*in, *cancel, mode, max));
    }).detach();
    struct Cancel {
        std::shared_ptr<CancelFd> fd;
        ~Cancel() { fd->fire(); }
    } on_exit{cancel};
    auto r = co_await rx.recv();
    if (!r)
        co_return std::nullopt;
    co_return std::move(*r);
}

}  // namespace

// ---- TermIo ----

TermIo::TermIo(Options options) : opt_(std::move(options)), input_(std::make_shared<Input>()) {
    input_->fd = opt_.in_fd;
    const bool console = ::isatty(opt_.out_fd) == 1;
    live_line_ = live_width_ = copy_codes_ = console;
    if (console)
        width_ = measure();
    if (!opt_.copy) {
        const int fd = opt_.out_fd;
        opt_.copy = [fd](std::string_view text) {
            return clip::ClipManager::for_env(clip::Env::current(), fd).set(text).has_value();
        };
    }
}

TermIo::~TermIo() = default;

std::shared_ptr<TermIo> TermIo::create(Options options) {
    return std::shared_ptr<TermIo>(new TermIo(std::move(options)));
}

std::shared_ptr<TermIo> stdio(bool ascii) {
    return TermIo::create({.in_fd = 0, .out_fd = 1, .ascii = ascii});
}

std::uint16_t TermIo::measure() const {
    winsize ws{};
    if (::ioctl(opt_.out_fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
        return width_;
    return static_cast<std::uint16_t>(std::clamp<unsigned>(ws.ws_col, 20, 400));
}

void TermIo::write(std::string_view bytes) {
    write_fd(opt_.out_fd, bytes);
}

void TermIo::erase_progress() {
    if (live_line_ && shown_ > 0) {
        write("\r" + std::string(shown_, ' ') + "\r");
        shown_ = 0;
    }
}

void TermIo::line(std::string_view text) {
    std::lock_guard out(out_mu_);
    {
        std::lock_guard p(progress_mu_);
        erase_progress();
    }
    write(shown(text, 163904, 4096) + "\n");
}

void TermIo::finish() {
    std::lock_guard out(out_mu_);
    std::lock_guard p(progress_mu_);
    if (live_line_ && shown_ > 0) {
        write("\n");
        shown_ = 0;
    }
}

void TermIo::info(std::string_view text) {
    line(text);
    if (!copy_codes_)
        return;
    const std::string_view code = pt_text::trim_white_space(text);
    if (code.size() >= 8 && starts_with_pt1(code) && !has_white_space(code) && opt_.copy(code))
        line("(Copied code to clipboard)");
}

asio::awaitable<bool> TermIo::confirm_join(std::string nick, std::string fingerprint) {
    {
        std::lock_guard out(out_mu_);
        {
            std::lock_guard p(progress_mu_);
            erase_progress();
        }
        write("Someone wants to receive the file:\n  Name:        " + shown(nick, 1984, 48) +
              "\n  Fingerprint: " + shown(fingerprint, 5184, 128) +
              "\nCheck that fingerprint with them (call or message) before you accept.\n"
              "Accept? [y/N] ");
    }
    // A question withdrawn (the asker gave up, the run was cancelled) ends
    // its prompt's line, so that what follows starts on a line of its own.
    struct OpenPrompt {
        TermIo* io;
        bool open = true;
        ~OpenPrompt() {
            if (!open)
                return;
            std::lock_guard out(io->out_mu_);
            io->write("\n");
        }
    } prompt{this};
    auto answer = co_await read_off_runtime(input_, ReadMode::Line, 256);
    prompt.open = false;
    if (!answer) {
        std::lock_guard out(out_mu_);
        write("\nNo answer: declined.\n");
        co_return false;
    }
    std::string a(pt_text::trim_white_space(*answer));
    std::transform(a.begin(), a.end(), a.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    co_return a == "y" || a == "yes";
}

void TermIo::progress(std::uint64_t done, std::uint64_t total, std::uint64_t rate) {
    std::lock_guard out(out_mu_);
    std::lock_guard p(progress_mu_);
    if (live_line_) {
        const std::uint16_t w = live_width_ ? measure() : width_;
        shown_ = std::min<std::size_t>(shown_, w - 1u);
        const std::string text = format_progress(done, total, rate, w, opt_.ascii);
        const std::size_t tw = safe::width(text);
        write("\r" + text + std::string(shown_ > tw ? shown_ - tw : 0, ' '));
        shown_ = std::max(shown_, tw);
        return;
    }
    // Redirected: one plain line per tenth, so a log file stays readable.
    const std::uint8_t step = total == 0 ? 10 : fmt::percent(done, total) / 10;
    if (last_step_ && *last_step_ == step)
        return;
    last_step_ = step;
    write(format_progress(done, total, rate, 80, true) + "\n");
}

asio::awaitable<pt_base::Result<std::string>> TermIo::read_ticket() {
    // A prompt given up on (the run was cancelled) ends its line, so that
    // what follows starts on a line of its own.
    struct OpenPrompt {
        TermIo* io;
        bool open;
        ~OpenPrompt() {
            if (!open)
                return;
            std::lock_guard out(io->out_mu_);
            io->write("\n");
        }
    } prompt{this, live_line_};
    if (live_line_) {
        std::lock_guard out(out_mu_);
        write("Paste the pt1: code and press Enter: ");
    }
    // On a terminal the Enter ends the code; from a pipe or file a code may
    // come broken over lines.
    auto text =
        co_await read_off_runtime(input_, live_line_ ? ReadMode::Line : ReadMode::All, 8192);
    prompt.open = false;
    const std::string code = without_white_space(pt_text::utf8_lossy(text.value_or("")));
    if (code.size() < 8 || code.size() > 4096 || !starts_with_pt1(code))
        co_return pt_base::fail("stdin did not contain a valid pt1: code");
    co_return "pt1:" + code.substr(4);
}

// ---- pure helpers ----

std::string format_progress(std::uint64_t done, std::uint64_t total, std::uint64_t rate,
                            std::uint16_t width, bool ascii) {
    const std::uint8_t pct = fmt::percent(done, total);
    std::string out;
    if (width > 49) {
        out = fmt::progress_bar(pct, std::min<std::size_t>(width / 4, 30), ascii);
        out += ' ';
    }
    char num[8];
    std::snprintf(num, sizeof num, "%3u", static_cast<unsigned>(pct));
    out += num;
    out += "%  ";
    out += rate == 0 ? std::string("-") : fmt::human_size(rate) + "/s";
    out += "  ETA ";
    out += rate > 0 && done < total ? fmt::human_eta((total - done) / rate)
                                    : fmt::human_eta(std::nullopt);
    out += "  ";
    out += fmt::human_size(std::min(done, total));
    out += " of ";
    out += fmt::human_size(total);
    return safe::truncate_width(out, width == 0 ? 0 : width - 1u, ascii ? "~" : "…");
}

std::filesystem::path absolute(const std::filesystem::path& path) {
    if (path.empty())
        return path;
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs;
}

std::string plain_error(const pt_base::Error& error) {
    const std::string text = error.full();
    if (text.find("timed out") != std::string::npos)
        return "Nobody answered in time. Check the code, make sure the other side is still "
               "waiting, and try again.";
    return shown(text, 16064, 400);
}

std::optional<std::string> validate(const cli::Sub& sub) {
    const auto name = [](const std::filesystem::path& p) { return shown(p.string(), 8064, 200); };
    struct ::stat st {};
    if (const auto* send = sub.as<cli::Sub::Send>()) {
        if (::stat(send->file.c_str(), &st) != 0) {
            if (errno == EACCES || errno == EPERM)
                return "I don't have permission to read that file: " + name(send->file);
            return "I can't find that file: " + name(send->file);
        }
        if (S_ISDIR(st.st_mode))
            return "That is a folder. `plumtrove send` sends one file; open Plumtrove and use "
                   "/share for folders.";
        if (!S_ISREG(st.st_mode))
            return "That is not a regular file (named pipes, sockets and devices cannot be sent).";
        return std::nullopt;
    }
    const auto& get = *sub.as<cli::Sub::Get>();
    if (get.out && ::stat(get.out->c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return name(*get.out) + " is a file, not a folder.";
    return std::nullopt;
}

namespace {

// The code from standard input; once the user gives up (a cancel), the
// read is dropped at once, its reader thread with it, and the result is
// kCancelled.
asio::awaitable<pt_base::Result<std::string>> read_ticket_unless_cancelled(
    std::shared_ptr<TermIo> io, std::optional<pt_rt::WatchReceiver<bool>>& cancel) {
    if (!cancel)
        co_return co_await io->read_ticket();
    const auto cancelled = [] {
        return pt_base::Result<std::string>(
            pt_base::fail(std::string(pt_node::oneshot::kCancelled)));
    };
    if (cancel->borrow())
        co_return cancelled();
    const auto ex = co_await asio::this_coro::executor;
    auto read = pt_rt::spawn(ex, io->read_ticket());
    for (;;) {
        auto r = co_await pt_rt::select(read.on_join(), cancel->on_changed());
        if (r.index() == 0) {
            auto& got = std::get<0>(r);
            if (!got)
                co_return std::unexpected(std::move(got.error()));
            co_return std::move(*got);
        }
        if (!std::get<1>(r)) {
            // Nobody can cancel any more: the read runs to its end. (No
            // co_await inside a condition: g++ 12 mishandles one there.)
            auto got = co_await read.join();
            if (!got)
                co_return std::unexpected(std::move(got.error()));
            co_return std::move(*got);
        }
        if (cancel->borrow())
            break;
    }
    read.abort();
    (void)co_await read.join();
    co_return cancelled();
}

}  // namespace

asio::awaitable<pt_base::Status> run_sub_with_options(pt_node::NodeConfig config, cli::Sub sub,
                                                      std::shared_ptr<TermIo> io, bool relay_only,
                                                      pt_node::oneshot::FlowSeams seams) {
    if (const auto* send = sub.as<cli::Sub::Send>()) {
        auto flow = pt_node::oneshot::send_with_options(
            std::move(config), oneshot_cli::absolute(send->file), io, relay_only, std::move(seams));
        co_return co_await std::move(flow);
    }
    cli::Sub::Get get = *sub.as<cli::Sub::Get>();
    if (get.code == "-") {
        auto code = co_await read_ticket_unless_cancelled(io, seams.cancel);
        if (!code)
            co_return std::unexpected(std::move(code.error()));
        get.code = std::move(*code);
    }
    if (get.out)
        get.out = oneshot_cli::absolute(*get.out);
    auto flow =
        pt_node::oneshot::get_with_options(std::move(config), std::move(get.code),
                                           std::move(get.out), io, relay_only, std::move(seams));
    auto saved = co_await std::move(flow);
    if (!saved)
        co_return std::unexpected(std::move(saved.error()));
    co_return pt_base::Status{};
}

}  // namespace oneshot_cli

namespace {

// How long a cancelled run may take to tell the other side, drop what it
// saved in part and stop its node; a second signal ends it at once.
constexpr auto kCancelLimit = 12s;

asio::awaitable<int> run_task(pt_node::NodeConfig config, cli::Sub sub,
                              std::shared_ptr<oneshot_cli::TermIo> io, bool relay_only,
                              pt_node::oneshot::FlowSeams seams) {
    const auto ex = co_await asio::this_coro::executor;
    auto [cancel, cancelled] = pt_rt::watch(false);
    seams.cancel = std::move(cancelled);
    auto task =
        pt_rt::spawn(ex, oneshot_cli::run_sub_with_options(std::move(config), std::move(sub), io,
                                                           relay_only, std::move(seams)));
    TermSignal signals = TermSignal::create();
    auto listener = pt_rt::spawn(ex, signals.recv());
    auto first = co_await pt_rt::select(task.on_join(), listener.on_join());

    int status = 0;
    if (first.index() == 0) {
        io->finish();
        auto& outcome = std::get<0>(first);
        if (!outcome) {
            err_line("plumtrove: transfer task stopped unexpectedly: " + outcome.error().message());
            status = 1;
        } else if (!*outcome) {
            const pt_base::Error& e = outcome->error();
            PT_ERROR(kTarget, "one-shot failed", {"error", e.full()});
            // The other side's cancel, and a decline, were shown when they
            // came.
            const std::string& text = e.message();
            if (text != pt_node::oneshot::kSenderCancelled &&
                text != pt_node::oneshot::kReceiverCancelled && text != pt_node::oneshot::kDeclined)
                err_line("plumtrove: " + oneshot_cli::plain_error(e));
            status = 1;
        }
    } else {
        // Ctrl-C is a break; a closed terminal or a shutdown ends the run
        // the same way with its own status.
        auto& kind = std::get<1>(first);
        status = kind && *kind == TermSignal::Kind::Break ? 130 : 143;
        (void)cancel.send(true);
        listener = pt_rt::spawn(ex, signals.recv());
        auto ended =
            co_await pt_rt::select(task.on_join(), listener.on_join(),
                                   pt_rt::until(pt_rt::steady_clock().now() + kCancelLimit));
        if (ended.index() != 0) {
            task.abort();
            co_await pt_rt::timeout(500ms, task.on_join());
        }
        io->finish();
        err_line("Cancelled.");
    }
    // The listener refers to `signals`: end it before they go.
    listener.abort();
    co_await listener.join();
    co_return status;
}

}  // namespace

int run_oneshot(const cli::Cli& cli, const Paths& paths, OneShotSeams seams) {
    if (auto refused = oneshot_cli::validate(*cli.sub)) {
        err_line("plumtrove: " + *refused);
        return 2;
    }

    CleanupDir cleanup;
    std::filesystem::path dir;
    if (cli.data_dir) {
        // The user's own folder: a process that is just ending may still
        // hold it for a moment.
        dir = paths.data;
        for (int i = 0; i < 3 && dir_is_locked(dir); ++i)
            std::this_thread::sleep_for(150ms);
    } else {
        dir = paths.data / "oneshot";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (!ec && dir_is_locked(dir)) {
            dir = paths.data / ("oneshot-" + std::to_string(::getpid()));
            cleanup.arm(dir);
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        err_line("plumtrove: cannot create the data folder " + dir.string() + ": " + ec.message());
        return 1;
    }

    // The node keeps no room of a one-shot on disk; the folder of its own
    // holds nothing else, so what a crashed run left there goes too.
    pt_node::NodeConfig config{.data_dir = dir,
                               .nick = os_nick(),
                               .offline = cli.offline,
                               .keep_rooms = false,
                               .forget_rooms = !cli.data_dir};
    auto io = oneshot_cli::TermIo::create(
        {.in_fd = seams.in_fd, .out_fd = seams.out_fd, .ascii = cli.ascii, .copy = seams.copy});

    cli::Sub sub = *cli.sub;
    if (auto* get = std::get_if<cli::Sub::Get>(&sub.value); get && !get->out && !cli.data_dir)
        get->out = pt_node::portable::default_incoming(paths.data);

    // The run time is never torn down: node tasks may still run on its
    // threads, and the process ends right after.
    auto* ctx = new asio::io_context;
    auto* work = new auto(asio::make_work_guard(*ctx));
    (void)work;
    // A few threads, not one per core: a transfer's tasks hand their work
    // to each other many times a second, and every hand-off to a sleeping
    // thread costs a wake-up. Hashing and file work run on the blocking
    // pool, the network on the endpoint's own thread.
    const unsigned n = std::min(kIoThreads, std::max(2u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i)
        std::thread([ctx] { ctx->run(); }).detach();

    auto done = std::make_shared<std::promise<int>>();
    auto status = done->get_future();
    asio::co_spawn(*ctx,
                   run_task(std::move(config), std::move(sub), io, cli.relay_only, seams.flow),
                   [done](std::exception_ptr e, int code) {
                       if (e) {
                           done->set_value(1);
                           return;
                       }
                       done->set_value(code);
                   });
    return status.get();
}

}  // namespace plumtrove
