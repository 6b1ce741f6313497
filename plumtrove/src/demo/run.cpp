#include "demo/run.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

#include "node/program.hpp"
#include "select.hpp"
#include "task.hpp"
#include "time.hpp"

namespace plumtrove::demo {

// The client swaps the node for the demo without noticing: the channel ends
// must stay exactly the node's.
static_assert(std::is_same_v<decltype(start(std::declval<boost::asio::any_io_executor>())),
                             std::pair<api::CommandTx, api::EventRx>>);

namespace {
constexpr auto kTickPeriod = std::chrono::milliseconds(250);
}

std::pair<api::CommandTx, api::EventRx> start(const boost::asio::any_io_executor& ex) {
    return start(ex, Settings::from_environment(*pt_node::process_env()));
}

std::pair<api::CommandTx, api::EventRx> start(const boost::asio::any_io_executor& ex,
                                              Settings settings) {
    auto [cmd_tx, cmd_rx] = api::command_channel();
    auto [ev_tx, ev_rx] = api::event_channel();
    pt_rt::spawn_detached(ex, run(std::move(cmd_rx), std::move(ev_tx), std::move(settings)));
    return {std::move(cmd_tx), std::move(ev_rx)};
}

boost::asio::awaitable<void> run(api::CommandRx commands, api::EventTx events, Settings settings) {
    pt_rt::Clock& clock = settings.clock != nullptr ? *settings.clock : pt_rt::steady_clock();
    {
        Demo demo(std::move(events), std::move(settings));
        demo.start();
        // Declared after the record so that it goes first, as asked.
        pt_rt::Interval timer(kTickPeriod, clock);
        for (;;) {
            // select starts its scan at a random branch: when a tick and a
            // command are both ready neither always wins.
            auto next = co_await pt_rt::select(timer.on_tick(), commands.on_recv());
            if (next.index() == 0) {
                demo.on_tick();
                continue;
            }
            auto& cmd = std::get<1>(next);
            if (!cmd || demo.command(std::move(*cmd)))
                break;
        }
    }
    // The record is gone (events closed, folder removed); the command
    // receiver goes with the frame, so later commands are never answered.
}

}  // namespace plumtrove::demo
