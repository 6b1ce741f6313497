/*
 * Answers variable lookups from the live process environment or from an in-memory map, returning
 * copies either way.
 */
#include "core/env.hpp"

#include <cstdlib>

namespace pt_node::core {

namespace {

class ProcessEnv final : public Env {
  public:
    // The name is copied into a string because getenv needs a terminating NUL, which a string_view
    // may lack.
    std::optional<std::string> get(std::string_view name) const override {
        // The one place node code reads the process environment.
        if (const char* v = std::getenv(std::string(name).c_str()))
            return std::string(v);
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<const Env> process_env() {
    static const auto env = std::make_shared<const ProcessEnv>();
    return env;
}

std::optional<std::string> MapEnv::get(std::string_view name) const {
    // The map's transparent comparator lets find take the string_view without building a string.
    auto it = vars_.find(name);
    if (it == vars_.end())
        return std::nullopt;
    return it->second;
}

}  // namespace pt_node::core
