/*
 * Reads the HOME environment variable as a path, counting an empty value as unset.
 */
#include "home.hpp"

#include <cstdlib>

namespace pt_base {

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return std::nullopt;
    return std::filesystem::path(home);
}

}  // namespace pt_base
