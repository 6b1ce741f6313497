// A target below another floor's.
constexpr std::string_view kTarget = "pt_node::obs::history";
