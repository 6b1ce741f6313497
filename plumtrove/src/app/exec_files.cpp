// The file, search, log and bandwidth commands (Cmd::Share .. Cmd::Limit),
// and the one place the bandwidth limits change.

#include <variant>

#include "app.hpp"
#include "panels.hpp"
#include "safe.hpp"
#include "str_cat.hpp"

namespace plumtrove::app {

void App::exec_files_cmd(command::Cmd cmd) {
    if (const auto* c = cmd.get<command::Cmd::Limit>()) {
        const limits::LimitArg& arg = c->arg;
        if (std::holds_alternative<limits::LimitArg::Show>(arg.value)) {
            ensure_chat_buffer_for_output();
            say_here(NoticeLevel::Info, limits_sentence(panels->up_bps, panels->down_bps));
            push(current,
                 {LineKind::Text{true,
                                 "Change it: /limit up 2MB, /limit down 10MB, /limit both off, or "
                                 "a preset: /limit light | medium | turtle | unlimited."}},
                 Activity::Low);
        } else if (const auto* set = std::get_if<limits::LimitArg::Set>(&arg.value)) {
            set_limits(set->up.value_or(panels->up_bps), set->down.value_or(panels->down_bps));
        } else if (const auto* p = std::get_if<limits::LimitArg::Preset>(&arg.value)) {
            const std::uint64_t rate = limits::preset_rate(p->preset);
            set_limits(rate, rate);
        }
        return;
    }
    // /share, /unshare, /files, /copy, /search, /history, /debug, /browse,
    // /cart, /download and /queue are carried out here with the screen's
    // overlays they open.
}

void App::set_limits(std::uint64_t up_bps, std::uint64_t down_bps) {
    panels->up_bps = up_bps;
    panels->down_bps = down_bps;
    send(api::Command::SetLimits{up_bps, down_bps});
    say_here(NoticeLevel::Ok, limits_sentence(up_bps, down_bps));
}

std::string App::limits_sentence(std::uint64_t up_bps, std::uint64_t down_bps) {
    if (up_bps == 0 && down_bps == 0)
        return "Bandwidth is not limited: Plumtrove may use everything available.";
    return str::cat("Bandwidth limits: uploads ", limits::format_rate(up_bps), ", downloads ",
                    limits::format_rate(down_bps), ".");
}

}  // namespace plumtrove::app
