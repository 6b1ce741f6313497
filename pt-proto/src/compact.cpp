/*
 * Reads a length-prefixed string, copying it out of the input only if it is valid UTF-8.
 */
#include "compact.hpp"

#include "utf8.hpp"

namespace pt_proto {

std::string Reader::str() {
    ByteView v = bytes_view();
    if (!ok_)
        return {};
    if (!pt_text::is_valid_utf8(v)) {
        fail();
        return {};
    }
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace pt_proto
