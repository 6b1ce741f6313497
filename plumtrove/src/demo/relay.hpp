// The relay part of the demo world and the made-up relay addresses it names.
// The addresses live under reserved example domains: nothing ever dials them.
#pragma once

#include <string>
#include <vector>

namespace plumtrove::demo {

namespace relay {
// Suggested by alice at ticks 30 and 34.
inline constexpr const char* kAlice = "https://relay.alice.example/";
// Suggested by the directory server at tick 44.
inline constexpr const char* kDirServer = "https://relay.dir.example:8443/";
// The relay the network check reports as active.
inline constexpr const char* kActive = "https://relay.demo.example/";
// Its host name, as the fake log file names it.
inline constexpr const char* kActiveHost = "relay.demo.example";
}  // namespace relay

struct RelayDemoState {
    std::vector<std::string> saved;   // the own relay list
    std::vector<std::string> in_use;  // never changes after start
    bool only_saved = false;
    bool only_active = false;  // never changes after start
};

}  // namespace plumtrove::demo
