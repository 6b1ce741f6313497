/*
 * Turns TOML text into a toml++ table, or into one line of text saying why it was refused. Errors
 * the library throws are caught in parse and handed back as the error side of std::expected. Each
 * message that has a source position gets it through the same helper, so positions read alike in
 * parse errors and in type errors.
 */
#include "config/toml_read.hpp"

namespace plumtrove::toml_read {
namespace {

std::string where(const toml::source_region& src) {
    if (src.begin.line == 0)
        return {};
    return " at line " + std::to_string(src.begin.line) + ", column " +
           std::to_string(src.begin.column);
}

std::string_view kind_name(toml::node_type t) {
    switch (t) {
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "float";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

// toml++ reports a repeated key as "cannot redefine existing <kind> '<key>'";
// the key as written sits between the quotes, dotted for nested keys.
std::string duplicate_key(std::string_view desc) {
    // Searching from both ends keeps quotes inside the key: 'server."port"' is cut to
    // server."port", then to "port" after the last dot, then to port.
    auto open = desc.find('\'');
    auto close = desc.rfind('\'');
    // No quote, a single quote or an empty pair all end here. The empty result tells parse to fall
    // back to the full description.
    if (open == std::string_view::npos || close <= open + 1)
        return {};
    std::string_view key = desc.substr(open + 1, close - open - 1);
    if (auto dot = key.rfind('.'); dot != std::string_view::npos)
        key.remove_prefix(dot + 1);
    while (!key.empty() && (key.front() == ' ' || key.front() == '"' || key.front() == '\''))
        key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '"' || key.back() == '\''))
        key.remove_suffix(1);
    return std::string(key);
}

}  // namespace

std::expected<toml::table, std::string> parse(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        // parse_error derives from std::exception, so this handler must stay first or the position
        // would be lost. The view points into the exception, hence the copies in the returned
        // strings.
        std::string_view desc = e.description();
        // This matches the library's own wording; if that changes, the error still comes out
        // through the general form below.
        if (desc.find("cannot redefine existing") != std::string_view::npos) {
            if (auto key = duplicate_key(desc); !key.empty())
                return std::unexpected("duplicate field `" + key + "`" + where(e.source()));
        }
        return std::unexpected(std::string(desc) + where(e.source()));
    } catch (const std::exception& e) {
        // Allocation failures and the like: still only a refused document.
        return std::unexpected(std::string(e.what()));
    }
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string invalid_type(const toml::node& node, std::string_view expected, std::string_view path) {
    return "invalid type: " + std::string(kind_name(node.type())) + ", expected " +
           std::string(expected) + " for key `" + std::string(path) + "`" + where(node.source());
}

}  // namespace plumtrove::toml_read
