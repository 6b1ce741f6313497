#include "obs/report.hpp"

#include "shares/addrs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "conn/net_settings.hpp"
#include "core/core.hpp"
#include "log.hpp"

namespace pt_node::obs {

namespace fs = std::filesystem;

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_base32(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
}

// Whether `text` at `i` starts with `prefix` (lower case), ASCII case ignored.
bool starts_with_nocase(std::string_view text, std::size_t i, std::string_view prefix) {
    if (text.size() - i < prefix.size())
        return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (ascii_lower(text[i + k]) != prefix[k])
            return false;
    return true;
}

// Replaces each maximal run of characters for which `in_run` holds and that
// is at least `min` long by `with`.
template <typename Pred>
std::string replace_runs(std::string_view text, Pred in_run, std::size_t min,
                         std::string_view with) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!in_run(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && in_run(text[j]))
            ++j;
        if (j - i >= min)
            out.append(with);
        else
            out.append(text.substr(i, j - i));
        i = j;
    }
    return out;
}

bool wanted_target(std::string_view t) {
    return t.starts_with("pt_node") || t.starts_with("pt_proto") || t.starts_with("plumtrove") ||
           t == "audit" || t == "panic";
}

std::atomic<std::uint64_t> report_counter{0};

}  // namespace

std::string replace_home(std::string_view text, std::string_view home) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool match = text.size() - i >= home.size();
        for (std::size_t k = 0; match && k < home.size(); ++k)
            match = ascii_lower(text[i + k]) == ascii_lower(home[k]);
        if (match && !home.empty()) {
            out.push_back('~');
            i += home.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

std::string redact_hex64(std::string_view text) {
    return replace_runs(text, is_hex, 64, "<redacted-key>");
}

std::string redact_secrets(std::string_view text) {
    // Codes first: "pt1:" and "pts1:" themselves are too short to be caught
    // by the run rule, and a short code would otherwise stay readable.
    std::string codes;
    codes.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t prefix = 0;
        if (starts_with_nocase(text, i, "pts1:"))
            prefix = 5;
        else if (starts_with_nocase(text, i, "pt1:"))
            prefix = 4;
        if (prefix == 0) {
            codes.push_back(text[i++]);
            continue;
        }
        i += prefix;
        while (i < text.size() && (is_base32(text[i]) || text[i] == '='))
            ++i;
        codes.append("<redacted-code>");
    }
    return replace_runs(codes, is_base32, 26, "<redacted>");
}

ReportFilter::ReportFilter(const std::optional<fs::path>& home) {
    if (!home || home->empty())
        return;
    plain_ = home->string();
    for (char c : plain_) {
        escaped_.push_back(c);
        if (c == '\\')
            escaped_.push_back('\\');
    }
}

std::string ReportFilter::apply(std::string_view text) const {
    std::string s(text);
    if (!plain_.empty()) {
        // The escaped form first: it is the longer one when they differ.
        s = replace_home(s, escaped_);
        s = replace_home(s, plain_);
    }
    return redact_secrets(redact_hex64(s));
}

std::vector<std::string> select_log_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> picked;
    for (const auto& line : lines) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            continue;
        auto it = j.find("target");
        if (it == j.end() || !it->is_string())
            continue;
        if (wanted_target(it->get_ref<const std::string&>()))
            picked.push_back(line);
    }
    if (picked.size() > kReportLines)
        picked.erase(picked.begin(),
                     picked.begin() + static_cast<std::ptrdiff_t>(picked.size() - kReportLines));
    return picked;
}

pt_base::Status write_report(const fs::path& target, std::string_view text,
                             const pt_base::RenameOps& ops) {
    fs::path tmp = target;
    tmp += "." + std::to_string(static_cast<long>(::getpid())) + "." +
           std::to_string(report_counter.fetch_add(1)) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(pt_base::last_os_error("cannot create " + tmp.string()));
    auto fail_with = [&](pt_base::Error e) -> pt_base::Status {
        std::error_code ec;
        fs::remove(tmp, ec);  // best effort: the error that matters is `e`
        return std::unexpected(std::move(e));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto e = pt_base::last_os_error("cannot write " + tmp.string());
            ::close(fd);
            return fail_with(std::move(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return fail_with(pt_base::last_os_error("cannot write " + tmp.string()));
    if (auto r = pt_base::rename_retry(tmp, target, ops); !r)
        return fail_with(std::move(r.error()));
    return {};
}

std::string build_report(core::Core& core) {
    std::optional<fs::path> home;
    if (auto h = core.env->get("HOME"); h && !h->empty())
        home = fs::path(*h);
    const ReportFilter filter(home);

    struct Counts {
        std::size_t rooms = 0, offers = 0;
        std::uint64_t up = 0, down = 0;
    };
    const Counts c = core.state.with([](core::State& s) {
        return Counts{s.persist.rooms.size(), s.persist.offers.size(), s.persist.up_limit_bps,
                      s.persist.down_limit_bps};
    });
    const std::string downloads = filter.apply(core.download_dir().string());
    const std::size_t shares = core.shares.with([](auto& v) { return v.size(); });
    std::size_t queued = 0, active = 0, failed = 0;
    {
        auto q = core.queue.lock();
        queued = q->items.size();
        for (const auto& item : q->items) {
            active += item.state.is<api::QueueState::Active>() ? 1 : 0;
            failed += item.state.is<api::QueueState::Failed>() ? 1 : 0;
        }
    }
    const auto [indexed, indexed_entries] = core.index.with(
        [](auto& ix) { return std::pair<std::size_t, std::size_t>{ix.shares.size(), ix.total}; });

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
        const fs::path file = core.log->current_file();
        out += "log level      " + core.log->level() + "\n";
        out += "log file       " + filter.apply(file.string()) + "\n";
        out += "\n## last 300 log lines\n";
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
    if (auto r = write_report(target, text, ops); !r)
        return r;
    PT_INFO("audit", "diagnostics report written");
    return {};
}

}  // namespace pt_node::obs
