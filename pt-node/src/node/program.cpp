/*
 * Forwards to the store's temp_path, so programs reach its naming without store headers.
 */
#include "node/program.hpp"

#include "store/store.hpp"

namespace pt_node {

std::filesystem::path temp_path(const std::filesystem::path& target, long pid,
                                std::uint64_t counter) {
    return store::temp_path(target, pid, counter);
}

}  // namespace pt_node
