// A header of the floor that hands its state on to whoever includes it.
#pragma once
#include "conn/conn_state.hpp"
