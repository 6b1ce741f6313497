#pragma once

// The client's own preferences, kept in config.toml in the configuration
// folder: read once at start (never failing) and written whole after a
// change, through a temporary file and a rename.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "rename_retry.hpp"

namespace plumtrove::config {

// When the terminal bell may ring.
struct BellMode {
    enum Value : std::uint8_t { On, Mentions, Off };
    Value value = Mentions;

    constexpr BellMode() = default;
    constexpr BellMode(Value v) : value(v) {}
    constexpr bool operator==(const BellMode&) const = default;

    // A typed bell word, forgiving: case and white space do not matter, and
    // "1", "yes", "all", "0", "no", "none", "mention", "default" are taken.
    // The file itself accepts only the three names.
    static std::optional<BellMode> parse(std::string_view text);
    // "on", "mentions" or "off": in the file and in messages.
    std::string_view name() const;
};

struct Settings {
    std::optional<std::string> theme;  // at most 24 bytes, no control characters
    bool ascii = false;
    bool mouse = false;
    bool copy_timestamps = false;
    bool autocopy_invite = true;
    BellMode bell = BellMode::Mentions;
    bool title = true;
    bool emoji = true;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::size_t kMaxConfigBytes = 16384;
inline constexpr std::string_view kFileName = "config.toml";
// Where a config.toml that could not be used is kept, so that the first
// save does not overwrite the user's hand-written file with defaults.
inline constexpr std::string_view kBadFileName = "config.toml.bad";

struct Loaded {
    Settings settings;
    std::optional<std::string> warning;  // one line for window 0
    // The file exists but its content was refused (too large, not UTF-8,
    // not a valid settings document): hand this to Saver.
    bool refused = false;
};

// Reads <dir>/config.toml. Never fails: any problem gives the defaults,
// with a warning unless the file simply does not exist.
Loaded load(const std::filesystem::path& dir);

// The document save writes: one `key = value` line per field, in field
// order, `theme` only when set. Fails only for a theme that is not UTF-8.
pt_base::Result<std::string> to_toml(const Settings& settings);

// Seams for tests: the rename and the waits between its attempts, and the
// counter that names temporary files.
struct SaveOps {
    pt_base::RenameOps rename = pt_base::system_rename_ops();
    std::atomic<std::uint64_t>* seq = nullptr;  // nullptr: the process-wide counter
};

// Waits before the 2nd to 5th attempt of the final rename, made only after
// a permission refusal (a scanner or indexer holding the file).
inline constexpr std::chrono::milliseconds kSaveRenameWaits[] = {
    std::chrono::milliseconds(15), std::chrono::milliseconds(30), std::chrono::milliseconds(45),
    std::chrono::milliseconds(60)};

// Writes `settings` whole as <dir>/config.toml, creating the folder when
// needed. Readers see the old or the new file, never a partial one. On
// failure the old file is untouched and the temporary file removed; the
// error keeps the system's errno (Error::os_code). Shows nothing itself.
pt_base::Status save(const std::filesystem::path& dir, const Settings& settings,
                     const SaveOps& ops = {});

// Saves for one run of the program. After a load that refused an existing
// file, the first save first moves that file aside to config.toml.bad; if
// that move fails, nothing is saved (the file is kept) and the move is tried
// again at the next save. Each outcome is told to the user once.
class Saver {
  public:
    Saver(std::filesystem::path dir, bool refused_at_load, SaveOps ops = {});

    struct Outcome {
        pt_base::Status saved;
        std::optional<std::string> notice;  // to show the user, at most once each
    };
    Outcome save(const Settings& settings);

    // True while a refused file still waits to be moved aside.
    bool holding_back() const { return refused_; }

  private:
    std::filesystem::path dir_;
    bool refused_;
    SaveOps ops_;
    bool told_moved_ = false;
    bool told_kept_ = false;
};

}  // namespace plumtrove::config
