// Runs the terminal session with a real App against a channel pair that this
// program holds in place of the node, so a test can drive it in a
// pseudo-terminal and read what it reports afterwards.
//
//     pt_loop_probe <scenario> <report file> [config folder]
//
// Scenarios:
//   plain   nothing queued; ends on a signal or /quit
//   burst   300 node notices queued before the session starts
//   lost    the node's event sender is dropped before the session starts
//   save    the settings are marked changed at start (saved to the folder)
//   demo    as save, but in demo mode
//   search  a room window with the search open and its query already due
// The report holds one "name=value" line per figure.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "config/config.hpp"
#include "config/theme.hpp"
#include "tui_loop.hpp"

namespace {

namespace api = pt_node::api;
using namespace plumtrove;

std::size_t total_lines(const app::App& a) {
    std::size_t n = 0;
    for (const auto& b : a.buffers)
        n += b.lines.size();
    return n;
}

std::size_t count_lines(const app::App& a, std::string_view text) {
    std::size_t n = 0;
    for (const auto& b : a.buffers)
        for (const auto& l : b.lines)
            if (l.kind.text() == text)
                ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string scenario = argv[1];
    const std::string report_path = argv[2];
    const std::filesystem::path config_dir = argc > 3 ? argv[3] : "";

    auto [cmd_tx, cmd_rx] = api::command_channel();
    auto [ev_tx, ev_rx] = api::event_channel();
    if (scenario == "burst") {
        for (int i = 1; i <= 300; ++i)
            (void)ev_tx.send(
                api::Event::Notice{"notice " + std::to_string(i), api::kNoticeInfo, std::nullopt});
    }
    if (scenario == "lost")
        ev_tx = api::EventTx{};

    app::App a(app::AppInit{.themes = theme::builtin(),
                            .theme_name = "mocha",
                            .cmd_tx = cmd_tx,
                            .demo = scenario == "demo"},
               app::AppEnv{.clock = pt_rt::steady_clock()});
    if (scenario == "save" || scenario == "demo")
        a.settings_dirty = true;
    if (scenario == "search") {
        a.handle_event(api::Event::RoomJoined{api::RoomInfo{.name = "photos"}});
        a.switch_to(1);
        a.open_search("beach");
    }
    config::Saver saver(config_dir, false);

    std::vector<std::size_t> lines_per_frame;
    std::vector<std::size_t> input_per_frame;
    bool flash_seen = false;
    std::string result_text = "running";
    bool shutdown_sent = false;
    bool search_sent = false;
    // Rewritten after every frame, so that a test can wait for a state.
    auto write_report = [&] {
        const std::string tmp = report_path + ".tmp";
        std::ofstream out(tmp);
        out << "result=" << result_text << "\n";
        out << "frames=" << lines_per_frame.size() << "\n";
        out << "lines=";
        for (std::size_t i = 0; i < lines_per_frame.size(); ++i)
            out << (i ? "," : "") << lines_per_frame[i];
        out << "\ninput=";
        for (std::size_t i = 0; i < input_per_frame.size(); ++i)
            out << (i ? "," : "") << input_per_frame[i];
        out << "\ntyped=" << a.input.text() << "\n";
        out << "lost=" << count_lines(a, kLostNode) << "\n";
        out << "flash=" << (flash_seen ? 1 : 0) << "\n";
        out << "shutdown=" << (shutdown_sent ? 1 : 0) << "\n";
        out << "search=" << (search_sent ? 1 : 0) << "\n";
        out.close();
        std::filesystem::rename(tmp, report_path);
    };
    TuiHooks hooks{.after_draw = [&] {
        // What the App sent since the last frame.
        while (auto c = cmd_rx.try_recv()) {
            shutdown_sent = shutdown_sent || c->is<api::Command::Shutdown>();
            search_sent = search_sent || c->is<api::Command::Search>();
        }
        lines_per_frame.push_back(total_lines(a));
        input_per_frame.push_back(a.input.text().size());
        if (a.flash && a.flash->find("Could not save settings") != std::string::npos)
            flash_seen = true;
        write_report();
    }};

    boost::asio::io_context io;
    pt_base::Status result;
    boost::asio::co_spawn(io, run_tui(a, ev_rx, saver, hooks),
                          [&](std::exception_ptr e, pt_base::Status st) {
                              if (e)
                                  std::rethrow_exception(e);
                              result = std::move(st);
                          });
    io.run();

    while (auto c = cmd_rx.try_recv()) {
        shutdown_sent = shutdown_sent || c->is<api::Command::Shutdown>();
        search_sent = search_sent || c->is<api::Command::Search>();
    }
    result_text = result ? "ok" : result.error().full();
    write_report();
    return result ? 0 : 1;
}
