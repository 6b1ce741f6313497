/*
 * Supplies the word that stream output prints for a transfer direction.
 */
#include "api.hpp"

namespace pt_node::api {

const char* debug_text(Direction d) {
    return d == Direction::Upload ? "Upload" : "Download";
}

}  // namespace pt_node::api
