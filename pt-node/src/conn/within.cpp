/*
 * Trades a plain Core reference for an owning handle, through the stored task home, so a detached
 * task can hold it.
 */
#include "conn/within.hpp"

#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
#include "task.hpp"

namespace pt_node::conn {
using namespace core;

bool spawn_task(Core& core,
                const std::function<boost::asio::awaitable<void>(std::shared_ptr<Core>)>& make) {
    // Copies the home, so its lock is released before `make` runs.
    std::optional<TaskHome> home = *core.conn.task_home.lock();
    if (!home)
        return false;
    auto self = home->self.lock();
    if (!self)
        return false;
    pt_rt::spawn_detached(root_executor(home->ex), make(std::move(self)));
    return true;
}

}  // namespace pt_node::conn
