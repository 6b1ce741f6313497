/*
 * Checks the two text forms of each listed error: the readable one, which to_error() must carry
 * unchanged as its message, and the debug one, which names the kind and quotes the detail if there
 * is one. The room tests compare refusals with that debug text, so changing its wording breaks
 * them too.
 */
#include "proto_error.hpp"

#include <gtest/gtest.h>

namespace pt_proto {
namespace {

TEST(ProtoError, DisplayAndDebugForms) {
    struct Case {
        ProtoError err;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {ProtoError::invalid("frame shorter than header"),
         "invalid input: frame shorter than header", "Invalid(\"frame shorter than header\")"},
        {ProtoError::too_large("frame"), "too large: frame", "TooLarge(\"frame\")"},
        {ProtoError::bad_signature(), "bad signature", "BadSignature"},
        {ProtoError::not_authorised("not the owner"), "not authorised: not the owner",
         "NotAuthorised(\"not the owner\")"},
        {ProtoError::decode(), "decode error", "Decode"},
        {ProtoError::expired(), "expired", "Expired"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.to_string(), c.display);
        EXPECT_EQ(c.err.debug_string(), c.debug);
        EXPECT_EQ(c.err.to_error().message(), c.display);
    }
    // Equal details do not make equal errors: "frame" under two kinds must differ.
    EXPECT_EQ(ProtoError::too_large("frame"), ProtoError::too_large("frame"));
    EXPECT_NE(ProtoError::too_large("frame"), ProtoError::invalid("frame"));
}

}  // namespace
}  // namespace pt_proto
