// A store opened once in a temporary folder, for targets that read the
// store's own files as the node's start reads them, and the checks of a
// damaged file moved aside whole.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace pt_fuzz {

// The store of a folder named with `prefix`, made on the first call and
// kept for the process (removed at a normal exit).
inline pt_node::store::Store& store_in_folder(const char* prefix) {
    struct Folder {
        pt_test::TempDir dir;
        std::unique_ptr<pt_node::store::Store> st;
        explicit Folder(const char* p) : dir(p) {
            auto opened = pt_node::store::Store::open(dir.path() / "data");
            if (!opened)
                fail("cannot open the store: " + opened.error().full());
            st = std::move(*opened);
        }
    };
    static auto* f = [prefix] {
        temp_in_memory();
        auto* f = new Folder(prefix);
        remove_at_exit(f->dir.path());
        return f;
    }();
    return *f->st;
}

// Writes `in` as the store's file `name`, after removing the copies an
// earlier input had moved aside.
inline void write_store_file(pt_node::store::Store& st, std::string_view name, ByteView in) {
    const std::string aside = std::string(name) + ".corrupt-";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(st.dir()))
        if (e.path().filename().string().starts_with(aside))
            std::filesystem::remove(e.path(), ec);
    pt_test::write_file(st.dir() / name, in);
}

// Checks that `name` is gone and exactly one copy moved aside holds `in`.
inline void check_moved_aside(pt_node::store::Store& st, std::string_view name, ByteView in) {
    const std::string aside = std::string(name) + ".corrupt-";
    PT_FUZZ_CHECK(!std::filesystem::exists(st.dir() / name));
    std::size_t kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(st.dir()))
        if (e.path().filename().string().starts_with(aside)) {
            PT_FUZZ_CHECK(pt_test::read_file_bytes(e.path()) == Bytes(in.begin(), in.end()));
            ++kept;
        }
    PT_FUZZ_CHECK(kept == 1);
}

}  // namespace pt_fuzz
