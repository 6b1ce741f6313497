// Logs under the floor below it: the check names this file.
constexpr std::string_view kTarget = "pt_node::core";
