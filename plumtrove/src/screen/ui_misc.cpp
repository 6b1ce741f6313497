// Small style helpers shared by the tables and overlays.

#include "app/app.hpp"

namespace plumtrove::app {

pt_tui::Style App::result_style(std::string_view word) const {
    if (word == "done")
        return styles.ok;
    if (word == "failed")
        return styles.error;
    if (word == "paused" || word == "cancelled" || word == "interrupted")
        return styles.warn;
    return styles.base;
}

}  // namespace plumtrove::app
