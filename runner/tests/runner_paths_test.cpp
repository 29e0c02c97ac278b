// The desktop program installed in a folder whose name is not valid UTF-8 (Linux allows every
// byte but "/" and NUL in a name): it finds its UI and engine library beside itself by the
// folder's bytes, opens its data folder and ends with 0 when asked to quit. Paths and the
// environment are handled as bytes here too (std::filesystem, posix_spawn), since Qt's text
// paths cannot name such a folder.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/content.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Whether the process catches SIGTERM yet (its SigCgt mask), so that a quit request meets the
// program's handler and not the default action.
bool catchesQuit(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return ((mask >> (SIGTERM - 1)) & 1U) != 0;
        }
    }
    return false;
}

class OddFolderInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The built program tree at `to`: hard links where the file system allows, else copies;
    // never symbolic links, so that the program's own path is `to`.
    static void install(const fs::path& to) {
        std::error_code linked;
        fs::copy(QUILLMAR_DIST_DIR, to,
                 fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
        if (linked) {
            fs::remove_all(to);
            fs::copy(QUILLMAR_DIST_DIR, to, fs::copy_options::recursive);
        }
    }

    // Starts `program` offscreen with its own HOME and XDG folders.
    void start(const fs::path& program) {
        std::vector<std::string> settings = {
            "QT_QPA_PLATFORM=offscreen",
            "HOME=" + (root_ / "home").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "XDG_DOWNLOAD_DIR=" + (root_ / "dl").string(),
        };
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const std::string name = text.substr(0, text.find('=') + 1);
            bool replaced = false;
            for (const std::string& own : settings) {
                replaced = replaced || own.rfind(name, 0) == 0;
            }
            if (!replaced) {
                settings.push_back(text);
            }
        }
        std::vector<char*> envp;
        for (std::string& entry : settings) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string path = program.string();
        char* argv[] = {path.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    }

    // The exit code once the program has ended, or -1.
    int ended() {
        int status = 0;
        bool reaped = false;
        eventually([&] {
            reaped = reaped || ::waitpid(pid_, &status, WNOHANG) == pid_;
            return reaped;
        });
        if (!reaped) {
            return -1;
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    quillmar::test::TempDir root_{"quillmar-paths-"};
    pid_t pid_ = -1;
};

TEST_F(OddFolderInstall, StartsFromAFolderWhoseNameIsNotUtf8AndEndsWithZero) {
    const fs::path folder = root_ / "install-\xff-here";
    install(folder);
    ASSERT_TRUE(fs::is_regular_file(folder / "quillmar"));
    ASSERT_TRUE(fs::is_regular_file(folder / "libquillmar_bridge.so"));

    start(folder / "quillmar");
    // The engine library was found and opened its database in the data folder.
    EXPECT_TRUE(eventually(
        [&] { return fs::exists(root_ / "data" / "tolvex" / "Quillmar" / "quillmar.db"); }));
    ASSERT_TRUE(eventually([&] { return catchesQuit(pid_); }));
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(ended(), 0);
}

}  // namespace
