/*
 * Keeps the transfer history as JSON lines in a current file and numbered older ones, and reads it
 * back for lists, CSV export and closing interrupted transfers. append only queues a line; the
 * writer thread, or the next call that reads, flushes or clears, moves the queue to disk as a
 * batch. lock_ covers the files and queue_mu_ the queue; lock_ is taken first where both are held,
 * and queue_mu_ is not held during file access, so append does not wait for the disk. Rotation
 * passes through a staging name, by which the constructor recognises one that was cut short.
 */
#include "obs/translog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "atomic_write.hpp"
#include "clock.hpp"
#include "codec.hpp"
#include "format.hpp"
#include "json_string.hpp"
#include "log.hpp"
#include "peer_key.hpp"
#include "props.hpp"
#include "rename_retry.hpp"

namespace pt_node::obs::translog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "pt_node::translog";
constexpr std::string_view kInterruptedDetail =
    "the program stopped or crashed before this transfer finished";

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The whole file, or nothing when it is missing or unreadable.
std::optional<std::string> read_whole(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buf[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            // A failure midway gives nothing rather than half a file, which would look like a
            // shorter history.
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Splits at line feeds, dropping a carriage return before one; no empty last
// line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, so the caller has to keep that string alive. "a\r\nb\r" gives
    // "a" and "b\r": without a line feed after it the carriage return stays.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// A cheap test that spares recent the full parse of other lines. Quotes inside a value are escaped
// by to_line, so a file name cannot imitate the marker. It only preselects: recent still checks
// `t` in the parsed record.
bool has_end_marker(std::string_view line) {
    return line.find("\"t\":\"end\"") != std::string_view::npos ||
           line.find("\"t\": \"end\"") != std::string_view::npos;
}

// The longest 64-bit number has 20 digits, so the buffer is large enough and the conversion cannot
// fail.
void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

// The keys in writing order; the index is the bit in the seen mask.
enum Key : int {
    // The values run from 0 without a gap because they index kKeys and number the bits of seen_. A
    // new key has to go into both lists at the same place.
    T,
    Run,
    Id,
    TsMs,
    Dir,
    Peer,
    Nick,
    Name,
    Size,
    Bytes,
    Secs,
    Result,
    Detail,
    Room,
    Path,
    Root16,
    kKeyCount
};
constexpr std::array<std::string_view, kKeyCount> kKeys = {
    "t",    "run",   "id",   "ts_ms",  "dir",    "peer", "nick", "name",
    "size", "bytes", "secs", "result", "detail", "room", "path", "root16"};
// Bits 0 to 8, so the mask is 0x1FF. A record that lacks one of these keys is refused; the later
// keys may be absent and then keep the value a new Rec has.
constexpr unsigned kRequired = (1u << T) | (1u << Run) | (1u << Id) | (1u << TsMs) | (1u << Dir) |
                               (1u << Peer) | (1u << Nick) | (1u << Name) | (1u << Size);

bool is_u64_key(int k) {
    return k == Run || k == Id || k == TsMs || k == Size || k == Bytes;
}

using Json = nlohmann::json;

// Reads one record with the strictness the history needs (repeated keys
// refused, integers unsigned), which the DOM parser would hide.
class RecReader final : public nlohmann::json_sax<Json> {
  public:
    // Values go straight into `rec`, so it may be half filled when a line is refused; Rec::parse
    // does not hand it out then.
    explicit RecReader(Rec& rec) : rec_(rec) {}
    unsigned seen() const { return seen_; }

    bool null() override {
        // Returning false from a callback stops the parse and refuses the line. This test,
        // repeated in the other value callbacks, passes over what belongs to an unknown key: key_
        // is -1 for its direct value, and depth_ is above 1 inside its object or array.
        if (depth_ != 1 || key_ < 0)
            return top_ok();
        // `path` is the one known key that may be null.
        if (key_ != Path)
            return false;
        rec_.path.reset();
        return true;
    }
    bool boolean(bool) override { return depth_ != 1 || key_ < 0 ? top_ok() : false; }
    bool number_integer(number_integer_t v) override {
        // Only negative numbers arrive here.
        if (depth_ != 1 || key_ < 0)
            return top_ok();
        if (key_ != Secs)
            return false;
        rec_.secs = static_cast<float>(v);
        return true;
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (depth_ != 1 || key_ < 0)
            return top_ok();
        if (key_ == Secs) {
            rec_.secs = static_cast<float>(v);
            return true;
        }
        if (!is_u64_key(key_))
            return false;
        *u64_field(key_) = v;
        return true;
    }
    bool number_float(number_float_t v, const string_t& text) override {
        if (depth_ != 1 || key_ < 0)
            return top_ok();
        if (key_ != Secs)
            return false;
        // Read the text straight to a float: no double rounding on the way.
        float f = 0;
        const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
        // If the text does not convert completely, the double the parser already made is used
        // instead.
        rec_.secs = ec == std::errc() && p == text.data() + text.size() ? f : static_cast<float>(v);
        return true;
    }
    bool string(string_t& v) override {
        if (depth_ != 1 || key_ < 0)
            return top_ok();
        // Numbers must not come as text: "size":"5" refuses the whole record.
        if (is_u64_key(key_) || key_ == Secs)
            return false;
        if (key_ == Path) {
            rec_.path = std::move(v);
        } else {
            *str_field(key_) = std::move(v);
        }
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open_container(); }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0)
            return false;
        return open_container();
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Keys inside a nested value are not looked at, so a "size" in there neither sets the
        // field nor counts as a repeat.
        if (depth_ != 1)
            return true;
        key_ = -1;
        for (int i = 0; i < kKeyCount; ++i) {
            if (kKeys[static_cast<std::size_t>(i)] == k)
                key_ = i;
        }
        if (key_ >= 0) {
            if (seen_ & (1u << key_))
                return false;
            seen_ |= 1u << key_;
        } else if (!unknown_.insert(k).second) {
            return false;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // A scalar at the top level is no record; deeper ones belong to unknown keys.
    bool top_ok() const { return depth_ > 0; }
    bool open_container() {
        if (depth_ == 1 && key_ >= 0)
            return false;  // a known key never holds a container
        ++depth_;
        return true;
    }
    // The default branch stands for Bytes, so callers test is_u64_key first.
    std::uint64_t* u64_field(int k) {
        switch (k) {
            case Run:
                return &rec_.run;
            case Id:
                return &rec_.id;
            case TsMs:
                return &rec_.ts_ms;
            case Size:
                return &rec_.size;
            default:
                return &rec_.bytes;
        }
    }
    // The default branch stands for Root16; string() has dealt with the integer keys, secs and
    // path before it comes here.
    std::string* str_field(int k) {
        switch (k) {
            case T:
                return &rec_.t;
            case Dir:
                return &rec_.dir;
            case Peer:
                return &rec_.peer;
            case Nick:
                return &rec_.nick;
            case Name:
                return &rec_.name;
            case Result:
                return &rec_.result;
            case Detail:
                return &rec_.detail;
            case Room:
                return &rec_.room;
            default:
                return &rec_.root16;
        }
    }

    Rec& rec_;
    // 0 before the record's opening brace, 1 among its own keys, more inside the value of an
    // unknown key.
    int depth_ = 0;
    // Index of the latest top-level key, or -1 when it is unknown. Nested keys leave it alone, so
    // the -1 holds for the whole nested value.
    int key_ = -1;
    unsigned seen_ = 0;
    // Unknown top-level keys met so far, kept only to refuse a repeated one.
    std::unordered_set<std::string> unknown_;
};

// A peer key's text form: 64 lower-case hex digits of a valid key.
std::optional<pt_proto::PeerKey> peer_key_from_text(std::string_view text) {
    if (text.size() != 64)
        return std::nullopt;
    auto bytes = pt_base::hex_decode(text, 32);
    if (!bytes)
        return std::nullopt;
    return pt_proto::PeerKey::from_bytes(*bytes);
}

// Every history file in the order `all` reads them: oldest first.
std::vector<fs::path> files_oldest_first(const TransferLog& log) {
    std::vector<fs::path> files;
    for (int n = kRotatedFiles; n >= 1; --n)
        files.push_back(log.rotated(n));
    files.push_back(log.path());
    return files;
}

std::atomic<std::uint64_t> g_tmp_counter{0};

}  // namespace

// The line feed is part of the result, so queued lines can be joined into one write as they stand.
// The keys follow the order of kKeys, though parse accepts them in other orders.
std::string Rec::to_line() const {
    std::string out;
    out.reserve(256 + name.size() + detail.size());
    const auto str = [&](std::string_view key, std::string_view v, bool first = false) {
        if (!first)
            out.push_back(',');
        out.push_back('"');
        out += key;
        out += "\":";
        pt_base::append_json_string(out, v);
    };
    const auto num = [&](std::string_view key, std::uint64_t v) {
        out += ",\"";
        out += key;
        out += "\":";
        append_u64(out, v);
    };
    out.push_back('{');
    str("t", t, true);
    num("run", run);
    num("id", id);
    num("ts_ms", ts_ms);
    str("dir", dir);
    str("peer", peer);
    str("nick", nick);
    str("name", name);
    num("size", size);
    num("bytes", bytes);
    out += ",\"secs\":";
    {
        // The shortest text that reads back to the same float; a value JSON
        // cannot carry is written as 0.
        char buf[32];
        const float v = std::isfinite(secs) ? secs : 0.0f;
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        (void)ec;
        out.append(buf, end);
    }
    str("result", result);
    str("detail", detail);
    str("room", room);
    if (path) {
        str("path", *path);
    } else {
        out += ",\"path\":null";
    }
    str("root16", root16);
    out += "}\n";
    return out;
}

std::optional<Rec> Rec::parse(std::string_view line) {
    Rec rec;
    RecReader reader(rec);
    // The last argument makes text after the closing brace an error, so two records run together
    // on one line are refused as a whole.
    const bool ok = Json::sax_parse(line, &reader, nlohmann::detail::input_format_t::json, true);
    if (!ok || (reader.seen() & kRequired) != kRequired)
        return std::nullopt;
    return rec;
}

// Gives nothing when the peer text is not a valid key, so a list of entries can be shorter than
// the list of records it came from.
std::optional<api::TransferLogEntry> Rec::to_entry() const {
    auto key = peer_key_from_text(peer);
    if (!key)
        return std::nullopt;
    api::TransferLogEntry e;
    e.ts_ms = ts_ms;
    e.id = id;
    // Only "up" is an upload; other text counts as a download.
    e.direction = dir == "up" ? api::Direction::Upload : api::Direction::Download;
    e.peer = *key;
    e.nick = nick;
    e.name = name;
    e.size = size;
    e.bytes = bytes;
    e.secs = secs;
    e.result = result;
    e.detail = detail;
    e.room = room;
    if (path)
        e.path = fs::path(*path);
    e.root16 = root16;
    return e;
}

// Settles the files before the writer thread starts as the last step, so no lock is needed here. A
// folder that cannot be created is not reported at this point; opening the file in
// write_queued_locked then fails and logs a warning.
TransferLog::TransferLog(const fs::path& data_dir) : path_(data_dir / "transfers.jsonl") {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    // A rotation cut short: the current file sits under the staging name.
    // Finish it the way append would have.
    if (file_exists(staging_path())) {
        // If .1 is free, only the last rename is left to do. If it is taken, the older files have
        // to move up first, or the staged file would replace it.
        if (file_exists(rotated(1))) {
            remove_quietly(rotated(kRotatedFiles));
            for (int n = kRotatedFiles - 1; n >= 1; --n) {
                if (file_exists(rotated(n)))
                    (void)pt_base::rename_retry(rotated(n), rotated(n + 1));
            }
        }
        (void)pt_base::rename_retry(staging_path(), rotated(1));
    }
    writer_ = std::thread([this] { writer_loop(); });
}

fs::path TransferLog::staging_path() const {
    fs::path p = path_;
    p += ".rotating";
    return p;
}

// rotated(1) is transfers.jsonl.1, the newest of the older files; higher numbers are older.
fs::path TransferLog::rotated(int n) const {
    fs::path p = path_;
    p += "." + std::to_string(n);
    return p;
}

TransferLog::~TransferLog() {
    {
        std::lock_guard q(queue_mu_);
        // Set under queue_mu_ so that the writer cannot miss it between testing its condition and
        // going to sleep. The join then lasts until the remaining lines have been dealt with,
        // since writer_loop returns only on an empty queue.
        stop_ = true;
    }
    queue_cv_.notify_one();
    writer_.join();
}

void TransferLog::append(const Rec& rec) {
    // The text is built before the lock is taken, which keeps the locked part short.
    std::string line = rec.to_line();
    bool first = false;
    {
        std::lock_guard q(queue_mu_);
        first = queued_.empty();
        queued_.push_back(std::move(line));
        // Stays true once an end line is queued; the batch that takes the lines resets it.
        queued_end_ |= rec.t == "end";
    }
    // Only a first line wakes the writer; it gathers the ones that follow.
    if (first)
        queue_cv_.notify_one();
}

// Taking lock_ also waits for a batch the writer has already pulled from the queue, so lines
// appended before the call have been written, or their failure logged, when it returns.
void TransferLog::flush() {
    std::lock_guard guard(lock_);
    write_queued_locked();
}

void TransferLog::writer_loop() {
    for (;;) {
        {
            std::unique_lock q(queue_mu_);
            queue_cv_.wait(q, [&] { return stop_ || !queued_.empty(); });
            if (queued_.empty())
                return;  // stopping, and everything is written
            // The lines of transfers that end close together (a folder of
            // small files) share one write and one flush.
            queue_cv_.wait_for(q, kGatherLines, [&] { return stop_; });
        }
        // queue_mu_ has been released by now. write_queued_locked takes it while holding lock_, so
        // keeping it here would allow a deadlock. Another call may have emptied the queue in
        // between; the batch is then empty and nothing is written.
        std::lock_guard guard(lock_);
        write_queued_locked();
    }
}

namespace {

void warn_write(int err) {
    const std::string text =
        "could not write the transfers log: " + pt_base::os_error(err, "").message();
    PT_WARN(kTarget, text);
}

// Writes all of `data` at the end of the open file; 0 or the errno value.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

// The caller holds lock_. Taking the lines and writing them under that one lock keeps batches in
// the order of their appends; otherwise a second caller could write newer lines first. The lines
// have left the queue even when writing fails, and the failure is only logged.
void TransferLog::write_queued_locked() {
    std::vector<std::string> lines;
    bool sync = false;
    {
        std::lock_guard q(queue_mu_);
        lines.swap(queued_);
        sync = std::exchange(queued_end_, false);
    }
    if (lines.empty())
        return;
    // One open, write and flush for the batch; a rotation in the middle of
    // it closes the file and goes on in the new one.
    int fd = -1;
    // Counts the bytes in the file plus those still waiting in `out`, so the limit can be tested
    // for each line without asking the system again.
    std::uint64_t size = 0;
    std::string out;
    // Writes what `out` holds; false (warned) when the file cannot be written.
    const auto put = [&]() -> bool {
        if (out.empty())
            return true;
        if (fd < 0) {
            fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0) {
                warn_write(errno);
                return false;
            }
        }
        if (const int err = write_all(fd, out); err != 0) {
            warn_write(err);
            return false;
        }
        out.clear();
        return true;
    };
    const auto close_file = [&] {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    };
    {
        std::error_code ec;
        // A missing file gives an error here and counts as empty.
        size = fs::file_size(path_, ec);
        if (ec)
            size = 0;
    }
    bool ok = true;
    for (const auto& line : lines) {
        // Tested before the line is added, so a file can pass the limit by part of a line: with 10
        // bytes left, a 300-byte line still goes in and the next one causes the rotation.
        if (size >= kRotateBytes) {
            // The lines gathered so far belong to the old file and have to reach it before the
            // rename. Closing makes the next put open path_ afresh; the old descriptor would
            // follow the renamed file.
            ok = put();
            close_file();
            // When the first rename fails the line goes into the big file and
            // the next line tries again.
            if (pt_base::rename_retry(path_, staging_path())) {
                // Works from the oldest file down so that a name is free before a file moves into
                // it. If three are kept, .3 is removed, .2 becomes .3 and .1 becomes .2; the other
                // way round, .1 would overwrite .2.
                remove_quietly(rotated(kRotatedFiles));
                for (int n = kRotatedFiles - 1; n >= 1; --n) {
                    if (file_exists(rotated(n)))
                        (void)pt_base::rename_retry(rotated(n), rotated(n + 1));
                }
                (void)pt_base::rename_retry(staging_path(), rotated(1));
                size = 0;
            }
        }
        out += line;
        size += line.size();
    }
    // put stands first so that it runs even when an earlier one failed.
    ok = put() && ok;
    // End lines carry the outcome the user will look for after a crash.
    if (ok && sync && fd >= 0 && ::fdatasync(fd) != 0)
        warn_write(errno);
    close_file();
}

Recent TransferLog::recent(std::size_t limit) {
    // A limit of 0 becomes 1.
    limit = std::clamp<std::size_t>(limit, 1, kMaxRecent);
    Recent out;
    out.records.reserve(std::min<std::size_t>(limit, 256));
    std::lock_guard guard(lock_);
    write_queued_locked();
    // The newest file comes first and each file is read from its end, so the records come out
    // newest first by their place in the files, not by ts_ms.
    std::vector<fs::path> files = {path_};
    for (int n = 1; n <= kRotatedFiles; ++n)
        files.push_back(rotated(n));
    for (const auto& file : files) {
        const auto text = read_whole(file);
        if (!text)
            continue;
        const auto lines = split_lines(*text);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (!has_end_marker(*it))
                continue;
            auto rec = Rec::parse(*it);
            if (!rec || rec->t != "end")
                continue;
            // Counting goes on past the limit, so total covers the ended transfers of the whole
            // history while records holds just the newest. That is why the older files are read
            // even when the list is full.
            ++out.total;
            if (out.records.size() < limit)
                out.records.push_back(std::move(*rec));
        }
    }
    return out;
}

std::vector<Rec> TransferLog::all() {
    std::lock_guard guard(lock_);
    write_queued_locked();
    return all_locked();
}

// The caller holds lock_, or a rotation could rename files during the reading and records would be
// met twice or missed. Lines that do not parse are passed over.
std::vector<Rec> TransferLog::all_locked() {
    std::vector<Rec> out;
    for (const auto& file : files_oldest_first(*this)) {
        const auto text = read_whole(file);
        if (!text)
            continue;
        for (const auto line : split_lines(*text)) {
            if (auto rec = Rec::parse(line))
                out.push_back(std::move(*rec));
        }
    }
    return out;
}

void TransferLog::clear() {
    std::lock_guard guard(lock_);
    // Queued lines are written first so that they are deleted with the rest; left in the queue,
    // they would turn up in a new file after the clearing.
    write_queued_locked();
    remove_quietly(path_);
    remove_quietly(staging_path());
    for (int n = 1; n <= kRotatedFiles; ++n)
        remove_quietly(rotated(n));
}

// Adds an end record for start records of other runs that have none. `run` must be the present
// run, whose transfers may still be going on: with run 5, an unfinished start of run 4 gets its
// end, while one of run 5 is left alone. The new lines are only queued on return, and the result
// counts them.
std::size_t TransferLog::reconcile_interrupted(std::uint64_t run, std::uint64_t now_ms) {
    const auto records = all();
    struct PairHash {
        // Multiplying one half before the XOR keeps (1, 2) and (2, 1) from hashing alike, as a
        // plain XOR would make them.
        std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
            return std::hash<std::uint64_t>()(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
        }
    };
    std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, PairHash> ended;
    for (const auto& r : records) {
        if (r.t == "end")
            ended.insert({r.run, r.id});
    }
    std::size_t written = 0;
    for (const auto& r : records) {
        if (r.t != "start" || r.run == run || ended.contains({r.run, r.id}))
            continue;
        // The copy keeps run and id, by which a later call recognises the transfer as ended. Its
        // byte count is the one from the start record.
        Rec end = r;
        end.t = "end";
        end.ts_ms = now_ms;
        end.result = "interrupted";
        end.detail = std::string(kInterruptedDetail);
        append(end);
        ++written;
    }
    return written;
}

// The time is UTC with the milliseconds cut off: 90,061,999 gives day 1 and 3,661 seconds, so the
// clock part reads 01:01:01.
std::string csv_time(std::uint64_t ts_ms) {
    const std::uint64_t days = ts_ms / 86'400'000;
    const std::uint64_t secs = (ts_ms / 1000) % 86'400;
    std::string out = pt_log::format_date(pt_log::civil_from_days(static_cast<std::int64_t>(days)));
    char buf[16];
    std::snprintf(buf, sizeof buf, " %02u:%02u:%02u", static_cast<unsigned>(secs / 3600),
                  static_cast<unsigned>(secs % 3600 / 60), static_cast<unsigned>(secs % 60));
    out += buf;
    return out;
}

std::string csv_cell(std::string_view text) {
    std::string s(text);
    // Line breaks become blanks, so each record stays on one line of the table.
    for (char& c : s) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    // Spreadsheets run a cell that starts with these as a formula, even after
    // leading white space; an apostrophe makes it plain text.
    bool guard = false;
    // A leading tab is guarded whatever follows it; after other white space the first visible
    // character decides.
    if (!s.empty() && s[0] == '\t') {
        guard = true;
    } else {
        const std::string_view rest = pt_text::trim_white_space_start(s);
        guard = !rest.empty() && std::string_view("=+-@|").find(rest[0]) != std::string_view::npos;
    }
    if (guard)
        s.insert(s.begin(), '\'');
    // A text changed above is quoted even when it has no comma or quote mark: =1+1 comes out as
    // "'=1+1" with the double quotes. Unchanged plain text goes out bare.
    if (s.find_first_of("\",") == std::string::npos && s == text)
        return s;
    std::string quoted = "\"";
    for (char c : s) {
        if (c == '"')
            quoted.push_back('"');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

// Exports only end records, oldest first, and returns their number. lock_ is free again once all()
// returns, so the table is built and saved without holding up the history.
pt_base::Result<std::size_t> TransferLog::export_csv(const fs::path& target) {
    std::vector<Rec> ends;
    for (auto& r : all()) {
        if (r.t == "end")
            ends.push_back(std::move(r));
    }

    // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding; without it,
    // names beyond ASCII may be shown wrongly.
    std::string buf = "\xEF\xBB\xBF";
    buf +=
        "time_utc,direction,file,peer,size_bytes,bytes_transferred,seconds,result,detail,room,"
        "saved_to,content_id\r\n";
    for (const auto& r : ends) {
        char secs[64];
        // One decimal, with a point whatever the locale: 12.34 becomes 12.3. If the conversion
        // fails, the cell stays empty.
        auto [end, ec] =
            std::to_chars(secs, secs + sizeof secs, r.secs, std::chars_format::fixed, 1);
        if (ec != std::errc())
            end = secs;
        const std::string cells[] = {csv_time(r.ts_ms),
                                     r.dir,
                                     r.name,
                                     r.nick,
                                     std::to_string(r.size),
                                     std::to_string(r.bytes),
                                     std::string(secs, end),
                                     r.result,
                                     r.detail,
                                     r.room,
                                     r.path.value_or(""),
                                     r.root16};
        bool first = true;
        for (const auto& c : cells) {
            if (!first)
                buf.push_back(',');
            first = false;
            buf += csv_cell(c);
        }
        buf += "\r\n";
    }

    // Process id and counter give each export its own temporary name, so two running at once do
    // not write into the same file.
    fs::path tmp = target;
    tmp += "." + std::to_string(::getpid()) + "." +
           std::to_string(g_tmp_counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp";
    auto written = pt_base::atomic_write(target, pt_base::as_bytes(buf), {.temp = tmp});
    if (!written) {
        auto& failure = written.error();
        const int code = failure.error.os_code();
        // Failures before the rename concern the temporary file and name it; a failed rename is
        // reported against the target.
        switch (failure.step) {
            case pt_base::AtomicWriteStep::create:
                return std::unexpected(pt_base::os_error(code, "cannot create " + tmp.string()));
            case pt_base::AtomicWriteStep::write:
                return std::unexpected(pt_base::os_error(code, "cannot write " + tmp.string()));
            case pt_base::AtomicWriteStep::flush:
                return std::unexpected(pt_base::os_error(code, "cannot flush " + tmp.string()));
            case pt_base::AtomicWriteStep::close:
                return std::unexpected(pt_base::os_error(code, "cannot close " + tmp.string()));
            case pt_base::AtomicWriteStep::rename:
                break;
        }
        // A code of 0 means there is no system error to quote, so the error from atomic_write is
        // passed on as it is.
        return std::unexpected(code != 0
                                   ? pt_base::os_error(code, "cannot replace " + target.string())
                                   : std::move(failure.error));
    }
    return ends.size();
}

}  // namespace pt_node::obs::translog
