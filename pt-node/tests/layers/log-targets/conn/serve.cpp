// Its own floor, and a target below it.
constexpr std::string_view kTarget = "pt_node::conn";
constexpr std::string_view kDetail = "pt_node::conn::serve";
