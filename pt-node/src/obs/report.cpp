/*
 * Takes home paths, keys and codes out of text for the diagnostics report, picks the log lines
 * worth showing and puts the finished report on disk. ReportFilter::apply chains the replacement
 * passes; each builds a new string from left to right, and their order matters. select_log_lines
 * and write_report redact nothing, so the caller has to send text through apply itself. The only
 * shared state is the counter that keeps temporary file names apart.
 */
#include "obs/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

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
    // `i` must not lie past the end of `text`, or the unsigned subtraction would wrap and the loop
    // would read outside it.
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
        // The run is measured to its end first, since its length decides: with a minimum of 26, 25
        // letters are copied as they are and 40 become one marker.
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
        // An empty home matches everywhere and would never move `i` forward; this check copies the
        // text unchanged instead.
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
        // The code ends at the first character that is neither base32 nor `=`: "PT1:ab2=, ok"
        // becomes "<redacted-code>, ok". A prefix with nothing after it is replaced too.
        i += prefix;
        while (i < text.size() && (is_base32(text[i]) || text[i] == '='))
            ++i;
        codes.append("<redacted-code>");
    }
    // The markers already inserted have no run of 26 letters, so this pass leaves them whole.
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
    // Hex goes first: a key can have 26 digits in a row that are also base32 letters, and
    // replacing those would break up the run of 64 that redact_hex64 looks for.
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
    // Drops from the front, where the oldest lines are: of 350 picked, the first 50 go.
    if (picked.size() > kReportLines)
        picked.erase(picked.begin(),
                     picked.begin() + static_cast<std::ptrdiff_t>(picked.size() - kReportLines));
    return picked;
}

pt_base::Status write_report(const fs::path& target, std::string_view text,
                             const pt_base::RenameOps& ops) {
    // The temporary file sits beside the target because a rename cannot cross file systems. O_EXCL
    // makes the open fail rather than write into a file that already has this name.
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
            // The error is taken before close, which may overwrite errno.
            auto e = pt_base::last_os_error("cannot write " + tmp.string());
            ::close(fd);
            return fail_with(std::move(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that shows up late, so the rename waits for its result.
    if (::close(fd) != 0)
        return fail_with(pt_base::last_os_error("cannot write " + tmp.string()));
    if (auto r = pt_base::rename_retry(tmp, target, ops); !r)
        return fail_with(std::move(r.error()));
    return {};
}

}  // namespace pt_node::obs
