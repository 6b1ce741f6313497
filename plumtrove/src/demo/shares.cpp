/*
 * Builds the data behind the demo's shares and counts what a real folder would add up to. The
 * manifest builders here go through row(), and finished lists are looked up by share id through
 * ShareState::rows(). The name helpers decode text one code point at a time and agree on which
 * characters are bad, to which safe_name() adds some ASCII punctuation. No function here keeps
 * state between calls; scan() alone depends on something besides its inputs, namely the disk.
 */
#include "demo/shares.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <utility>

#include "props.hpp"
#include "utf8.hpp"

namespace plumtrove::demo {

// The pointer leads into the map itself: it survives the adding of other ids, but not the erasing
// of this one.
const std::vector<api::ManifestRow>* ShareState::rows(const api::ShareId& id) const {
    auto it = manifests.find(id);
    return it == manifests.end() ? nullptr : &it->second;
}

api::ShareId share_id(std::uint8_t byte) {
    api::ShareId id;
    id.fill(byte);
    return id;
}

api::RoomId room_id(std::uint8_t byte) {
    api::RoomId id;
    id.bytes.fill(byte);
    return id;
}

namespace shares {

namespace {

// A zero-padded decimal of at least `width` digits.
std::string padded(std::uint64_t n, std::size_t width) {
    // Longer numbers are kept whole: at width 2, 7 gives "07" and 123 gives "123".
    std::string s = std::to_string(n);
    if (s.size() < width)
        s.insert(0, width - s.size(), '0');
    return s;
}

constexpr char32_t kRlo = 0x202E;

}  // namespace

// An explicit stack stands in for recursion, so a deep tree does not deepen the call stack. Each
// path is judged when popped, the starting path included: if that is itself a link, the result is
// one link and nothing else.
ScanCounts scan(const std::filesystem::path& path) {
    ScanCounts out;
    std::uint64_t listed = 0;
    std::vector<std::filesystem::path> stack{path};
    while (!stack.empty()) {
        const std::filesystem::path p = std::move(stack.back());
        stack.pop_back();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            ++out.links;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // Files, and FIFOs, sockets and devices too: counted by their
            // metadata, never opened, so a FIFO cannot stall the demo.
            ++out.files;
            out.bytes += static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
            continue;
        }
        DIR* dir = ::opendir(p.c_str());
        if (dir == nullptr)
            continue;
        // Hidden entries use up budget too, but "." and ".." do not. Entry 5,000 is still taken
        // and entry 5,001 ends the listing; paths already on the stack are still popped and
        // counted.
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..")
                continue;
            // One budget for the whole walk: once spent, every folder taken
            // afterwards stops at its first entry.
            if (++listed > kScanBudget)
                break;
            // A hidden folder is not entered, so it adds one whatever it holds. The starting path
            // never gets this test.
            if (name.front() == '.') {
                ++out.hidden;
                continue;
            }
            stack.push_back(p / name);
        }
        ::closedir(dir);
    }
    return out;
}

api::ManifestRow row(std::uint32_t index, std::vector<std::string> components, std::uint64_t size,
                     bool have) {
    return api::ManifestRow{
        .path = std::move(components), .size = size, .index = index, .have = have};
}

std::vector<api::ManifestRow> big_manifest() {
    std::vector<api::ManifestRow> rows;
    rows.reserve(208);
    std::uint32_t i = 0;
    for (unsigned m = 1; m <= 4; ++m) {
        for (unsigned d = 1; d <= 5; ++d) {
            for (int k = 0; k < 10; ++k, ++i) {
                // Entry 3 gets 3 * 7,919 + 1,200,000 = 1,223,757 bytes. That size is repeated as a
                // literal in world.cpp, so change both together.
                const std::uint64_t size = (std::uint64_t{i} * 7'919) % 3'000'000 + 1'200'000;
                rows.push_back(row(i,
                                   {"2025", "month-" + padded(m, 2), "day-" + padded(d, 2),
                                    "IMG_" + padded(i, 4) + ".jpg"},
                                   size, i != 0 && i % 37 == 0));
            }
        }
    }
    const std::string esc = "\x1b";
    const std::string bel = "\x07";
    const std::string rlo = "\u202E";
    const std::string zwj = "\u200D";
    rows.push_back(row(200, {"README.txt"}, 2'048, false));
    rows.push_back(row(201, {esc + "[31mevil folder", rlo + "gpj.exe"}, 666, false));
    rows.push_back(
        row(202, {esc + "[31mevil folder", "notes" + esc + "]0;pwned" + bel + ".txt"}, 120, false));
    rows.push_back(row(204,
                       {"\U0001F389 Party 2025",
                        "\U0001F468" + zwj + "\U0001F469" + zwj + "\U0001F467 Family photo.jpg"},
                       2'345'678, false));
    rows.push_back(row(205, {"Ελληνικά", "καλημέρα.txt"}, 1'200, false));
    rows.push_back(row(206, {"日本語", "写真 \U0001F1EF\U0001F1F5.png"}, 3'100'000, false));
    rows.push_back(row(207, {"العربية", "ملف.pdf"}, 880'000, false));
    // From here a row's position and its index differ: position 203 holds index 204, and position
    // 207 holds index 203.
    rows.push_back(row(
        203,
        {"raw",
         "video-final-FINAL-v2-really-the-last-one-with-a-very-long-name-that-will-not-fit.mkv"},
        900'000'000, false));
    return rows;
}

std::vector<api::ManifestRow> small_manifest(std::string_view folder, std::uint32_t n,
                                             std::uint64_t base) {
    std::vector<api::ManifestRow> rows;
    rows.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
        rows.push_back(row(i, {std::string(folder), "track-" + padded(i, 2) + ".mp3"},
                           base + std::uint64_t{i} * 31'337, false));
    return rows;
}

std::string safe_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        const auto [c, len] = pt_text::decode_at(name, pos);
        // The c < 0x80 test must precede the cast: U+012F cut to one byte would be 0x2F, a slash.
        // U+202E, which reverses how the following text is displayed, is not in the control ranges
        // and needs its own test.
        const bool bad = pt_text::is_control(c) || c == kRlo ||
                         (c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) !=
                                          std::string_view::npos);
        if (bad)
            out += '_';
        else
            out.append(name.substr(pos, len));
        pos += len;
    }
    return out;
}

bool odd_name(std::string_view component) {
    for (std::size_t pos = 0; pos < component.size();) {
        const auto [c, len] = pt_text::decode_at(component, pos);
        if (pt_text::is_control(c) || c == kRlo)
            return true;
        pos += len;
    }
    return false;
}

std::optional<std::string> final_component(const std::filesystem::path& path) {
    std::optional<std::string> last;
    // A trailing slash yields an empty part, which is skipped: "/a/b/" gives "b". An inner ".."
    // does not matter: "a/../b" gives "b".
    for (const auto& part : path.relative_path()) {
        const std::string& s = part.native();
        if (s.empty() || s == ".")
            continue;
        last = s;
    }
    if (!last || *last == "..")
        return std::nullopt;
    return pt_text::utf8_lossy(*last);
}

}  // namespace shares
}  // namespace plumtrove::demo
