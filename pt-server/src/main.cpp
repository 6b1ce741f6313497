/*
 * Restarts the process under its allocator setting before running the command line.
 */
#include "cli.hpp"
#include "memory.hpp"

int main(int argc, char** argv) {
    pt_server::server::restart_with_small_thread_caches(argv);
    return pt_server::cli::main_body(argc, argv);
}
