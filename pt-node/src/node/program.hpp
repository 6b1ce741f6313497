// What a program built on the node needs beside api.hpp and node.hpp: where a
// portable installation keeps its things (pt_node::portable), the environment
// the node reads its variables from, and the temporary name an atomic write
// of a file goes through. Programs include this header, never the node's
// folders.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/env.hpp"
#include "core/portable.hpp"

namespace pt_node {

using core::Env;
using core::MapEnv;
using core::process_env;

// The name a file is first written under before it is renamed onto
// `target`: beside it, unique to the process id and counter.
std::filesystem::path temp_path(const std::filesystem::path& target, long pid,
                                std::uint64_t counter);

}  // namespace pt_node
