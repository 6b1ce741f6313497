// The 250 ms tick, the terminal title and quitting.

#include <algorithm>
#include <vector>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "text/fmt.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "time.hpp"

namespace plumtrove::app {

namespace {

// An unanswered join request is dropped this long after it arrived: the
// node stops waiting for the owner after 120 s.
constexpr auto kJoinRequestLife = std::chrono::seconds(122);
// A download plan waits this many ticks (10 s) for its answers.
constexpr std::uint32_t kPlanTicks = 40;

}  // namespace

bool App::on_tick() {
    bool changed = false;

    // The tick count.
    ++ticks;

    // 2. The flash lasts the ticks it was given.
    if (flash) {
        if (flash_ticks > 1) {
            --flash_ticks;
        } else {
            flash.reset();
            flash_ticks = 0;
            changed = true;
        }
    }

    // The quit confirmation runs out.
    if (quit_ticks > 0)
        --quit_ticks;

    // 4. Join requests nobody answered, whole seconds on the steady clock.
    const auto now = clock.now();
    std::vector<std::uint64_t> expired;
    for (const auto& [id, req] : join_requests)
        if (std::chrono::duration_cast<std::chrono::seconds>(now - req.arrived) >= kJoinRequestLife)
            expired.push_back(id);
    for (std::uint64_t id : expired) {
        const JoinRequestEntry req = std::move(join_requests.at(id));
        join_requests.erase(id);
        std::size_t target = 0;
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            const auto* r = buffers[i].kind.as<BufferKind::Room>();
            if (r && r->room == req.room) {
                target = i;
                break;
            }
        }
        push(
            target,
            {LineKind::Notice{NoticeLevel::Info, safe::safe(str::cat("Join request #", id, " from ",
                                                                     req.nick, " expired."),
                                                            safe::kLineClusters)}},
            Activity::Low);
        changed = true;
    }

    // 5. Still connecting: the screen animates.
    bool animating = !me;
    // A download plan being prepared, a file list or a share preview
    // awaited (a preview whose dialog is shown is no longer awaited).
    const bool dialog_open = panels->overlay && panels->overlay->is<panels::Overlay::Dialog>();
    if (panels->plan || panels->catalogue.awaited_list() ||
        (panels->previews.awaited() && !dialog_open))
        animating = true;
    // A plan whose answers do not come within 10 seconds is given up.
    if (panels->plan && panels->plan->tick(kPlanTicks)) {
        panels->plan.reset();
        say_here(NoticeLevel::Error,
                 "The sender did not answer in time. Check that they are online, then try "
                 "/download again.");
    }
    // Otherwise the spinners of the open overlay: a directory listing, a
    // search or the history rows still on their way.
    if (!animating && panels->overlay) {
        const panels::Overlay& ov = *panels->overlay;
        if (const auto* d = ov.as<panels::Overlay::Directory>())
            animating = d->loading;
        else if (const auto* s = ov.as<panels::Overlay::Search>())
            animating = s->view && s->view->running();
        else if (const auto* h = ov.as<panels::Overlay::History>())
            animating = h->view && !h->view->loaded;
    }
    if (animating)
        changed = true;

    // The Esc prefix runs out.
    if (esc_ticks > 0)
        --esc_ticks;

    // 7. The first-run guide, on the third tick after it was armed.
    if (guide.state == Guide::State::Waiting) {
        if (!rooms.empty()) {
            guide.state = Guide::State::Done;
        } else if (guide.ticks < 2) {
            ++guide.ticks;
        } else {
            // Under the welcome, in the status window.
            show_guide(0);
            guide.state = Guide::State::Done;
            changed = true;
        }
    }

    // 8. Times on screen are shown by the minute.
    const std::uint64_t m = wall_ms() / 60000;
    if (m != minute) {
        minute = m;
        changed = true;
    }

    return changed;
}

void App::refresh_title() {
    if (!title) {
        if (!last_title.empty()) {
            last_title.clear();
            queue_action(TermAction::SetTitle{""});
        }
        return;
    }
    std::size_t alerts = join_requests.size();
    for (std::size_t i = 0; i < buffers.size(); ++i)
        if (i != current && buffers[i].activity == Activity::High)
            ++alerts;

    std::string name;
    if (current == 0)
        name = demo ? "Plumtrove (demo)" : "Plumtrove";
    else
        name = str::cat("Plumtrove - ", buffers[current].name);

    const auto [down, up] = rates();
    const std::string_view down_arrow = ascii ? "v" : "\u2193";
    const std::string_view up_arrow = ascii ? "^" : "\u2191";
    std::string speed;
    if (down != 0 && up != 0)
        speed = str::cat(" (", down_arrow, fmt::human_size(down), "/s ", up_arrow,
                         fmt::human_size(up), "/s)");
    else if (down != 0)
        speed = str::cat(" (", down_arrow, fmt::human_size(down), "/s)");
    else if (up != 0)
        speed = str::cat(" (", up_arrow, fmt::human_size(up), "/s)");

    std::string text =
        alerts == 0 ? str::cat(name, speed) : str::cat("(", alerts, "!) ", name, speed);
    if (text == last_title)
        return;
    last_title = text;
    queue_action(TermAction::SetTitle{std::move(text)});
}

void App::request_quit(bool ctrl_c) {
    std::size_t running = 0;
    for (const auto& [id, t] : transfers)
        if (t.state.is<api::TransferState::Connecting>() ||
            t.state.is<api::TransferState::Active>())
            ++running;
    for (const auto& [id, e] : panels->queue.entries())
        if (e.state.is<api::QueueState::Active>())
            ++running;

    if ((!ctrl_c && running == 0) || quit_ticks > 0) {
        send(api::Command::Shutdown{});
        node_stopped = true;
        return;
    }
    quit_ticks = 12;
    if (running == 0)
        set_flash("Press Ctrl-C again (or type /quit) to exit.");
    else
        set_flash(str::cat(running, " transfer(s) still running. Quit again to stop them."));
}

}  // namespace plumtrove::app
