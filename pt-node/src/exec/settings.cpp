// The executor's cases for the node's own settings. The command loop runs
// these itself, one at a time, so a later command sees their effect; none
// waits on the network or the blocking pool, and the state lock is held
// only for the in-memory step.
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "conn/hello.hpp"
#include "conn/net_settings.hpp"
#include "conn/peers.hpp"
#include "core/core.hpp"
#include "core/portable.hpp"
#include "exec/cases.hpp"
#include "log.hpp"
#include "names.hpp"

namespace pt_node::exec {

Outcome run(CorePtr core, cmd::SetNick c) {
    std::string nick = pt_proto::names::sanitize_nick(c.nick);
    core->state.with([&](core::State& s) { s.persist.nick = std::move(nick); });
    core->save();
    // Connected peers learn the new nick from a fresh hello.
    const auto ex = co_await boost::asio::this_coro::executor;
    conn::broadcast_hello(ex, core);
    core->snapshot();
    co_return pt_base::Status{};
}

Outcome run(CorePtr core, cmd::SetDownloadDir c) {
    const auto fallback = portable::default_incoming(core->store->dir());
    const bool custom = c.path.lexically_normal() != fallback.lexically_normal();
    core->state.with([&](core::State& s) {
        s.persist.download_dir_custom = custom;
        s.persist.download_dir = std::move(c.path);
    });
    // Neither created nor checked: a download creates it when it needs it.
    core->save();
    core->snapshot();
    co_return pt_base::Status{};
}

Outcome run(CorePtr core, cmd::SetLogLevel c) {
    if (!core->log)
        co_return pt_base::fail("logging is not active in this process");
    // Not saved: every start takes its level from the environment.
    auto set = core->log->set_level(c.spec);
    if (!set)
        co_return set;
    core::emit_log_info(*core);
    co_return pt_base::Status{};
}

Outcome run(CorePtr core, cmd::SetLimits c) {
    // Held across the whole change, so two changes never interleave their
    // stored values, limiter rates and events.
    auto limits = conn::hold_limits(*core);
    core->state.with([&](core::State& s) {
        s.persist.up_limit_bps = c.up_bps;
        s.persist.down_limit_bps = c.down_bps;
    });
    PT_INFO("audit", "bandwidth limits changed", {"up_bps", c.up_bps}, {"down_bps", c.down_bps});
    conn::set_rates(*core, c.up_bps, c.down_bps);
    core->save();
    core->emit(api::Event::Limits{c.up_bps, c.down_bps});
    co_return pt_base::Status{};
}

Outcome run(CorePtr core, cmd::SetRelays c) {
    co_return conn::cmd_set_relays(*core, c.urls);
}

Outcome run(CorePtr core, cmd::SetRelayOnly c) {
    conn::cmd_set_relay_only(*core, c.on);
    co_return pt_base::Status{};
}

}  // namespace pt_node::exec
