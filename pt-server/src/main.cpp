#include "cli.hpp"

int main(int argc, char** argv) {
    return pt_server::cli::main_body(argc, argv);
}
