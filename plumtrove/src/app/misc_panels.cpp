// The history and log viewer models: cleaning, filtering, reading the log
// file's tail and parsing its lines.

#include "app/misc_panels.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "grapheme.hpp"
#include "props.hpp"
#include "search.hpp"
#include "text/input.hpp"
#include "text/safe.hpp"
#include "text/str_cat.hpp"
#include "transform.hpp"
#include "utf8.hpp"

namespace plumtrove::misc_panels {

namespace api = pt_node::api;
using pt_proto::search::fold;

// Prepares the rows of two filterable lists, past transfers and log lines. History rows are
// cleaned, given a folded search text and stored by `set_entries`; for the log, `tail_lines` reads
// raw lines, `parse_log_line` splits one into fields, and `LogView::make` takes the parsed rows.
// Both views keep `visible` as indices into their rows and `selected` as a position within
// `visible`, so `refilter` has to run after the rows or the filter change.
api::TransferLogEntry clean_entry(api::TransferLogEntry e) {
    e.nick = safe::safe(e.nick, safe::kNickClusters);
    e.name = safe::safe(e.name, safe::kComponentClusters);
    e.result = safe::safe(e.result, safe::kWordClusters);
    e.detail = safe::safe(e.detail, 240);
    e.room = safe::safe(e.room, safe::kRoomNameClusters);
    std::string hex;
    for (char c : e.root16) {
        // Only digits that were kept count towards the 64; other characters are skipped, so
        // "ab-cd" becomes "abcd".
        if (hex.size() == 64)
            break;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
            hex += c;
    }
    e.root16 = std::move(hex);
    return e;
}

// ---- the history ----

void HistoryView::set_entries(std::vector<api::TransferLogEntry> rows, std::uint64_t all) {
    texts.clear();
    texts.reserve(rows.size());
    for (api::TransferLogEntry& e : rows)
        e = clean_entry(std::move(e));
    // Built from the cleaned rows, so a search matches the text as cleaned. `texts[i]` belongs to
    // `entries[i]`, and both must be in place before `refilter` runs.
    for (const api::TransferLogEntry& e : rows)
        texts.push_back(
            fold(str::cat(e.name, " ", e.nick, " ", e.result, " ", e.room, " ", e.detail)));
    entries = std::move(rows);
    total = all;
    loaded = true;
    refilter();
}

void HistoryView::refilter() {
    visible.clear();
    if (filter.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            visible.push_back(i);
    } else if (const std::string f = fold(filter); !f.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (i < texts.size() && texts[i].find(f) != std::string::npos)
                visible.push_back(i);
    } else {
        // A filter that folding empties entirely (only combining marks, say)
        // still matches names literally.
        const std::string lf = pt_text::to_lower(filter);
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (pt_text::to_lower(entries[i].name).find(lf) != std::string::npos)
                visible.push_back(i);
    }
    // The position is kept, not the row: with `selected` at 9 and four matches left it becomes 3,
    // and with none it becomes 0.
    selected = visible.empty() ? 0 : std::min(selected, visible.size() - 1);
}

std::string default_export_path(const std::optional<std::filesystem::path>& download_dir) {
    if (!download_dir)
        return "plumtrove-transfers.csv";
    return (*download_dir / "plumtrove-transfers.csv").string();
}

// ---- filter editing ----

void pop_grapheme(std::string& s) {
    if (s.empty())
        return;
    s.erase(pt_text::prev_grapheme_start(s, s.size()));
}

// Steps back by whole code points, so a multi-byte character is never split. "foo bar  " is first
// trimmed to "foo bar", then cut back to "foo " at the space; a string of white space alone ends
// up empty.
void kill_word_back_str(std::string& s) {
    s.resize(pt_text::trim_white_space_end(s).size());
    std::size_t end = s.size();
    while (end > 0) {
        const pt_text::Decoded d = pt_text::decode_before(s, end);
        if (pt_text::is_white_space(d.cp))
            break;
        end -= d.len;
    }
    s.resize(end);
}

void append_to_filter(std::string& filter, std::string_view text) {
    std::size_t have = pt_text::count_graphemes(filter, kFilterClusters + 1);
    for (std::string_view cluster : pt_text::graphemes(text)) {
        if (have >= kFilterClusters)
            break;
        // One bad code point drops its whole cluster, so no stray part of it reaches the filter;
        // the clusters after it are still tried.
        bool bad = false;
        for (std::size_t i = 0; i < cluster.size();) {
            const pt_text::Decoded d = pt_text::decode_at(cluster, i);
            bad = bad || input::is_bad_char(d.cp);
            i += d.len;
        }
        if (bad)
            continue;
        filter += cluster;
        // A combining mark may join the previous cluster instead of making
        // a new one.
        have = pt_text::count_graphemes(filter, kFilterClusters + 1);
    }
}

// ---- the log file ----

pt_base::Result<std::vector<std::string>> tail_lines(const std::filesystem::path& path,
                                                     std::uint64_t n) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the file type
    // can be checked. O_NOCTTY keeps a terminal at this path from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::unexpected(pt_base::last_os_error(str::cat("cannot open ", path.string())));
    // Closes the descriptor on every return below, including the error returns.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat sb {};
    // Asks about the open descriptor rather than the path, so the type and size belong to the very
    // file that is read.
    if (::fstat(fd, &sb) != 0)
        return std::unexpected(pt_base::last_os_error(str::cat("cannot read ", path.string())));
    if (!S_ISREG(sb.st_mode))
        return pt_base::fail("not a regular file");
    const auto len = static_cast<std::uint64_t>(sb.st_size);
    // A file of 1,500,000 bytes is read from offset 451,424; one no longer than the window is read
    // from 0.
    const std::uint64_t start = len >= kLogWindow ? len - kLogWindow : 0;
    std::string bytes(static_cast<std::size_t>(std::min(len - start, kLogWindow)), '\0');
    std::size_t have = 0;
    // `pread` may return less than asked or be interrupted by a signal, so it is repeated until
    // the buffer is full. A result of 0 means the file ended earlier than its size said, and the
    // buffer is then cut to what arrived.
    while (have < bytes.size()) {
        const ssize_t got =
            ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(start + have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(pt_base::last_os_error(str::cat("cannot read ", path.string())));
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    const std::string text = pt_text::utf8_lossy(bytes);

    // A final line feed ends the last line; it does not start another.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        // A carriage return is removed only as part of a CR LF ending; an unfinished last line
        // keeps its own.
        if (nl < text.size() && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    // The window may begin in the middle of a line, so its first line is given up, even if it
    // happened to be whole. At exactly the window's size the read starts at 0 and nothing is cut.
    if (len > kLogWindow && !lines.empty())
        lines.erase(lines.begin());
    // A request for 0 becomes 1 and one for 500 becomes 200.
    const std::uint64_t keep = std::clamp<std::uint64_t>(n, 1, kMaxLogLines);
    if (lines.size() > keep)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
    std::vector<std::string> out;
    for (std::string_view l : lines)
        if (!pt_text::is_blank(l))
            out.emplace_back(l);
    return out;
}

namespace {

// How deep the JSON text nests, counting brackets outside strings; parsing
// is skipped past the limit so that nothing recurses without bound.
std::size_t json_depth(std::string_view text) {
    // Tracks the current and the greatest depth: {"a":[1]} gives 2. Escapes are followed so that
    // \" does not end a string early, and a stray closing bracket at depth 0 is ignored so the
    // unsigned count cannot wrap.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The fallback row: the whole line, cleaned and limited to 400, becomes the message, while time
// and target stay empty.
LogLine raw_line(std::string_view line) {
    return LogLine{{}, "?", {}, safe::safe(line, 400)};
}

}  // namespace

std::string compact_value(const nlohmann::json& v) {
    std::string text;
    if (v.is_string())
        text = safe::safe(v.get_ref<const std::string&>(), 60);
    else
        text = safe::safe(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 60);
    return safe::truncate_width(text, 40, "~");
}

LogLine parse_log_line(std::string_view line) {
    if (json_depth(line) > kMaxJsonDepth)
        return raw_line(line);
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
    // sends to the raw form.
    const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return raw_line(line);

    LogLine out;
    // The first of these keys that is present decides, even if its value is not a string; the time
    // then stays empty and the later keys are not tried.
    for (const char* key : {"timestamp", "time", "ts"}) {
        auto it = doc.find(key);
        if (it == doc.end())
            continue;
        if (it->is_string()) {
            std::string_view t = it->get_ref<const std::string&>();
            // Drops the day, then keeps eight code points: "T12:34:56.789Z" gives "12:34:56". Text
            // without a 'T' is cut from its start.
            if (auto at = t.find('T'); at != std::string_view::npos)
                t.remove_prefix(at + 1);
            std::size_t cut = 0;
            for (int i = 0; i < 8 && cut < t.size(); ++i)
                cut += pt_text::decode_at(t, cut).len;
            out.time = safe::safe(t.substr(0, cut), 8);
        }
        break;
    }
    if (auto it = doc.find("level"); it != doc.end() && it->is_string()) {
        std::string lv = it->get<std::string>();
        // Only ASCII letters are raised, so "warn" becomes "WARN" and the bytes of other
        // characters stay intact.
        for (char& c : lv)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        out.level = safe::safe(lv, 8);
    }
    // No level, or one that cleaning leaves empty: the column still shows
    // that it is unknown.
    if (out.level.empty())
        out.level.assign(1, '?');
    if (auto it = doc.find("target"); it != doc.end() && it->is_string())
        out.target = safe::safe(it->get_ref<const std::string&>(), 40);

    // Used when `fields` is absent, is not an object or has no message of its own. A message there
    // that is not a string does not fall back to this one.
    auto top_message = [&]() -> std::string {
        auto it = doc.find("message");
        return it != doc.end() && it->is_string()
                   ? safe::safe(it->get_ref<const std::string&>(), 300)
                   : std::string();
    };
    auto fields = doc.find("fields");
    if (fields != doc.end() && fields->is_object()) {
        auto m = fields->find("message");
        if (m == fields->end())
            out.message = top_message();
        else if (m->is_string())
            out.message = safe::safe(m->get_ref<const std::string&>(), 300);
        // Up to six other fields follow the message as key=value pairs, and the message itself
        // does not count towards the six. Fields of {"message":"done","id":7,"ok":true} give "done
        // id=7 ok=true".
        std::string extra;
        std::size_t shown = 0;
        // nlohmann's objects iterate in ascending key order.
        for (auto it = fields->begin(); it != fields->end() && shown < 6; ++it) {
            if (it.key() == "message")
                continue;
            if (!extra.empty())
                extra += ' ';
            extra += str::cat(safe::safe(it.key(), 20), "=", compact_value(it.value()));
            ++shown;
        }
        if (!extra.empty())
            out.message = out.message.empty() ? extra : str::cat(out.message, " ", extra);
    } else {
        out.message = top_message();
    }
    // A level alone is not enough to show, so {"level":"info"} appears as its raw text.
    if (out.time.empty() && out.target.empty() && out.message.empty())
        return raw_line(line);
    return out;
}

LogView LogView::make(std::filesystem::path file, std::uint64_t lines_asked,
                      std::vector<LogLine> parsed) {
    LogView v;
    // The title has to be taken before `file` is moved into `path`.
    v.title = safe::safe(file.string(), 240);
    v.path = std::move(file);
    v.count = lines_asked;
    v.lines = std::move(parsed);
    v.refilter();
    // Starts on the last visible row, the newest when the rows come oldest first. It must follow
    // `refilter`, which fills `visible`; later calls of `refilter` only clamp the position.
    v.selected = v.visible.empty() ? 0 : v.visible.size() - 1;
    return v;
}

void LogView::refilter() {
    visible.clear();
    if (filter.empty()) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            visible.push_back(i);
    } else if (const std::string f = fold(filter); !f.empty()) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const LogLine& l = lines[i];
            // The columns are folded as one joined string, so a filter can span them, such as the
            // end of the level and the start of the target. It is rebuilt for each line on every
            // call, with no stored search text as in the history.
            if (fold(str::cat(l.time, " ", l.level, " ", l.target, " ", l.message)).find(f) !=
                std::string::npos)
                visible.push_back(i);
        }
    } else {
        // Reached when folding leaves nothing of the filter. Message, level and target are each
        // searched on their own here, and the time is not searched.
        const std::string lf = pt_text::to_lower(filter);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const LogLine& l = lines[i];
            if (pt_text::to_lower(l.message).find(lf) != std::string::npos ||
                pt_text::to_lower(l.level).find(lf) != std::string::npos ||
                pt_text::to_lower(l.target).find(lf) != std::string::npos)
                visible.push_back(i);
        }
    }
    selected = visible.empty() ? 0 : std::min(selected, visible.size() - 1);
}

}  // namespace plumtrove::misc_panels
