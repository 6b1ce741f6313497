// Copies its first argument through the session's clipboard pair, as the
// client does, and writes the outcome to the file named by the second.

#include <fstream>
#include <iostream>

#include "term/clip.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pt_clip_probe TEXT RESULT-FILE\n";
        return 2;
    }
    auto manager = plumtrove::clip::ClipManager::system();
    auto took = manager.set(argv[1]);
    std::ofstream out(argv[2]);
    if (!took)
        out << "error: " << took.error().message() << "\n";
    else
        out << (*took == plumtrove::clip::ClipManager::Took::Primary ? "primary" : "fallback")
            << "\n";
    return took ? 0 : 1;
}
