// The connection floor's own state.
#pragma once
struct State {
    int dial_failed = 0;
};
