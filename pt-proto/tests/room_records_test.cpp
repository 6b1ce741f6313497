#include "room_fixture.hpp"
