/*
 * Thin entry points over lib::start_node, which does the whole start: the short forms go through
 * start_inner, which keeps only the channels, while the test form passes the result on whole.
 */
#include "node/node.hpp"

#include <utility>

#include "lib/start.hpp"

namespace pt_node {

namespace fs = std::filesystem;

boost::asio::awaitable<pt_base::Result<NodeChannels>> start_inner(
    NodeConfig config, std::optional<fs::path> download_override, bool relay_only,
    StartSeams seams) {
    auto r = co_await lib::start_node(std::move(config), std::move(download_override), relay_only,
                                      std::move(seams));
    if (!r)
        co_return std::unexpected(std::move(r.error()));
    // Only the channels move out. The Core handle in r is dropped here, so the running tasks keep
    // the Core alive through their own handles.
    co_return std::move(r->channels);
}

boost::asio::awaitable<pt_base::Result<NodeChannels>> start(NodeConfig config) {
    // The seams stay at their defaults, all unset, so the real clocks and environment are used.
    co_return co_await start_inner(std::move(config), std::nullopt, false);
}

boost::asio::awaitable<pt_base::Result<NodeChannels>> start_relay_only(NodeConfig config) {
    co_return co_await start_inner(std::move(config), std::nullopt, true);
}

boost::asio::awaitable<pt_base::Result<StartedNode>> start_for_test(
    NodeConfig config, std::optional<fs::path> download_override, bool relay_only,
    StartSeams seams) {
    co_return co_await lib::start_node(std::move(config), std::move(download_override), relay_only,
                                       std::move(seams));
}

}  // namespace pt_node
