// Searches over the demo's file lists, the fake history and log file, the
// log folder, and the answers to the search, history, log-level and
// diagnostics commands.
#include "demo/extra.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <span>
#include <system_error>
#include <utility>

#include "atomic_write.hpp"
#include "demo/demo.hpp"
#include "ids.hpp"
#include "node/program.hpp"
#include "search.hpp"

namespace plumtrove::demo {

// ---- the log folder ----

namespace {

// Deeper trees than this are left in place rather than followed further: the
// demo only ever puts one file there.
constexpr int kMaxRemoveDepth = 64;

// An inode number is unique within one file system only, so the device has to match as well.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Empties the open folder without following links: each entry is looked at
// with lstat semantics and removed by name relative to the folder.
void clear_folder(int dfd, int depth) {
    // closedir also closes the descriptor behind the listing, so it works on a duplicate and dfd
    // stays open for the calls by name below.
    const int listing = ::dup(dfd);
    if (listing < 0)
        return;
    DIR* d = ::fdopendir(listing);
    // A failed fdopendir has not taken over the descriptor, so it is closed here.
    if (d == nullptr) {
        ::close(listing);
        return;
    }
    // Names are collected before anything is deleted, because POSIX does not say whether readdir
    // still returns entries removed during the scan.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..")
            names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // Links end up in this branch, since the lookup did not follow them: the link goes and its
        // target stays.
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(dfd, name.c_str(), 0);
            continue;
        }
        // The top folder has depth 0, so folders down to depth 64 are emptied. Below that a
        // subfolder is not opened, and the AT_REMOVEDIR call removes it only if it is already
        // empty.
        if (depth < kMaxRemoveDepth) {
            const int sub =
                ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                // The entry could be swapped between fstatat and openat, so the opened folder must
                // prove to be the one looked at before it is emptied.
                struct stat opened {};
                if (::fstat(sub, &opened) == 0 && same_file(st, opened))
                    clear_folder(sub, depth + 1);
                ::close(sub);
            }
        }
        ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

LogFolder LogFolder::create(const std::filesystem::path& parent, std::string_view text) {
    LogFolder f;
    std::string name = (parent / (std::string(kPrefix) + "XXXXXX")).string();
    // Stored before the attempt, so that a failed mkdtemp leaves the tried name, X characters
    // included, in path(). owned_ is still false then.
    f.path_ = name;
    // mkdtemp overwrites the six X characters in place, which is why it gets the writable string
    // and path_ is set again afterwards.
    if (::mkdtemp(name.data()) == nullptr)
        return f;
    f.path_ = name;
    const int dfd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return f;
    struct stat st {};
    // The identity is read from the open descriptor, not by name, and ownership is claimed only
    // once it is known, since remove() compares both numbers.
    if (::fstat(dfd, &st) == 0) {
        // Set before the log file is created, so a folder whose file could not be written is still
        // removed later.
        f.owned_ = true;
        f.dev_ = st.st_dev;
        f.ino_ = st.st_ino;
        const int fd =
            ::openat(dfd, kFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // write may take fewer bytes than asked, so the loop goes on from done. An interrupted
            // call is repeated; another error or a zero count ends the loop and leaves the part
            // written so far.
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
    }
    ::close(dfd);
    return f;
}

// The exchange leaves the source without ownership, so its destructor does not delete the folder
// that the new object now holds.
LogFolder::LogFolder(LogFolder&& o) noexcept
    : path_(std::move(o.path_)),
      owned_(std::exchange(o.owned_, false)),
      dev_(o.dev_),
      ino_(o.ino_) {}

LogFolder& LogFolder::operator=(LogFolder&& o) noexcept {
    // Without this check, moving an object onto itself would delete its own folder.
    if (this != &o) {
        // The folder held until now must go first, while path_, dev_ and ino_ still describe it.
        remove();
        path_ = std::move(o.path_);
        owned_ = std::exchange(o.owned_, false);
        dev_ = o.dev_;
        ino_ = o.ino_;
    }
    return *this;
}

void LogFolder::remove() {
    if (!owned_)
        return;
    // Cleared before the attempt, so a failed open or a mismatch is not tried again by a later
    // call or the destructor.
    owned_ = false;
    const int dfd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return;
    struct stat st {};
    // Only the folder this demo made: something else under its name (it was
    // replaced meanwhile) is not ours to empty.
    const bool ours = ::fstat(dfd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    if (ours)
        clear_folder(dfd, 0);
    ::close(dfd);
    // rmdir takes only an empty folder, so it follows clear_folder; if something could not be
    // deleted, it fails and the folder stays.
    if (ours)
        ::rmdir(path_.c_str());
}

// ---- fake files ----

namespace extra {

namespace {

// Pads to at least two digits: 7 gives "07" and 41 stays "41".
std::string two_digits(std::uint64_t n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

}  // namespace

std::string demo_log_lines() {
    struct Row {
        const char* level;
        const char* target;
        const char* message;
        std::string field;
    };
    // The loop splits each field at its first equals sign, so "files=204" becomes the JSON pair
    // "files":"204". The texts are pasted in without escaping, so a quote or backslash in a row
    // would break its line.
    const Row rows[] = {
        {"INFO", "pt_node::core", "node started", "version=0.1.0"},
        {"INFO", "pt_node::net", "connected to relay", std::string("relay=") + relay::kActiveHost},
        {"DEBUG", "pt_node::net", "hole punching", "peer=alice attempt=1"},
        {"WARN", "pt_node::transfer", "peer is slow", "peer=carol rate=120000"},
        {"ERROR", "pt_node::transfer", "file changed while sending", "file=notes.pdf"},
        {"INFO", "pt_node::index", "indexed share", "files=204"},
    };
    std::string out;
    for (std::uint64_t n = 0; n < 60; ++n) {
        const Row& r = rows[n % 6];
        const auto eq = r.field.find('=');
        out += R"({"timestamp":"2026-11-18T12:)" + two_digits(41 + n / 60) + ":" +
               two_digits(n % 60) + R"(.123456Z","level":")" + r.level +
               R"(","fields":{"message":")" + r.message + " " + std::to_string(n) + R"(",")" +
               r.field.substr(0, eq) + R"(":")" + r.field.substr(eq + 1) + R"("},"target":")" +
               r.target + "\"}\n";
    }
    out += "this line is not JSON, and the viewer must cope with it\n";
    out += R"({"level":"INFO","fields":{"message":"sent )"
           "\U0001F468\u200D\U0001F469\u200D\U0001F467"
           R"( party.jpg"}})"
           "\n";
    return out;
}

std::vector<api::TransferLogEntry> demo_history(std::uint64_t now_ms) {
    // people and nicks are read with the same index, k % 5, so they must keep the same length and
    // order. The key of eve goes with the unicorn nick.
    const std::uint8_t people[] = {person::alice, person::bob, person::carol, person::dave,
                                   person::eve};
    const char* nicks[] = {"alice", "bob", "carol", "dave", "\U0001F984 unicorn"};
    const char* names[] = {
        "beach.zip",
        "IMG_0042.jpg",
        "\U0001F389 Party 2025.mp4",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467 Family photo.jpg",
        "Ελληνικά καλημέρα.txt",
        "日本語 写真 \U0001F1EF\U0001F1F5.png",
        "ملف.pdf",
        "notes.pdf",
        "holiday-video-with-a-rather-long-file-name-that-needs-truncating.mkv",
        "résumé final.docx",
    };
    std::vector<api::PeerKey> keys;
    for (std::uint8_t p : people)
        keys.push_back(key(p));
    std::vector<api::TransferLogEntry> rows;
    rows.reserve(200);
    for (std::uint64_t k = 0; k < 200; ++k) {
        api::TransferLogEntry e;
        const std::uint64_t back = k * 5'400'000;
        // A clock value smaller than the step back would wrap the unsigned subtraction, so such
        // rows get time 0.
        e.ts_ms = now_ms >= back ? now_ms - back : 0;
        e.id = 1'000 + k;
        e.direction = k % 3 == 0 ? api::Direction::Upload : api::Direction::Download;
        e.peer = keys[k % 5];
        e.nick = nicks[k % 5];
        e.name = names[k % 10];
        // Sizes depend on k alone, from 100'000 to below 900'100'000: row 3 gets 22'962'963 +
        // 100'000 = 23'062'963 bytes.
        e.size = (k * 7'654'321) % 900'000'000 + 100'000;
        // Three remainders out of 13 end badly, so rows 3, 16, 29 and so on are failed and the
        // bulk of the list is done.
        switch (k % 13) {
            case 3:
                e.result = "failed";
                e.detail = "the sender went offline";
                break;
            case 5:
                e.result = "cancelled";
                e.detail = "stopped by you";
                break;
            case 8:
                e.result = "interrupted";
                e.detail = "the connection dropped";
                break;
            default:
                e.result = "done";
                break;
        }
        // An unfinished row has moved between 1/9 and 7/9 of its size, so bytes stays below size.
        // Row 3 gets 4/9 of 23'062'963, which is 10'250'205.
        e.bytes = e.result == "done" ? e.size : e.size * (1 + k % 7) / 9;
        // The speed follows the peer index, from 1'000'000 bytes a second for alice to 4'200'000
        // for the last peer. Row 3 (dave) runs at 3'400'000 and takes about 3 seconds.
        e.secs = static_cast<float>(e.bytes) / static_cast<float>(1'000'000 + 800'000 * (k % 5));
        e.room = "photos";
        // Uploads and unfinished downloads keep an empty path, as no finished local file belongs
        // to them.
        if (e.result == "done" && e.direction == api::Direction::Download)
            e.path = std::filesystem::path("demo-downloads") / e.name;
        // Sixteen hex digits and the closing zero byte. The product wraps at 64 bits, and as the
        // multiplier is odd, different rows still get different values.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>((k + 1) * 0x9e3779b97f4a7c15ull));
        e.root16 = hex;
        rows.push_back(std::move(e));
    }
    return rows;
}

std::string csv_cell(std::string_view text) {
    auto blank = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
    auto formula = [](char c) { return c == '+' || c == '-' || c == '=' || c == '@' || c == '|'; };
    // Index of the first character that is not blank; equal to the size when the text is empty or
    // all blanks, hence the bounds check below.
    const std::size_t run = std::find_if_not(text.begin(), text.end(), blank) - text.begin();
    const bool guarded =
        (!text.empty() && (text[0] == '\t' || text[0] == '\r' || formula(text[0]))) ||
        (run < text.size() && formula(text[run]));
    // The apostrophe goes inside the quotes, ahead of any blanks: =a"b becomes "'=a""b" and two
    // spaces before =1 give "'  =1".
    std::string out = "\"";
    if (guarded)
        out += '\'';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string history_csv(const std::vector<api::TransferLogEntry>& rows) {
    // The byte-order mark tells spreadsheet programs that the text is UTF-8, which the non-Latin
    // file names need.
    std::string out = "\xEF\xBB\xBF";
    out += "time,direction,file,peer,size,bytes,seconds,result,detail\n";
    for (const auto& r : rows) {
        char secs[64];
        std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(r.secs));
        // Names, nicks and details go through csv_cell because they may hold commas or quotes. The
        // result is written bare: demo_history sets it to one of four plain words.
        out += std::to_string(r.ts_ms) + "," + api::debug_text(r.direction) + "," +
               csv_cell(r.name) + "," + csv_cell(r.nick) + "," + std::to_string(r.size) + "," +
               std::to_string(r.bytes) + "," + secs + "," + r.result + "," + csv_cell(r.detail) +
               "\n";
    }
    return out;
}

}  // namespace extra

// ---- writing the files the user asks for ----

namespace {

// What went wrong, in a few words for a notice.
std::string error_kind(int code) {
    // Codes without a wording of their own fall back to the system's message.
    switch (code) {
        case ENOENT:
            return "the folder does not exist";
        case EACCES:
        case EPERM:
            return "permission denied";
        case ENOSPC:
            return "the disk is full";
        case EROFS:
            return "the disk is read-only";
        case EISDIR:
            return "that is a folder";
        case ENOTDIR:
            return "a part of the path is not a folder";
        case ENAMETOOLONG:
            return "the name is too long";
        default:
            return std::generic_category().message(code);
    }
}

// Writes the whole file (created or replaced); the error kind on failure.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view text) {
    // Together with the process id, the counter gives each write in this process its own input for
    // the temporary name; fetch_add keeps that true across threads.
    static std::atomic<std::uint64_t> counter{0};
    const pt_base::AtomicWriteOptions options{
        .temp = pt_node::temp_path(path, ::getpid(), counter.fetch_add(1))};
    const auto r = pt_base::atomic_write(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
    if (r)
        return std::nullopt;
    // A code of 0 means there is no system error to translate, so the error's own message is used.
    const int code = r.error().error.os_code();
    return code != 0 ? error_kind(code) : r.error().error.message();
}

}  // namespace

// ---- search, history, logs and diagnostics commands ----

void Demo::handle(api::Command::Search c) {
    // Starting a search under an id already open replaces the old one, so an id occurs at most
    // once. The first answer goes out at once, and the entry stays for later re-runs until it is
    // cancelled.
    std::erase_if(ex_.searches, [&](const ActiveSearch& s) { return s.id == c.id; });
    ex_.searches.push_back(ActiveSearch{.id = c.id,
                                        .room = c.room,
                                        .query = std::move(c.query),
                                        .limit = c.limit,
                                        .reported = std::nullopt});
    ex_resend(c.id);
}

void Demo::handle(api::Command::CancelSearch c) {
    std::erase_if(ex_.searches, [&](const ActiveSearch& s) { return s.id == c.id; });
}

void Demo::handle(api::Command::LoadTransferLog c) {
    std::vector<api::TransferLogEntry> rows;
    if (!ex_.history_cleared)
        rows = extra::demo_history(now_ms());
    // Counted before the cut, so the client learns how many rows exist: with a limit of 50 it gets
    // 50 rows and a total of 200. Rows are newest first, so the oldest are dropped.
    const std::uint64_t total = rows.size();
    if (rows.size() > c.limit)
        rows.resize(c.limit);
    emit(api::Event::TransferLog{.rows = std::move(rows), .total = total});
}

void Demo::handle(api::Command::ClearTransferLog) {
    // The rows are generated on each request and stored nowhere, so this flag is all there is to
    // clear.
    ex_.history_cleared = true;
    emit(api::Event::TransferLog{.rows = {}, .total = 0});
}

void Demo::handle(api::Command::ExportTransferLog c) {
    std::vector<api::TransferLogEntry> rows;
    // After clearing, rows stays empty and the exported file holds just the byte-order mark and
    // the header.
    if (!ex_.history_cleared)
        rows = extra::demo_history(now_ms());
    if (auto err = write_file(c.path, extra::history_csv(rows)))
        sys(std::nullopt, api::kNoticeProblem, "Could not write " + c.path.string() + ": " + *err);
    else
        sys(std::nullopt, api::kNoticeInfo, "Exported the transfer history to " + c.path.string());
}

void Demo::handle(api::Command::SetLogLevel c) {
    ex_.level = std::move(c.spec);
    ex_log_info();
}

void Demo::handle(api::Command::WriteDiagnostics c) {
    if (auto err = write_file(c.path, "Plumtrove demo diagnostics\nnothing here is real\n"))
        sys(std::nullopt, api::kNoticeProblem,
            "Could not write the report (" + *err + "). Try another path.");
    else
        sys(std::nullopt, api::kNoticeInfo, "Diagnostics report written to " + c.path.string());
}

void Demo::ex_log_info() {
    emit(api::Event::LogInfo{
        .dir = ex_.log.path(), .file = ex_.log.path() / LogFolder::kFile, .level = ex_.level});
}

// ---- search ----

std::pair<std::uint32_t, std::uint32_t> Demo::ex_indexed(const api::RoomId& room) const {
    // Returns how many of the room's shares have answered, and how many it has. One more answers
    // every six ticks: with three shares, ticks 0 to 5 give 1, ticks 6 to 11 give 2, and from tick
    // 12 on it is 3. The minimum is taken in 64 bits, before narrowing.
    const auto total = static_cast<std::uint32_t>(
        std::count_if(sh_.shares.begin(), sh_.shares.end(),
                      [&](const api::ShareInfo& s) { return s.room == room; }));
    const std::uint64_t grown = tick_ / 6 + 1;
    return {static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, total)), total};
}

namespace {

api::HitSource source_of(const api::ShareInfo& s, std::vector<std::uint32_t> entries) {
    return api::HitSource{.nick = s.from_nick,
                          .share_name = s.name,
                          .entries = std::move(entries),
                          .share = s.id,
                          .from = s.from,
                          .online = true,
                          .verified = s.from_nick == "alice" || s.from_nick == "bob"};
}

// Puts slashes between the parts only: "a", "b" give "a/b", and no parts give an empty string.
std::string joined(std::span<const std::string> parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    return out;
}

}  // namespace

// Answers an open search from scratch: it collects matching rows from the shares that have
// answered, folds them into folder and file hits, ranks these and sends at most the limit. An
// unknown id is ignored, as after a cancel.
void Demo::ex_resend(std::uint64_t search_id) {
    auto it = std::find_if(ex_.searches.begin(), ex_.searches.end(),
                           [&](const ActiveSearch& s) { return s.id == search_id; });
    if (it == ex_.searches.end())
        return;
    ActiveSearch& search = *it;

    // Uses the same room test as ex_indexed, so its size equals the total there and the index i
    // below searched stays in range.
    std::vector<const api::ShareInfo*> room_shares;
    for (const auto& s : sh_.shares) {
        if (s.room == search.room)
            room_shares.push_back(&s);
    }
    const auto [searched, shares] = ex_indexed(search.room);
    // Remembered so that a later change in the number of answering shares can be noticed.
    search.reported = searched;
    // People are counted once however many shares they have, over the whole room and not just the
    // shares searched so far.
    std::vector<api::PeerKey> sharers;
    for (const auto* s : room_shares) {
        if (std::find(sharers.begin(), sharers.end(), s->from) == sharers.end())
            sharers.push_back(s->from);
    }
    std::uint64_t files = 0;
    for (std::uint32_t i = 0; i < searched; ++i) {
        if (const auto* rows = sh_.rows(room_shares[i]->id))
            files += rows->size();
    }
    api::Event::SearchResults out{
        .hits = {},
        .notes = {},
        .id = search.id,
        .room = search.room,
        .matched = 0,
        .coverage = {.files = files,
                     .searchable_shares = searched,
                     .shares = shares,
                     .sharers_online = static_cast<std::uint32_t>(sharers.size())}};
    if (tick_ / 6 + 1 < shares)
        out.notes.emplace_back(
            "Some file lists are still syncing. More results may appear in a "
            "moment.");

    const auto query = pt_proto::search::parse(search.query);
    if (!query) {
        // The parse error replaces the syncing note, and the answer goes out without hits but with
        // its coverage filled in.
        out.notes = {query.error().plain()};
        emit(std::move(out));
        return;
    }

    // Matching (share, row) pairs in share order, then list order.
    struct Match {
        const api::ShareInfo* share;
        const api::ManifestRow* row;
    };
    std::vector<Match> matches;
    for (std::uint32_t i = 0; i < searched; ++i) {
        const api::ShareInfo& s = *room_shares[i];
        const auto* rows = sh_.rows(s.id);
        if (rows == nullptr)
            continue;
        // The sender filter is given both the bare nick and nick#tag, folded, since two people may
        // have the same nick.
        const std::string who = s.from_nick + "#" + pt_proto::ids::peer_tag(s.from);
        if (!query->from_ok(pt_proto::search::fold(s.from_nick), pt_proto::search::fold(who)))
            continue;
        for (const auto& r : *rows) {
            const std::string name = r.path.empty() ? std::string() : r.path.back();
            // The last path part is the file name and the rest are folders. The test for an empty
            // path keeps size() - 1 from wrapping.
            const std::span<const std::string> folder_parts(r.path.data(),
                                                            r.path.empty() ? 0 : r.path.size() - 1);
            if (query->matches(pt_proto::search::fold(joined(r.path)),
                               pt_proto::search::fold(joined(folder_parts)),
                               pt_proto::search::ext_of(name), r.size))
                matches.push_back({&s, &r});
        }
    }

    // A folder with more than five matching files is one hit.
    using FolderKey = std::pair<api::ShareId, std::vector<std::string>>;
    std::map<FolderKey, std::vector<std::size_t>> groups;
    // The map sorts by key, so the order in which folders first matched is kept separately.
    std::vector<FolderKey> group_order;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const auto& p = matches[i].row->path;
        // A file at the top of a share has no folder to be grouped under.
        if (p.size() < 2)
            continue;
        // The key is the direct parent within one share: files in a/b do not count towards a, nor
        // does the same folder in another share.
        FolderKey k{matches[i].share->id, {p.begin(), p.end() - 1}};
        auto [g, fresh] = groups.try_emplace(k);
        if (fresh)
            group_order.push_back(k);
        g->second.push_back(i);
    }
    std::vector<bool> covered(matches.size(), false);
    std::vector<api::SearchHit> hits;
    for (const auto& k : group_order) {
        const auto& members = groups[k];
        // Five matches stay single hits; six become one folder hit.
        if (members.size() <= 5)
            continue;
        api::SearchHit hit{.name = k.second.back(),
                           .path = k.second,
                           .sources = {},
                           .hash = std::nullopt,
                           .size = 0,
                           .score = 0,
                           .folder_files = static_cast<std::uint32_t>(members.size()),
                           .have = true};
        std::vector<std::uint32_t> entries;
        for (std::size_t i : members) {
            // Marks the row so that the file pass below does not list it again.
            covered[i] = true;
            hit.size += matches[i].row->size;
            // The folder counts as owned only if all its matching files are.
            hit.have = hit.have && matches[i].row->have;
            entries.push_back(matches[i].row->index);
        }
        hit.sources.push_back(source_of(*matches[members.front()].share, std::move(entries)));
        hits.push_back(std::move(hit));
    }

    // The same file (name and size) in several shares is one hit.
    std::map<std::pair<std::string, std::uint64_t>, std::size_t> file_hits;
    for (std::size_t i = 0; i < matches.size(); ++i) {
        if (covered[i])
            continue;
        const api::ManifestRow& r = *matches[i].row;
        const std::string name = r.path.empty() ? std::string() : r.path.back();
        // The stored value is the index the new hit is about to get. Folder hits are already in
        // the list, so file hits are numbered after them.
        auto [at, fresh] = file_hits.try_emplace({name, r.size}, hits.size());
        if (fresh) {
            api::ContentHash hash;
            // A made-up hash that repeats the low byte of the size: 1000 is 0x3E8, so all bytes
            // are 0xE8.
            hash.fill(static_cast<std::uint8_t>(r.size & 0xFF));
            hits.push_back(api::SearchHit{.name = name,
                                          .path = r.path,
                                          .sources = {},
                                          .hash = hash,
                                          .size = r.size,
                                          .score = 0,
                                          .folder_files = std::nullopt,
                                          .have = r.have});
        }
        // Looked up after the push_back, which may move the list's storage and would leave an
        // earlier reference dangling.
        api::SearchHit& hit = hits[at->second];
        hit.sources.push_back(source_of(*matches[i].share, {r.index}));
        if (!r.have)
            hit.have = false;
    }

    // Rank: more sources first, then the folded name, then the path.
    std::vector<std::string> folded;
    // Sorting indices leaves hits in place, and folding the names once spares doing it in each
    // comparison.
    std::vector<std::size_t> order(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        order[i] = i;
        folded.push_back(pt_proto::search::fold(hits[i].name));
    }
    // Being stable, the sort keeps full ties in the order they were built, folder hits first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (hits[a].sources.size() != hits[b].sources.size())
            return hits[a].sources.size() > hits[b].sources.size();
        if (folded[a] != folded[b])
            return folded[a] < folded[b];
        return hits[a].path < hits[b].path;
    });
    // Counts all hits before the limit is applied, with a folder as one.
    out.matched = hits.size();
    const std::size_t sent = std::min<std::size_t>(hits.size(), search.limit);
    for (std::size_t i = 0; i < sent; ++i) {
        // order holds each index once, so no hit is moved out twice. With 12 hits and a limit of
        // 10 the scores run from 12 down to 3.
        api::SearchHit h = std::move(hits[order[i]]);
        // Higher ranks first, as the node's scores do.
        h.score = static_cast<std::int32_t>(std::min<std::size_t>(hits.size() - i, INT32_MAX));
        out.hits.push_back(std::move(h));
    }
    emit(std::move(out));
}

}  // namespace plumtrove::demo
