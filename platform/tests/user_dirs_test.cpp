/*
 * Tests the XDG folder lookups against a temporary home folder, with HOME and XDG variables set
 * for each test through EnvGuard. It covers defaults under the home folder, absolute overrides and
 * ignored relative values. It also covers the Downloads choice between XDG_DOWNLOAD_DIR,
 * xdg-user-dir and ~/Downloads.
 */
#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/content.hpp"

using namespace quillmar::platform;
namespace fs = std::filesystem;

namespace {

// Sets (or unsets) environment variables for one test and puts the old values back.
class EnvGuard {
  public:
    // Each call records the value seen at that moment, so setting one name three times saves three
    // entries.
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        // Restoring newest first makes the earliest saved value, the one from before the test, the
        // last one written. For XDG_DATA_HOME the saved original, unset, /srv/data are undone back
        // to the original.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(UserDirs, DataAndConfigFoldersFollowXdgVariables) {
    EnvGuard env;
    const quillmar::test::TempDir home_dir("quillmar-home-");
    const fs::path& home = home_dir.path();
    env.set("HOME", home.string());
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(*data_dir(), home / ".local/share/tolvex/Quillmar");
    EXPECT_EQ(*config_dir(), home / ".config/tolvex/Quillmar");

    env.set("XDG_DATA_HOME", "/srv/data");
    env.set("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(*data_dir(), fs::path("/srv/data/tolvex/Quillmar"));
    // Explicit company and product arguments replace the defaults in the path.
    EXPECT_EQ(*config_dir("acme", "Tool"), fs::path("/srv/config/acme/Tool"));

    env.set("XDG_DATA_HOME", "relative/path");  // not absolute: ignored
    EXPECT_EQ(*data_dir(), home / ".local/share/tolvex/Quillmar");
}

TEST(UserDirs, DownloadsFolderChoices) {
    EnvGuard env;
    const quillmar::test::TempDir home_dir("quillmar-home-");
    const fs::path& home = home_dir.path();
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_DOWNLOAD_DIR", std::nullopt);

    // No user-dirs file: xdg-user-dir (when installed) prints $HOME, which means "none".
    EXPECT_EQ(*downloads_dir(), home / "Downloads");

    // A configured folder, as xdg-user-dir reads it from user-dirs.dirs.
    fs::create_directories(home / ".config");
    // $HOME in the file is expanded by xdg-user-dir; downloads_dir only takes the absolute path it
    // prints.
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    // Checked only where xdg-user-dir is installed; without it the result stays ~/Downloads.
    if (std::system("command -v xdg-user-dir >/dev/null 2>&1") == 0) {
        EXPECT_EQ(*downloads_dir(), home / "Fetched");
    }

    env.set("XDG_DOWNLOAD_DIR", "/srv/downloads");
    EXPECT_EQ(*downloads_dir(), fs::path("/srv/downloads"));
}
