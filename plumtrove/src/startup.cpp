#include "startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "names.hpp"
#include "node/program.hpp"
#include "utf8.hpp"

namespace plumtrove {

std::expected<Paths, std::string> resolve_paths(const cli::Cli& cli) {
    Paths paths;
    if (cli.data_dir) {
        paths.data = *cli.data_dir;
    } else {
        auto root = pt_node::portable::app_root();
        if (!root)
            return std::unexpected(root.error());
        paths.data = pt_node::portable::data_dir_in(*root);
    }
    paths.config = cli.config_dir ? *cli.config_dir : paths.data / "config";
    return paths;
}

bool dir_is_locked(const std::filesystem::path& dir) {
    // flock, never fcntl locks: those belong to the process, so closing any
    // descriptor of the file would drop the store's own lock.
    const int fd = ::open((dir / "node.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);  // gives up a lock this call got
    return locked;
}

std::optional<std::string> os_nick() {
    std::optional<std::string_view> name;
    for (const char* var : {"USERNAME", "USER"}) {
        const char* v = std::getenv(var);
        if (v && pt_text::is_valid_utf8(std::string_view(v))) {
            name = v;
            break;
        }
    }
    if (!name)
        return std::nullopt;
    std::string nick = pt_proto::names::sanitize_nick(*name);
    if (nick == "anon")
        return std::nullopt;
    return nick;
}

}  // namespace plumtrove
