// Files and folders for tests: a fresh temporary folder removed with all it
// holds when it goes, and whole-file reads and writes. Every test target
// has this header on its include path.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pt_test {

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The whole file as bytes; empty when it cannot be read.
inline std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Creates or replaces the file with `data`.
inline void write_file(const std::filesystem::path& p, std::string_view data) {
    std::ofstream(p, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}
inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> data) {
    write_file(p, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// A new empty folder below the system's temporary folder (mkdtemp, so two
// tests never share one), removed with everything in it when the value goes.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "pt-test-") {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder from " + tmpl);
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes the file `name` in the folder; its path.
    std::filesystem::path write(std::string_view name, std::string_view data) const {
        write_file(path_ / name, data);
        return path_ / name;
    }
    std::filesystem::path write(std::string_view name, std::span<const std::uint8_t> data) const {
        write_file(path_ / name, data);
        return path_ / name;
    }
    // The bytes of the file `name`; empty when it cannot be read.
    std::string read(std::string_view name) const { return read_file(path_ / name); }
    // The names in the folder, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace pt_test
