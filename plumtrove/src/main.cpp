// The plumtrove program: the command line, the folders, then the terminal
// session against the node (or the demo node), and a bounded wait for the
// node to stop. Every way out ends in finish() with an exit status.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app.hpp"
#include "cli.hpp"
#include "config/config.hpp"
#include "config/theme.hpp"
#include "demo/run.hpp"
#include "dispatch.hpp"
#include "node/node.hpp"
#include "node/program.hpp"
#include "oneshot_cli.hpp"
#include "startup.hpp"
#include "term/term_signal.hpp"
#include "text/safe.hpp"
#include "tui_loop.hpp"

namespace {

namespace api = pt_node::api;
namespace asio = boost::asio;
using namespace plumtrove;

constexpr std::string_view kTarget = "plumtrove";
constexpr auto kNodeStopWait = std::chrono::seconds(7);

void out_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void err_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Ends the process without running static destructors: they would join the
// blocking pool's threads, and a hash or console read still running there
// would hold the program open. What is written is flushed first.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (auto* log = pt_log::installed())
        log->flush(std::chrono::seconds(1));
    ::_exit(status);
}

// Waits for the node's last event, Event::Stopped, or the end of its
// channel, for at most kNodeStopWait; other events are dropped.
asio::awaitable<void> wait_for_node(api::EventRx& events) {
    const auto until = pt_rt::steady_clock().now() + kNodeStopWait;
    for (;;) {
        const auto now = pt_rt::steady_clock().now();
        if (now >= until)
            co_return;
        auto r = co_await events.recv_for(until - now);
        if (!r || !*r || (*r)->is<api::Event::Stopped>())
            co_return;
    }
}

asio::awaitable<int> interactive(cli::Cli cli, Paths paths) {
    config::Loaded loaded = config::load(paths.config);
    const std::vector<theme::Theme>& builtins = theme::builtin();
    theme::UserThemes user = theme::load_user_themes(paths.config / "themes", builtins);

    std::vector<std::string> notes = std::move(user.warnings);
    if (loaded.warning)
        notes.push_back(*loaded.warning);
    const theme::ColorDepth depth = theme::detect_depth_from_env();

    std::vector<theme::Theme> themes = builtins;
    themes.insert(themes.end(), user.themes.begin(), user.themes.end());
    std::string theme_name = cli.theme ? *cli.theme
                             : loaded.settings.theme
                                 ? *loaded.settings.theme
                                 : theme::default_theme_name(theme::process_env());
    if (std::none_of(themes.begin(), themes.end(),
                     [&](const theme::Theme& t) { return t.name == theme_name; })) {
        notes.push_back("No theme called \"" + safe::safe(theme_name, safe::kWordClusters) +
                        "\"; using mocha.");
        theme_name = "mocha";
    }

    api::CommandTx commands;
    api::EventRx events;
    if (cli.demo) {
        std::tie(commands, events) = demo::start(co_await asio::this_coro::executor);
    } else {
        pt_node::NodeConfig config{
            .data_dir = paths.data, .nick = os_nick(), .offline = cli.offline};
        // Two plain awaits: g++ 12 mishandles co_await inside a conditional
        // expression (it frees the coroutine's locals twice).
        pt_base::Result<pt_node::NodeChannels> started;
        if (cli.relay_only)
            started = co_await pt_node::start_relay_only(std::move(config));
        else
            started = co_await pt_node::start(std::move(config));
        if (!started) {
            const std::string reason = started.error().full();
            err_line("Plumtrove could not start.\n  Reason: " + reason +
                     "\n  Data folder: " + paths.data.string() +
                     "\n  Try --demo to look around without a network, or pick another folder "
                     "with --data-dir <path>.");
            PT_ERROR(kTarget, "node start failed", {"error", reason});
            co_return 1;
        }
        commands = std::move(started->commands);
        events = std::move(started->events);
    }

    // The session's own listener takes hang-ups while it runs and puts this
    // back when it ends, so none that comes later ends the process.
    ignore_hangups();
    pt_base::Status result;
    {
        app::App app(app::AppInit{.themes = std::move(themes),
                                  .theme_name = theme_name,
                                  .notes = std::move(notes),
                                  .cmd_tx = commands,
                                  .ascii = cli.ascii || loaded.settings.ascii,
                                  .mouse = loaded.settings.mouse,
                                  .demo = cli.demo,
                                  .depth = depth},
                     app::AppEnv{.clock = pt_rt::steady_clock()});
        app.copy.copy_timestamps = loaded.settings.copy_timestamps;
        app.copy.autocopy_invite = loaded.settings.autocopy_invite;
        app.title = loaded.settings.title;
        app.emoji = loaded.settings.emoji;
        app.bell = loaded.settings.bell;
        app.settings = loaded.settings;
        if (cli.demo)
            app.follow_join = true;

        config::Saver saver(paths.config, loaded.refused);
        result = co_await run_tui(app, events, saver);
    }

    // Sent even when the App sent it on /quit: a signal or the end of input
    // ended the session without it. A closed channel drops it silently.
    [[maybe_unused]] auto sent = commands.send(api::Command::Shutdown{});
    if (result)
        out_line("Shutting down...");
    co_await wait_for_node(events);
    if (!result) {
        const std::string text = result.error().full();
        err_line("Plumtrove stopped because of a terminal error: " + text);
        PT_ERROR(kTarget, "tui error", {"error", text});
        co_return 1;
    }
    co_return 0;
}

// Runs the interactive session on a thread pool; the calling thread only
// waits for its status. The run time is never torn down: its threads may
// still be running node tasks, and the process ends with _exit right after.
int run_interactive(cli::Cli cli, Paths paths) {
    auto* io = new asio::io_context;  // deliberately never freed
    auto work = new auto(asio::make_work_guard(*io));
    (void)work;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
        std::thread([io] { io->run(); }).detach();

    auto done = std::make_shared<std::promise<int>>();
    auto status = done->get_future();
    asio::co_spawn(
        *io, interactive(std::move(cli), std::move(paths)), [done](std::exception_ptr e, int code) {
            if (e)
                std::rethrow_exception(e);  // a bug: the panic hook restores the terminal
            done->set_value(code);
        });
    return status.get();
}

int run(std::span<const std::string> args) {
    auto parsed = cli::parse_args(args);
    if (!parsed) {
        err_line("plumtrove: " + parsed.error());
        return 2;
    }
    cli::Cli& cli = *parsed;
    if (cli.help) {
        const std::string_view u = cli::usage();
        std::fwrite(u.data(), 1, u.size(), stdout);
        return 0;
    }
    if (cli.version) {
        out_line(cli::version_line());
        return 0;
    }

    auto paths = resolve_paths(cli);
    if (!paths) {
        err_line("plumtrove: " + paths.error());
        return 1;
    }
    // Demo mode never creates or writes anything in the data folder.
    if (!cli.demo) {
        if (auto ok = pt_node::portable::ensure_writable(paths->data); !ok) {
            err_line("plumtrove: " + ok.error());
            return 1;
        }
    }
    if (cli.sub)
        return run_oneshot(cli, *paths);
    return run_interactive(std::move(cli), std::move(*paths));
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a closed pipe must give EPIPE, not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    finish(run(args));
}
