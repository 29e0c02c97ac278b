// The data and configuration folders below a folder another user can change too (a group
// folder of mode 2775, a sticky folder open to all): that user puts a link to a folder of the
// person's (P) on the way. Nothing the program makes, changes or deletes may land in P. The test
// (root) plays the person; the other user acts through setpriv.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/os_error.hpp"
#include "platform/autostart.hpp"
#include "platform/browser_manifest.hpp"
#include "platform/data_protection.hpp"
#include "platform/folder_lock.hpp"
#include "platform/user_dirs.hpp"
#include "tests/support/content.hpp"
#include "tests/support/other_user.hpp"

namespace quillmar::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnsafeLink = "a link on the way belongs to another user";

// Sets the variable `name` to `value` for the life of the object.
class EnvValue {
  public:
    EnvValue(const char* name, const fs::path& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvValue() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvValue(const EnvValue&) = delete;
    EnvValue& operator=(const EnvValue&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Every name below `folder` with its mode, owner and content (a link's target): what the person
// finds there.
std::map<std::string, std::string> look_at(const fs::path& folder) {
    std::map<std::string, std::string> seen;
    auto describe = [](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            return std::string("gone");
        }
        std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) {
            text += " " + quillmar::test::read_file(path);
        } else if (S_ISLNK(st.st_mode)) {
            text += " -> " + fs::read_symlink(path).string();
        }
        return text;
    };
    seen["."] = describe(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        seen[fs::relative(entry.path(), folder).string()] = describe(entry.path());
    }
    return seen;
}

// The person's folder P: their own login entry, a browser's hosts and a folder of the data
// folder's name, all open to read as folders commonly are.
void make_persons_folder(const fs::path& p) {
    for (const char* folder : {"tolvex/Quillmar", "autostart", "chromium/NativeMessagingHosts"}) {
        fs::create_directories(p / folder);
    }
    quillmar::test::write_file(p / "autostart" / "quillmar.desktop", "the person's own entry");
    quillmar::test::write_file(p / "chromium" / "NativeMessagingHosts" / "other.json", "{}");
    quillmar::test::write_file(p / "tolvex" / "Quillmar" / "notes", "the person's notes");
    for (const auto& entry : fs::recursive_directory_iterator(p)) {
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(p, fs::perms(0755));
}

struct Step {
    const char* name;
    // The first name below the XDG folder on the step's way.
    const char* first;
    // The error, or "" when the step went through.
    std::function<std::string()> run;
};

std::string error_text(const std::system_error& error) {
    return error.what();
}

const Step kSteps[] = {
    {"the data folder's lock at the start", "tolvex",
     [] {
         auto claim = claim_folder(*data_dir() / "quillmar.lock", "note");
         return claim ? std::string() : error_text(claim.error());
     }},
    {"start at login turned on", "autostart",
     [] {
         auto on = set_startup_entry(true);
         return on ? std::string() : on.error();
     }},
    {"start at login turned off", "autostart",
     [] {
         auto off = set_startup_entry(false);
         return off ? std::string() : off.error();
     }},
    {"the browser host's registration", "chromium",
     [] {
         const auto error =
             write_host_manifest(*config_home() / "chromium" / "NativeMessagingHosts", "{}");
         return error ? base::os_error_text(error) : std::string();
     }},
    {"the header key", "tolvex",
     [] {
         auto key = DataProtector::open(*config_dir());
         return key ? std::string() : error_text(key.error());
     }},
};

// A link of the other user's is refused with the downloads' own error and leaves P as it was,
// whether it stands for the whole XDG folder or the folder below it on the step's way; one the
// person put there (people link ~/.config elsewhere) is followed.
TEST(LinkedFolders, ALinkAnotherUserPutOnTheWayIsRefusedAndTheirsAlone) {
    if (!quillmar::test::can_play_two_users()) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    struct Shared {
        const char* name;
        mode_t mode;
    };
    const Shared shared_kinds[] = {{"a group folder", 02775}, {"a sticky folder", 01777}};
    struct Link {
        const char* name;
        bool whole;   // the XDG folder itself, else the first folder below it
        bool theirs;  // made by the other user, else by the person
    };
    const Link links[] = {
        {"their link for the whole folder", true, true},
        {"their link below the folder", false, true},
        {"the person's own link for the whole folder", true, false},
    };
    for (const Shared& shared_kind : shared_kinds) {
        for (const Link& link : links) {
            for (const Step& step : kSteps) {
                SCOPED_TRACE(std::string(shared_kind.name) + ", " + link.name + ", " + step.name);
                quillmar::test::TempDir root("quillmar-linked-folders-");
                fs::permissions(root.path(), fs::perms(0755));
                const fs::path p = root / "person";
                make_persons_folder(p);
                const fs::path shared = root / "shared";
                fs::create_directory(shared);
                ASSERT_EQ(::chown(shared.c_str(), 0, quillmar::test::kOtherUser), 0);
                ASSERT_EQ(::chmod(shared.c_str(), shared_kind.mode), 0);

                const fs::path xdg = link.whole ? shared / "xdg" : shared;
                const std::string name = link.whole ? "xdg" : step.first;
                const fs::path target = link.whole ? p : p / step.first;
                const std::string plant = "ln -s '" + target.string() + "' '" + name + "'";
                if (link.theirs) {
                    ASSERT_EQ(quillmar::test::as_other_user(shared, plant), 0);
                } else {
                    fs::create_symlink(target, shared / name);
                }
                EnvValue data_home("XDG_DATA_HOME", xdg);
                EnvValue config_home("XDG_CONFIG_HOME", xdg);
                const auto before = look_at(p);

                const std::string error = step.run();
                if (link.theirs) {
                    EXPECT_NE(error.find(kUnsafeLink), std::string::npos) << error;
                    EXPECT_EQ(look_at(p), before);
                } else {
                    EXPECT_EQ(error, "");
                }
            }
        }
    }
}

}  // namespace
}  // namespace quillmar::platform
