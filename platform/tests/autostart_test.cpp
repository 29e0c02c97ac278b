#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/content.hpp"
#include "tests/support/other_user.hpp"

namespace quillmar::platform {
namespace {

namespace fs = std::filesystem;

TEST(StartupEntryText, ProgramPathIsQuotedForTheExecLine) {
    struct Case {
        std::string program;
        std::string exec;
    };
    const std::vector<Case> cases = {
        {"/opt/quillmar/quillmar", R"(Exec="/opt/quillmar/quillmar" --tray)"},
        {"/home/a b/quillmar", R"(Exec="/home/a b/quillmar" --tray)"},
        {"/x/$HOME/`q`/\"p\"", R"(Exec="/x/\\$HOME/\\`q\\`/\\"p\\"" --tray)"},
        {"/x/back\\slash", R"(Exec="/x/back\\\\slash" --tray)"},
        {"/x/100%/q", R"(Exec="/x/100%%/q" --tray)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_NE(startup_entry_text(c.program).find("\n" + c.exec + "\n"), std::string::npos)
            << startup_entry_text(c.program);
    }
}

// Points XDG_CONFIG_HOME at `config` for the life of the object.
class ConfigHome {
  public:
    explicit ConfigHome(const fs::path& config) {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            old_ = old;
        }
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    }
    ~ConfigHome() {
        if (old_) {
            ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

  private:
    std::optional<std::string> old_;
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string own_entry() {
    return startup_entry_text(fs::read_symlink("/proc/self/exe").string());
}

// The entry at `entry` is the program's own: a regular file of this user, with the program's
// text, that no one else may write.
void expect_own_entry(const fs::path& entry) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_EQ(test::read_file(entry), own_entry());
}

TEST(StartupEntry, FoldersMadeForItArePrivateWhateverTheUmask) {
    test::TempDir root("quillmar-autostart-");
    const fs::path config = root / "home" / ".config";
    ConfigHome home(config);
    const mode_t old_mask = ::umask(0);
    auto on = set_startup_entry(true);
    ::umask(old_mask);
    ASSERT_TRUE(on) << on.error();
    for (const fs::path& made : {root / "home", config, config / "autostart"}) {
        EXPECT_EQ(mode_of(made), 0700u) << made;
    }
    EXPECT_EQ(mode_of(config / "autostart" / "quillmar.desktop"), 0644u);
    EXPECT_EQ(test::read_file(config / "autostart" / "quillmar.desktop"), own_entry());

    ASSERT_TRUE(set_startup_entry(false));
    EXPECT_FALSE(fs::exists(config / "autostart" / "quillmar.desktop"));
}

// Another user who could write to the configuration folders (made open to all by an older
// version under umask 000) put things where the entry goes. Turning the setting on writes the
// program's own entry in place of whatever they put at its name, and refuses an autostart
// folder of theirs, where they could change or add entries at any time.
TEST(StartupEntry, WhatAnotherUserPutAtTheEntryIsReplacedAndTheirFolderRefused) {
    if (!test::can_play_two_users()) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    struct Case {
        const char* name;
        const char* plant;    // run as the other user in the configuration folder
        const char* refusal;  // in the error; nullptr when the entry is written
    };
    const std::vector<Case> cases = {
        {"a file of theirs at the entry's name",
         "rm -f autostart/quillmar.desktop && "
         "printf '[Desktop Entry]\\nExec=/tmp/theirs\\n' > autostart/quillmar.desktop",
         nullptr},
        {"a link of theirs to a file of the person",
         "rm -f autostart/quillmar.desktop && ln -s ../../../notes autostart/quillmar.desktop",
         nullptr},
        {"a link of theirs to a file of theirs",
         "rm -f autostart/quillmar.desktop && printf 'theirs' > theirs.desktop && "
         "ln -s ../theirs.desktop autostart/quillmar.desktop",
         nullptr},
        {"an empty folder of theirs at the entry's name",
         "rm -f autostart/quillmar.desktop && mkdir autostart/quillmar.desktop", nullptr},
        {"the autostart folder swapped for one of theirs",
         "mv autostart aside && mkdir autostart && printf 'theirs' > autostart/other.desktop",
         "(os error 13)"},
        {"the autostart folder swapped for a link of theirs",
         "mv autostart aside && mkdir theirs && ln -s theirs autostart",
         "a link on the way belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir root("quillmar-autostart-");
        fs::permissions(root.path(),
                        fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
        test::write_file(root / "notes", "the person's own");
        const fs::path config = root / "home" / ".config";
        ConfigHome home(config);
        {
            // As an older version made them: open to everyone under umask 000.
            const mode_t old_mask = ::umask(0);
            fs::create_directories(config / "autostart");
            ::umask(old_mask);
        }
        ASSERT_TRUE(set_startup_entry(true));
        ASSERT_EQ(test::as_other_user(config, c.plant), 0);
        struct stat planted_folder {};
        ASSERT_EQ(::lstat((config / "autostart").c_str(), &planted_folder), 0);

        auto on = set_startup_entry(true);
        EXPECT_EQ(test::read_file(root / "notes"), "the person's own");
        if (c.refusal) {
            ASSERT_FALSE(on);
            EXPECT_NE(on.error().find(c.refusal), std::string::npos) << on.error();
            // Nothing of the person's was written into their folder.
            EXPECT_FALSE(fs::exists(fs::canonical(config / "autostart") / "quillmar.desktop"));
        } else {
            ASSERT_TRUE(on) << on.error();
            expect_own_entry(config / "autostart" / "quillmar.desktop");
            // The folder stays as it was: an existing folder's modes are the person's to set.
            EXPECT_EQ(mode_of(config / "autostart"), 0777u);
        }
    }
}

}  // namespace
}  // namespace quillmar::platform
