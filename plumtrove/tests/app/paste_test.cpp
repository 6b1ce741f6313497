#include "app_testing.hpp"
