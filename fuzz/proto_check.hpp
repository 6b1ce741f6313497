// Checks shared by the fuzz targets of pt-proto's compact encoding: a body
// that decodes re-encodes to bytes that decode to the same value, and those
// bytes are a fixed point (the decoder accepts longer varints than the
// encoder writes, so the input itself need not come back).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "compact.hpp"
#include "fuzz.hpp"

namespace pt_fuzz {

template <typename T>
void body_round_trip(ByteView in) {
    auto v = pt_proto::msg::from_body<T>(pt_proto::ByteView(in.data(), in.size()));
    if (!v)
        return;
    auto again = pt_proto::msg::to_body(*v);
    // A value the decoder takes but the encoder refuses is the receiver's
    // limit check to catch, not a fault here.
    if (!again)
        return;
    auto back = pt_proto::msg::from_body<T>(*again);
    PT_FUZZ_CHECK(back.has_value());
    PT_FUZZ_CHECK(*back == *v);
    PT_FUZZ_CHECK(pt_proto::msg::to_body(*back).value() == *again);
}

}  // namespace pt_fuzz
