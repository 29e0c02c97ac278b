/*
 * Tests runtime_dir and check_private_dir. runtime_dir accepts XDG_RUNTIME_DIR only when it names
 * a real folder of the effective user that group or others cannot write. Otherwise it returns an
 * error whose code is an errno value and whose text names the path. Without an absolute value it
 * falls back to a folder under the cache folder.
 */
#include "platform/runtime_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/content.hpp"

namespace quillmar::platform {
namespace {

namespace fs = std::filesystem;

// The destructor puts back the value seen at construction, or unsets the variable if it had none.
// name_ keeps only the pointer, so the name must outlive the object, as string literals do.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class RuntimeDirTest : public ::testing::Test {
  protected:
    fs::path make_dir(const char* name, mode_t mode) {
        fs::path dir = root_ / name;
        // Created 0700 and then chmod-ed, so the final mode is exactly `mode` whatever the umask.
        EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
        EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
        return dir;
    }

    quillmar::test::TempDir dir_{"quillmar-rtdir-"};
    // Declared after dir_ so it is initialized from an already constructed TempDir, since members
    // initialize in declaration order.
    fs::path root_ = dir_.path();
};

TEST_F(RuntimeDirTest, TakesAPrivateXdgRuntimeDir) {
    fs::path dir = make_dir("run", 0700);
    ScopedEnv env("XDG_RUNTIME_DIR", dir.c_str());
    auto result = runtime_dir();
    ASSERT_TRUE(result.has_value()) << result.error().what();
    EXPECT_EQ(*result, dir);
}

TEST_F(RuntimeDirTest, RefusesAnXdgRuntimeDirThatOthersCanWriteOrThatIsNotAFolder) {
    fs::path open_dir = make_dir("open", 0777);
    fs::path group_dir = make_dir("group", 0770);
    fs::path link = root_ / "link";
    // The link names a private folder, yet ENOTDIR is expected: the link itself is examined, not
    // what it names.
    fs::create_directory_symlink(make_dir("target", 0700), link);
    fs::path missing = root_ / "missing";

    struct Case {
        fs::path dir;
        int errno_value;
    };
    for (const Case& c : {Case{open_dir, EACCES}, Case{group_dir, EACCES}, Case{link, ENOTDIR},
                          Case{missing, ENOENT}}) {
        ScopedEnv env("XDG_RUNTIME_DIR", c.dir.c_str());
        auto result = runtime_dir();
        ASSERT_FALSE(result.has_value()) << c.dir;
        EXPECT_EQ(result.error().code().value(), c.errno_value) << c.dir;
        EXPECT_NE(std::string(result.error().what()).find(c.dir.string()), std::string::npos);
    }
}

TEST_F(RuntimeDirTest, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    fs::path dir = make_dir("theirs", 0700);
    // Gives the folder to uid and gid 65534, not root's, so the refusal comes from ownership
    // alone, with the mode still 0700.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ScopedEnv env("XDG_RUNTIME_DIR", dir.c_str());
    auto result = runtime_dir();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code().value(), EACCES);
}

// Without an absolute XDG_RUNTIME_DIR the folder is the program's own in the cache folder, made
// 0700 (with the cache folder) whatever the umask. A cache folder so deep that a socket path
// there would pass 108 bytes holds a link to a private folder with a random name in /tmp
// instead, the same one at every call until that folder is gone.
TEST_F(RuntimeDirTest, FallsBackToAPrivateFolderOfTheUsersOwnWithoutAnAbsoluteXdgRuntimeDir) {
    // lstat, so a symbolic link fails S_ISDIR; the folder must also be exactly 0700 and owned by
    // the effective user.
    auto expect_private = [](const fs::path& dir) {
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
        EXPECT_EQ(st.st_uid, ::geteuid()) << dir;
    };
    // With a zero umask, a folder made without an explicit mode would be open to others, so the
    // 0700 checks show that runtime_dir sets the modes itself.
    const mode_t old_mask = ::umask(0);
    const fs::path cache = root_ / "cache";
    ScopedEnv cache_env("XDG_CACHE_HOME", cache.c_str());
    // Unset, empty and relative values must all give the same cache-folder path.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/run"}) {
        ScopedEnv env("XDG_RUNTIME_DIR", value);
        auto result = runtime_dir();
        ASSERT_TRUE(result.has_value()) << result.error().what();
        EXPECT_EQ(*result, cache / "tolvex.quillmar");
        expect_private(cache);
        expect_private(*result);
    }

    // Longer than longest_runtime_dir, so a folder inside this cache path would be too long and
    // the /tmp fallback is taken.
    const fs::path deep = root_ / std::string(longest_runtime_dir, 'd');
    ScopedEnv deep_env("XDG_CACHE_HOME", deep.c_str());
    ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
    auto first = runtime_dir();
    ASSERT_TRUE(first.has_value()) << first.error().what();
    EXPECT_LE(first->native().size(), longest_runtime_dir);
    EXPECT_TRUE(first->native().starts_with("/tmp/"));
    expect_private(*first);
    EXPECT_EQ(fs::read_symlink(deep / "tolvex.quillmar"), *first);
    auto again = runtime_dir();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    // Gone (a cleaned /tmp): a new one is made and linked.
    fs::remove(*first);
    auto renewed = runtime_dir();
    ASSERT_TRUE(renewed.has_value()) << renewed.error().what();
    expect_private(*renewed);
    EXPECT_EQ(fs::read_symlink(deep / "tolvex.quillmar"), *renewed);
    fs::remove(*renewed);
    ::umask(old_mask);
}

// Only the second argument differs: with false, a 0755 folder passes; with true, it is refused
// with EACCES because others may read it. A 0700 folder passes the strict check.
TEST_F(RuntimeDirTest, PrivateOnlyCheckRefusesAnyAccessOfOthers) {
    fs::path readable = make_dir("readable", 0755);
    EXPECT_TRUE(check_private_dir(readable, false).has_value());
    auto strict = check_private_dir(readable, true);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().code().value(), EACCES);
    EXPECT_TRUE(check_private_dir(make_dir("private", 0700), true).has_value());
}

}  // namespace
}  // namespace quillmar::platform
