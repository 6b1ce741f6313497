// The floor's own code reaches its state.
#include "conn/conn_state.hpp"
#include "conn/conns.hpp"
