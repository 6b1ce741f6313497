// The App's one way to the node: it hands over a command, or gets it back
// when the node is gone. The program makes it from the node's command sender
// where it wires the channels, so the App never sees a channel (nor the
// run-time headers behind one).
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "api/api.hpp"

namespace plumtrove::app {

class CommandSink {
  public:
    // A sink that has no node: every command comes back.
    CommandSink() = default;

    // Any sender whose send(Command) gives the command back as its error
    // when the channel is closed (pt_node::api::CommandTx).
    template <class Tx>
    requires(!std::same_as<std::remove_cvref_t<Tx>, CommandSink>) &&
        requires(Tx& tx, pt_node::api::Command c) {
        { !tx.send(std::move(c)) } -> std::convertible_to<bool>;
    }
    CommandSink(Tx tx)  // NOLINT: implicit, so AppInit{.cmd_tx = sender} reads as before
        : send_([tx = std::move(tx)](
                    pt_node::api::Command c) mutable -> std::optional<pt_node::api::Command> {
              if (auto r = tx.send(std::move(c)); !r)
                  return std::move(r.error());
              return std::nullopt;
          }) {}

    // nullopt when the node took the command; the command itself when not.
    std::optional<pt_node::api::Command> send(pt_node::api::Command c) const {
        if (!send_)
            return c;
        return send_(std::move(c));
    }

  private:
    std::function<std::optional<pt_node::api::Command>(pt_node::api::Command)> send_;
};

}  // namespace plumtrove::app
