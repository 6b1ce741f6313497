// The user's home folder: HOME on this system (USERPROFILE on Windows), read
// at each call so that a test or a caller that changes it is followed.
#pragma once

#include <filesystem>
#include <optional>

namespace pt_base {

// Nothing when the variable is unset or empty.
std::optional<std::filesystem::path> home_folder();

}  // namespace pt_base
