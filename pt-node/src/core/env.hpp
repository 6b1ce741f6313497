// The environment as node code sees it. Node code never calls getenv: it
// reads variables through an Env it was given, so that tests set PT_RELAYS,
// PT_RELAY_ONLY or PLUMTROVE_HOME for one node without touching the process.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pt_node::core {

class Env {
  public:
    virtual ~Env() = default;
    // The variable's bytes as set (not necessarily UTF-8); nullopt when unset.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process's environment.
std::shared_ptr<const Env> process_env();

// A fixed set of variables, for tests.
class MapEnv final : public Env {
  public:
    MapEnv() = default;
    MapEnv(std::initializer_list<std::pair<std::string, std::string>> vars) {
        for (const auto& [k, v] : vars)
            vars_[k] = v;
    }
    std::optional<std::string> get(std::string_view name) const override;
    void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

  private:
    std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace pt_node::core
