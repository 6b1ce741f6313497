// The builder of each floor's state.
#include "conn/conn_state.hpp"
