// A target of its own that names no floor.
constexpr const char* kTarget = "pt_node::sets";
