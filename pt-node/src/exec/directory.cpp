// The executor's cases for the directory: they wait on the directory server
// through the directory client. SetServer is the command loop's own.
#include <utility>

#include "dir_client/lookup.hpp"
#include "dir_client/publish.hpp"
#include "exec/cases.hpp"

namespace pt_node::exec {

Outcome run(CorePtr core, cmd::PublishRoom c) {
    co_return co_await dir_client::cmd_publish(std::move(core), c.room, std::move(c.name),
                                               c.listed);
}

Outcome run(CorePtr core, cmd::UnpublishRoom c) {
    co_return co_await dir_client::cmd_unpublish(std::move(core), c.room);
}

Outcome run(CorePtr core, cmd::JoinByName c) {
    co_return co_await dir_client::cmd_join_name(std::move(core), std::move(c.target));
}

Outcome run(CorePtr core, cmd::ForgetName c) {
    co_return co_await dir_client::cmd_forget_name(std::move(core), std::move(c.name));
}

Outcome run(CorePtr core, cmd::ListRooms c) {
    co_return co_await dir_client::cmd_list_directory(std::move(core), std::move(c.prefix));
}

}  // namespace pt_node::exec
