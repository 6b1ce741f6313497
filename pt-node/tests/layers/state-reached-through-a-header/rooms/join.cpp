// Another floor reaches the state through a header of the floor.
#include "conn/peers.hpp"
