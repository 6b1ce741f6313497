#pragma once

// The client's tests name the shared temporary folder as test::TempDir.

#include "test_files.hpp"

namespace plumtrove::test {

using pt_test::read_file;
using pt_test::TempDir;
using pt_test::write_file;

}  // namespace plumtrove::test
