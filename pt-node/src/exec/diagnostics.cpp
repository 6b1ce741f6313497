/*
 * Gathers the node's counts, limits, addresses and log tail into one plain-text report and writes
 * it to a file. build_report only reads: it copies what it needs from the state and the other
 * modules, then appends line after line to one string. diagnostics runs it first and hands over
 * the finished text, so a failed write leaves the node's state as it was.
 */
#include "exec/diagnostics.hpp"

#include <optional>
#include <string>
#include <utility>

#include "conn/net_settings.hpp"
#include "core/core.hpp"
#include "log.hpp"
#include "obs/logging.hpp"
#include "obs/report.hpp"
#include "shares/addrs.hpp"
#include "shares/records.hpp"
#include "transfer/table.hpp"

namespace pt_node::exec {

namespace fs = std::filesystem;
using obs::kReportTail;
using obs::ReportFilter;
using obs::select_log_lines;
using obs::write_report;
namespace logging = obs::logging;

std::string build_report(core::Core& core) {
    std::optional<fs::path> home;
    // An empty HOME counts as unset, so the filter never gets an empty path as the home folder.
    if (auto h = core.env->get("HOME"); h && !h->empty())
        home = fs::path(*h);
    const ReportFilter filter(home);

    struct Counts {
        std::size_t rooms = 0, offers = 0;
        std::uint64_t up = 0, down = 0;
    };
    // Copied out in one call, so these four values belong to the same moment and the text is put
    // together without the state lock. The counts fetched below come from later calls and may be
    // slightly newer.
    const Counts c = core.state.with([](core::State& s) {
        return Counts{s.persist.rooms.size(), s.persist.offers.size(), s.persist.up_limit_bps,
                      s.persist.down_limit_bps};
    });
    const std::string downloads = filter.apply(core.download_dir().string());
    const std::size_t shares = shares::record_count(core);
    const auto [queued, active, failed] = transfer::queue_counts(core);
    const auto [indexed, indexed_entries] = shares::index_size(core);

    using std::to_string;
    std::string out =
        "# Plumtrove diagnostics (safe to share: no keys, tickets, chat or file names)\n\n";
    out += "version        " PT_VERSION "\n";
    out += "os / arch      " + std::string(logging::build_os()) + " / " +
           std::string(logging::build_arch()) + "\n";
    out += "me (short id)  " + conn::to_net_key(core.public_key).short_str() + "\n";
    out += "rooms          " + to_string(c.rooms) + "\n";
    out += "shares         " + to_string(shares) + "  (indexed: " + to_string(indexed) +
           " shares, " + to_string(indexed_entries) + " entries)\n";
    out += "offers         " + to_string(c.offers) + "\n";
    out += "queue          " + to_string(queued) + " entries, " + to_string(active) + " active, " +
           to_string(failed) + " failed\n";
    const auto mates = shares::addrs::roommate_address_stats(core);
    out += "room-mates     " + to_string(mates.roommates) + " (address known for " +
           to_string(mates.with_hints) + ", address notes held " + to_string(mates.notes) +
           ", connected now " + to_string(mates.connected) + ")\n";
    out += "limits         up " + to_string(c.up) + " B/s, down " + to_string(c.down) +
           " B/s (0 = unlimited)\n";
    out += "downloads dir  " + downloads + "\n";
    if (core.log) {
        // Asked for once, so the path printed and the lines read below belong to the same file.
        const fs::path file = core.log->current_file();
        out += "log level      " + core.log->level() + "\n";
        out += "log file       " + filter.apply(file.string()) + "\n";
        out += "\n## last 300 log lines\n";
        // Lines are selected in their raw form and filtered one by one afterwards. The heading's
        // 300 is fixed text while kReportTail sets the amount read, so change them together.
        for (const auto& line : select_log_lines(logging::tail_lines(file, kReportTail))) {
            out += filter.apply(line);
            out += '\n';
        }
    } else {
        out += "\n(logging is not active in this process)\n";
    }
    return out;
}

pt_base::Status diagnostics(core::Core& core, const fs::path& target,
                            const pt_base::RenameOps& ops) {
    const std::string text = build_report(core);
    // The error goes back unchanged, and the audit line below is reached only after a successful
    // write.
    if (auto r = write_report(target, text, ops); !r)
        return r;
    PT_INFO("audit", "diagnostics report written");
    return {};
}

}  // namespace pt_node::exec
