// Directory listings as text: cleaning what the node reported and the
// rows of /list.

#include "app/directory.hpp"

#include "text/safe.hpp"
#include "text/str_cat.hpp"

namespace plumtrove::directory {

namespace {

constexpr std::size_t kLabelColumns = 36;

}  // namespace

std::string pad(std::string_view text, std::size_t width) {
    std::string out(text);
    // The width is measured in display columns, not bytes, so names with accents or wide
    // characters still line up.
    const std::size_t w = safe::width(text);
    if (w < width)
        out.append(width - w, ' ');
    return out;
}

std::string short_fingerprint(std::string_view fingerprint) {
    // Cleaning comes before the search, so the cut is made on the text that will be shown. In
    // "ab12-cd34-ef56" the dashes are at 4 and 9, and the first 9 bytes are kept. With a single
    // dash the whole text stays.
    const std::string fp = safe::safe(fingerprint, safe::kFingerprintClusters);
    const std::size_t first = fp.find('-');
    if (first == std::string::npos)
        return fp;
    const std::size_t second = fp.find('-', first + 1);
    return second == std::string::npos ? fp : fp.substr(0, second);
}

std::string entry_line(std::string_view name, std::string_view label, std::string_view fingerprint,
                       std::size_t width) {
    // Both cases are padded afterwards, so the owner column starts at the same place in each row
    // whose name fits `width`.
    const std::string shown =
        label.empty() ? std::string("-") : safe::truncate_width(label, kLabelColumns, "~");
    return str::cat("  ", pad(name, width), "  ", pad(shown, kLabelColumns), "  owner ",
                    short_fingerprint(fingerprint));
}

std::vector<pt_node::api::DirEntry> clean_listing(std::vector<pt_node::api::DirEntry> rooms) {
    std::vector<pt_node::api::DirEntry> out;
    for (pt_node::api::DirEntry& e : rooms) {
        // The limit counts kept entries, so those dropped for an empty name do not use it up.
        if (out.size() == kMaxListed)
            break;
        std::string name = safe::safe(e.name, safe::kListedNameClusters);
        if (name.empty())
            continue;
        out.push_back(
            {.name = std::move(name),
             .label = safe::safe(e.label, safe::kSentenceClusters),
             .owner_fingerprint = safe::safe(e.owner_fingerprint, safe::kFingerprintClusters),
             .owner = e.owner});
    }
    return out;
}

}  // namespace plumtrove::directory
