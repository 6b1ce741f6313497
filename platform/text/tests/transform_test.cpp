#include "text.hpp"

#include <gtest/gtest.h>
