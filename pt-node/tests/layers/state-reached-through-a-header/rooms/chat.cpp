// Another floor through the floor's functions only.
#include "conn/conns.hpp"
