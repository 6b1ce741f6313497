/*
 * Reads the settings record from a small TOML file and writes it back through a temporary file and
 * a rename. load() checks size, encoding, syntax and value types in that order; the first failure
 * yields the defaults with a warning, while a missing file yields them silently. save() renders
 * the whole document before it creates the temporary file. Saver stands in front of save() when
 * the file found at load was refused: it first renames that file aside, and saves nothing until
 * that has worked or the file is gone. The counter for temporary names is shared by the process
 * unless SaveOps brings its own.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "config/toml_read.hpp"
#include "props.hpp"
#include "utf8.hpp"

namespace plumtrove::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCouldNotRead = "Could not read config.toml; using defaults.";
constexpr std::string_view kTooLarge = "config.toml is too large; using defaults.";
constexpr std::string_view kNotValid = "config.toml is not valid; using defaults.";

// Every attempt to name a temporary file takes the next value, so names
// stay unique across threads; the process id keeps processes apart.
std::atomic<std::uint64_t> SEQ{0};

constexpr int kTempAttempts = 8;

Loaded defaults_with(std::string_view warning, bool refused) {
    Loaded out;
    out.warning = std::string(warning);
    out.refused = refused;
    return out;
}

enum class ReadOutcome { Ok, Missing, Failed };

// Reads at most `cap` bytes; non-blocking so that a FIFO in the file's place
// cannot hang the start-up.
ReadOutcome read_capped(const fs::path& path, std::size_t cap, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    // The buffer starts at full size and is cut to what arrived at the end. After a failed read it
    // keeps its full size with partial contents, so the caller must not use it.
    out.resize(cap);
    std::size_t have = 0;
    while (have < cap) {
        ssize_t n = ::read(fd, out.data() + have, cap - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return ReadOutcome::Failed;
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(have);
    return ReadOutcome::Ok;
}

// The record from a parsed document, or nothing when a listed key has the
// wrong type or bell an unknown name. Unlisted keys are ignored.
std::optional<Settings> from_table(const toml::table& root) {
    Settings s;
    // A missing key counts as success and leaves the field's default in place. A value that is not
    // a boolean fails, and one failure discards the whole record, not just that field.
    auto flag = [&](std::string_view key, bool& field) {
        const toml::node* n = root.get(key);
        if (!n)
            return true;
        if (!n->is_boolean())
            return false;
        field = n->as_boolean()->get();
        return true;
    };
    if (!flag("ascii", s.ascii) || !flag("mouse", s.mouse) ||
        !flag("copy_timestamps", s.copy_timestamps) ||
        !flag("autocopy_invite", s.autocopy_invite) || !flag("title", s.title) ||
        !flag("emoji", s.emoji))
        return std::nullopt;
    if (const toml::node* n = root.get("theme")) {
        if (!n->is_string())
            return std::nullopt;
        s.theme = n->as_string()->get();
    }
    if (const toml::node* n = root.get("bell")) {
        if (!n->is_string())
            return std::nullopt;
        // Only the three words that BellMode::name() writes are accepted here, in exactly that
        // spelling. The looser words of BellMode::parse(), such as "all" or "ON", make the whole
        // file invalid.
        const std::string& v = n->as_string()->get();
        if (v == "on")
            s.bell = BellMode::On;
        else if (v == "mentions")
            s.bell = BellMode::Mentions;
        else if (v == "off")
            s.bell = BellMode::Off;
        else
            return std::nullopt;
    }
    return s;
}

bool usable_theme_name(std::string_view name) {
    // The limit counts bytes, not characters: 24 ASCII letters fit, but only 8 characters of three
    // bytes each.
    if (name.size() > 24)
        return false;
    for (char32_t c : pt_text::code_points(name))
        if (pt_text::is_control(c))
            return false;
    return true;
}

// A TOML basic string.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char32_t c : pt_text::code_points(text)) {
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\f':
                out += "\\f";
                break;
            case U'\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
                    out += buf;
                } else
                    pt_text::append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

std::string line(std::string_view key, bool value) {
    return std::string(key) + (value ? " = true\n" : " = false\n");
}

// A write may take only part of the data, so the loop goes on with what is left. When it returns
// false, errno still holds the reason for the caller.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Tells save() which rename errors are worth another try; other errors end the retries at once.
bool is_permission_denied(int e) {
    return e == EACCES || e == EPERM;
}

}  // namespace

// Accepts more than the file format does: surrounding white space, any ASCII letter case and
// several synonyms, so " ALL " means On. An unknown word gives nothing, and the choice of a
// fallback stays with the caller.
std::optional<BellMode> BellMode::parse(std::string_view text) {
    std::string word(pt_text::trim_white_space(text));
    for (char& c : word)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (word == "on" || word == "1" || word == "yes" || word == "all")
        return BellMode::On;
    if (word == "off" || word == "0" || word == "no" || word == "none")
        return BellMode::Off;
    if (word == "mentions" || word == "mention" || word == "default")
        return BellMode::Mentions;
    return std::nullopt;
}

// These words go into the file through to_toml() and must stay the ones from_table() accepts, or a
// saved file would be refused at the next load.
std::string_view BellMode::name() const {
    switch (value) {
        case On:
            return "on";
        case Mentions:
            return "mentions";
        case Off:
            return "off";
    }
    return "mentions";
}

Loaded load(const fs::path& dir) {
    fs::path path = dir / kFileName;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return defaults_with(kCouldNotRead, false);
    }
    // The size is checked before any reading, and again on what was read in
    // case the file grew in between.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes)
        return defaults_with(kTooLarge, true);
    std::string text;
    // One byte more than the limit is requested, so that a file which is too large can be told
    // from one that exactly fills it. Missing is possible even after stat() succeeded, if the file
    // was removed in between.
    switch (read_capped(path, kMaxConfigBytes + 1, text)) {
        case ReadOutcome::Missing:
            return {};
        case ReadOutcome::Failed:
            return defaults_with(kCouldNotRead, false);
        case ReadOutcome::Ok:
            break;
    }
    if (text.size() > kMaxConfigBytes)
        return defaults_with(kTooLarge, true);
    if (!pt_text::is_valid_utf8(text))
        return defaults_with(kCouldNotRead, true);

    auto doc = toml_read::parse(text);
    if (!doc)
        return defaults_with(kNotValid, true);
    auto settings = from_table(*doc);
    if (!settings)
        return defaults_with(kNotValid, true);
    // An unusable theme name costs only the theme: the other settings are kept, and no warning is
    // given.
    if (settings->theme && !usable_theme_name(*settings->theme))
        settings->theme.reset();
    Loaded out;
    out.settings = std::move(*settings);
    return out;
}

// An unset theme is written as no key at all, which from_table() reads back as unset. The theme's
// encoding is checked before toml_string() walks its code points; the bell word is one of our own
// constants and needs no check.
pt_base::Result<std::string> to_toml(const Settings& s) {
    std::string out;
    if (s.theme) {
        if (!pt_text::is_valid_utf8(*s.theme))
            return std::unexpected(pt_base::os_error(EILSEQ, "cannot write the theme name")
                                       .context("theme name is not valid UTF-8"));
        out += "theme = " + toml_string(*s.theme) + "\n";
    }
    out += line("ascii", s.ascii);
    out += line("mouse", s.mouse);
    out += line("copy_timestamps", s.copy_timestamps);
    out += line("autocopy_invite", s.autocopy_invite);
    out += "bell = " + toml_string(s.bell.name()) + "\n";
    out += line("title", s.title);
    out += line("emoji", s.emoji);
    return out;
}

pt_base::Status save(const fs::path& dir, const Settings& settings, const SaveOps& ops) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return std::unexpected(
            pt_base::os_error(ec.value(), "cannot create the folder " + dir.string()));

    // Rendering comes before the temporary file is created, so a theme name that cannot be written
    // leaves nothing to clean up.
    auto doc = to_toml(settings);
    if (!doc)
        return std::unexpected(doc.error());

    std::atomic<std::uint64_t>& seq = ops.seq ? *ops.seq : SEQ;
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < kTempAttempts && fd < 0; ++attempt) {
        tmp = dir / ("." + std::string(kFileName) + "." + std::to_string(::getpid()) + "." +
                     std::to_string(seq.fetch_add(1)) + ".tmp");
        // O_EXCL makes the open fail if the name exists, for example as a leftover of an earlier
        // process with the same id; the next round then takes a new number. Any other error would
        // not go away with a new name, so it is returned. The file lies in the target's own folder
        // because a rename cannot cross file systems.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0 && errno != EEXIST)
            return std::unexpected(pt_base::last_os_error("cannot create " + tmp.string()));
    }
    if (fd < 0)
        return std::unexpected(pt_base::os_error(EEXIST, "cannot create " + tmp.string())
                                   .context("could not create unique temp config file"));

    // The document is complete and on disk before the rename, so readers
    // never see a partial file.
    if (!write_all(fd, *doc) || ::fsync(fd) != 0) {
        // The error number is taken before close() and unlink(), either of which may change errno.
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(pt_base::os_error(e, "cannot write " + tmp.string()));
    }
    // Some file systems report a failed write only at close, so an error here also stops the
    // rename and leaves the old config in place.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(pt_base::os_error(e, "cannot write " + tmp.string()));
    }

    fs::path target = dir / kFileName;
    // The rename hands back an error number, 0 for success. It runs once before the loop and once
    // after each wait, so three waits would allow at most four tries.
    int err = ops.rename.rename(tmp, target);
    for (auto wait : kSaveRenameWaits) {
        if (err == 0 || !is_permission_denied(err))
            break;
        ops.rename.sleep(wait);
        err = ops.rename.rename(tmp, target);
    }
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(
            pt_base::os_error(err, "cannot rename " + tmp.string() + " to " + target.string()));
    }
    return {};
}

Saver::Saver(fs::path dir, bool refused_at_load, SaveOps ops)
    : dir_(std::move(dir)), refused_(refused_at_load), ops_(std::move(ops)) {}

Saver::Outcome Saver::save(const Settings& settings) {
    Outcome out;
    if (refused_) {
        fs::path from = dir_ / kFileName, to = dir_ / kBadFileName;
        int err = ops_.rename.rename(from, to);
        // ENOENT means there is no longer a file to protect, so saving may go ahead. With any
        // other error the notice is given once, but each later call still tries the move again and
        // returns the error.
        if (err != 0 && err != ENOENT) {
            // Saving now would replace the user's file with this run's
            // settings; keep it and try again at the next change.
            if (!told_kept_) {
                told_kept_ = true;
                out.notice =
                    "config.toml could not be used and could not be moved aside to "
                    "config.toml.bad; settings changes are not saved.";
            }
            out.saved = std::unexpected(
                pt_base::os_error(err, "cannot rename " + from.string() + " to " + to.string())
                    .context("config.toml was kept and not overwritten"));
            return out;
        }
        // Cleared before the save, whatever its result. If it stayed set, the next call would move
        // the freshly saved file to the name that holds the user's original.
        refused_ = false;
        if (err == 0 && !told_moved_) {
            told_moved_ = true;
            out.notice =
                "config.toml could not be used; it was moved to config.toml.bad and a new one "
                "is saved.";
        }
    }
    // The qualifier is needed because the member function of the same name hides the free one.
    out.saved = config::save(dir_, settings, ops_);
    return out;
}

}  // namespace plumtrove::config
