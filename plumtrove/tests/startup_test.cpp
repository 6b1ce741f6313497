// The entry's helpers: the user's name as a nick, whether a data folder is
// in use, and where the folders are.

#include "startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "store/store.hpp"
#include "temp_dir.hpp"

namespace plumtrove {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one scope.
class EnvVar {
  public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before set() runs, because setenv may free or overwrite the
        // storage getenv points at. old_ stays empty when the variable was unset.
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    // Puts the old value back, or unsets the variable if it had none. Two EnvVars on one name must
    // be undone in reverse order, which nested scopes ensure.
    ~EnvVar() { set(old_); }

  private:
    // nullopt unsets the variable, while an empty string would leave it set to "".
    void set(const std::optional<std::string>& v) {
        if (v)
            ::setenv(name_, v->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(OsNick, Sources) {
    struct Row {
        const char* name;
        std::optional<std::string> username, user;
        std::optional<std::string> want;
    };
    // The bytes ff fe occur in no valid UTF-8, so that row falls through to USER. ESC and BEL are
    // valid UTF-8 but clean to nothing usable, and there the row expects no nick even though USER
    // is "bob". In "mary jane#1" the space and the "#" each become an underscore.
    const Row rows[] = {
        {"USERNAME first", "ann", "bob", "ann"},
        {"USER when USERNAME unset", std::nullopt, "bob", "bob"},
        {"USER when USERNAME is not UTF-8", std::string("\xff\xfe"), "bob", "bob"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"cleaned", "mary jane#1", std::nullopt, "mary_jane_1"},
        {"cleans to anon", std::string("\x1b\x07"), "bob", std::nullopt},
        {"literally anon", "anon", std::nullopt, std::nullopt},
    };
    for (const Row& r : rows) {
        // Both variables are set or cleared for each row, so the environment the tests were
        // started in can't decide a result.
        EnvVar a("USERNAME", r.username);
        EnvVar b("USER", r.user);
        EXPECT_EQ(os_nick(), r.want) << r.name;
    }
}

TEST(DirIsLocked, NoLockFileIsFreeAndNothingIsCreated) {
    test::TempDir dir;
    EXPECT_FALSE(dir_is_locked(dir.path()));
    EXPECT_FALSE(fs::exists(dir.path() / "node.lock"));
    EXPECT_FALSE(dir_is_locked(dir.path() / "missing"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(DirIsLocked, FreeLockIsGivenBack) {
    test::TempDir dir;
    dir.write("node.lock", "");
    EXPECT_FALSE(dir_is_locked(dir.path()));
    // The check's own lock is gone: a real holder gets it.
    const int fd = ::open((dir.path() / "node.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // flock locks belong to the open file description, so a lock left behind by the check would
    // conflict even within this process. LOCK_NB turns that into a failure instead of a hang.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST(DirIsLocked, HeldByAnotherProcess) {
    test::TempDir dir;
    dir.write("node.lock", "");
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Two pipes fix the order: the child takes the lock and writes a byte to ready, the parent
    // asks, then closing release[1] ends the child's read and lets it exit.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(release[1]);  // else the read below never sees the end
        const int fd = ::open((dir.path() / "node.lock").c_str(), O_RDWR);
        // The result goes to the parent as a byte, since a failed expectation in the child would
        // be recorded only in the child's copy of the test state.
        const bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        char b = ok ? 1 : 0;
        [[maybe_unused]] auto w = ::write(ready[1], &b, 1);
        [[maybe_unused]] auto r = ::read(release[0], &b, 1);
        ::_exit(0);
    }
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, 1);
    EXPECT_TRUE(dir_is_locked(dir.path()));
    ::close(release[1]);
    ::waitpid(pid, nullptr, 0);
    // waitpid has seen the child exit, so the kernel has closed its descriptors and dropped the
    // lock before this asks.
    EXPECT_FALSE(dir_is_locked(dir.path()));
    for (int fd : {ready[0], ready[1], release[0]})
        ::close(fd);
}

TEST(DirIsLocked, HeldByThisProcessStore) {
    test::TempDir dir;
    auto store = pt_node::store::Store::open(dir.path());
    ASSERT_TRUE(store.has_value()) << store.error().full();
    EXPECT_TRUE(dir_is_locked(dir.path()));
    // Asking never breaks the store's own lock.
    EXPECT_TRUE((*store)->is_lock_held());
    EXPECT_TRUE(dir_is_locked(dir.path()));
    (*store)->release_lock();
    // The store object still lives here; giving up its lock is enough to make the folder free.
    EXPECT_FALSE(dir_is_locked(dir.path()));
}

TEST(ResolvePaths, AsTypedOrUnderTheRoot) {
    {
        cli::Cli c{.data_dir = "rel/d"};
        auto p = resolve_paths(c);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->data, fs::path("rel/d"));  // never made absolute
        EXPECT_EQ(p->config, fs::path("rel/d/config"));
    }
    {
        cli::Cli c{.data_dir = "d", .config_dir = "c"};
        auto p = resolve_paths(c);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->config, fs::path("c"));
    }
    {
        // With no folder typed, PLUMTROVE_HOME is the root, and data and data/config are placed
        // below it.
        test::TempDir root;
        EnvVar home("PLUMTROVE_HOME", root.path().string());
        auto p = resolve_paths(cli::Cli{});
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->data, root.path() / "data");
        EXPECT_EQ(p->config, root.path() / "data" / "config");
        EXPECT_FALSE(fs::exists(p->data));  // nothing is created
    }
}

}  // namespace
}  // namespace plumtrove
