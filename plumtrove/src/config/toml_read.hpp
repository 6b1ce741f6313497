#pragma once

// Reading TOML documents into our own records with toml++, with its errors
// put into the few forms our messages use: "missing field `x`", "duplicate
// field `x`" and "invalid type: ..., expected ...". Include only from .cpp
// files: toml++ is a heavy header.

#include <expected>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace plumtrove::toml_read {

// The document, or a one-line description of why it is not TOML (a repeated
// key becomes "duplicate field `key`"); positions are appended.
std::expected<toml::table, std::string> parse(std::string_view text);

// "missing field `key`".
std::string missing_field(std::string_view key);

// "invalid type: integer, expected a string for key `path` at line L, column C".
std::string invalid_type(const toml::node& node, std::string_view expected, std::string_view path);

}  // namespace plumtrove::toml_read
