// Renames and removals in a download folder that another user may write to as well (a group
// folder, mode 2775): that user swaps a folder on the download's path for a link of their own to
// the person's private folder, where files of the same names lie. The person's engine runs as
// its own process under an unprivileged user (the durable-step child under setpriv), as a
// person's would; this test (root) plays the other user.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/manager/new_download.hpp"
#include "engine/manager/run.hpp"
#include "engine/manager/tests/durable_step_files.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "platform/mark_of_web.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

extern char** environ;

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::read_file;
using quillmar::test::TempDir;

constexpr uid_t kPerson = 65534;
constexpr uid_t kOther = 65533;
constexpr std::uint64_t kSize = 20000;

// Runs the durable-step child as the person; its exit status, or -1.
int step_as_person(const fs::path& data, const fs::path& folder, const std::string& step) {
    std::vector<std::string> args = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(kPerson),
                                     "--regid=" + std::to_string(kPerson),
                                     "--groups=" + std::to_string(kOther),
                                     QUILLMAR_DURABLE_STEP_CHILD,
                                     data.string(),
                                     folder.string(),
                                     folder.string(),
                                     std::to_string(kSize),
                                     step};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + data.string(), "XDG_CONFIG_HOME=" + data.string(),
                                    "XDG_RUNTIME_DIR=" + data.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        ADD_FAILURE() << "setpriv cannot be started";
        return -1;
    }
    return quillmar::test::wait_child(pid);
}

void own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    if (!fs::is_symlink(path)) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

struct Case {
    const char* name;
    const char* step;
    bool swap_above;  // the folder above the download's folder, else the download's folder
};

// The folder above or the download's folder itself swapped for the other user's link to the
// person's private folder holding files of the download's names: neither a rename nor a removal
// with files touches them.
TEST(SharedFolderEdits, FolderSwappedForAnotherUsersLinkLeadsRenameAndRemovalNowhere) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    const Case cases[] = {
        {"removal, the folder above swapped", "remove", true},
        {"removal, the download's folder swapped", "remove", false},
        {"rename, the folder above swapped", "rename", true},
        {"rename, the download's folder swapped", "rename", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("quillmar-shared-edits-");
        const fs::path root = dir.path();
        ASSERT_NO_FATAL_FAILURE(own(root, 0, 0, 0755));
        const fs::path data = root / "data";
        const fs::path shared = root / "shared";
        const fs::path above = shared / "cat";
        const fs::path folder = above / "dl";
        const fs::path home = root / "home";
        fs::create_directories(data);
        fs::create_directories(folder);
        fs::create_directories(home / "dl");
        ASSERT_NO_FATAL_FAILURE(own(data, kPerson, kPerson, 0700));
        for (const auto& f : {shared, above, folder}) {
            ASSERT_NO_FATAL_FAILURE(own(f, kPerson, kOther, 02775));
        }
        ASSERT_NO_FATAL_FAILURE(own(home, kPerson, kPerson, 0700));
        ASSERT_NO_FATAL_FAILURE(own(home / "dl", kPerson, kPerson, 0700));
        ASSERT_EQ(step_as_person(data, folder, "setup"), 0);

        // The person's private files, under the download's names.
        const std::vector<std::pair<std::string, std::string>> kept = {
            {"r.bin", "the person's report"},
            {"p.bin.qmpart", "the person's notes"},
            {"p.bin.qmstate", "the person's list"}};
        for (const auto& [name, bytes] : kept) {
            quillmar::test::write_file(home / "dl" / name, bytes);
            ASSERT_NO_FATAL_FAILURE(own(home / "dl" / name, kPerson, kPerson, 0600));
        }
        // The other user's swap.
        const fs::path swapped = c.swap_above ? above : folder;
        fs::rename(swapped, swapped.string() + ".aside");
        fs::create_directory_symlink(c.swap_above ? home : home / "dl", swapped);
        ASSERT_NO_FATAL_FAILURE(own(swapped, kOther, kOther, 0));

        (void)step_as_person(data, folder, c.step);
        for (const auto& [name, bytes] : kept) {
            EXPECT_TRUE(fs::exists(home / "dl" / name)) << name << " of the person is gone";
            if (fs::exists(home / "dl" / name)) {
                EXPECT_EQ(read_file(home / "dl" / name), bytes) << name;
            }
        }
        for (const char* name : {"r2.bin", "p2.bin.qmpart", "p2.bin.qmstate"}) {
            EXPECT_FALSE(fs::exists(home / "dl" / name)) << "a private file was renamed " << name;
        }
    }
}

// The category folder a download finishes into, swapped for the other user's link to the
// person's private folder between the run's end and its record: the private files of the
// download's names are neither marked nor removed. (The engine runs in this process here, as
// root: the walk trusts root's links and the person's own, not the other user's.)
struct FinishSwap {
    fs::path folder;
    fs::path target;
    bool done = false;
};
FinishSwap* finish_swap = nullptr;

void swap_at_end(std::string_view step) {
    if (finish_swap == nullptr || step != "ended" || finish_swap->done) {
        return;
    }
    fs::rename(finish_swap->folder, finish_swap->folder.string() + ".aside");
    fs::create_directory_symlink(finish_swap->target, finish_swap->folder);
    finish_swap->done = ::lchown(finish_swap->folder.c_str(), kOther, kOther) == 0;
}

TEST(SharedFolderEdits, CategoryFolderSwappedForAnotherUsersLinkAsADownloadFinishesLeadsNowhere) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as the other user";
    }
    TempDir dir("quillmar-shared-finish-");
    const fs::path root = dir.path();
    ASSERT_NO_FATAL_FAILURE(own(root, 0, 0, 0755));
    const fs::path shared = root / "shared";
    const fs::path category = shared / "Other";
    const fs::path home = root / "home";
    fs::create_directories(category);
    fs::create_directories(home);
    ASSERT_NO_FATAL_FAILURE(own(shared, 0, kOther, 02775));
    ASSERT_NO_FATAL_FAILURE(own(category, 0, kOther, 02775));
    ASSERT_NO_FATAL_FAILURE(own(home, 0, 0, 0700));
    // The person's private files, under the download's names.
    quillmar::test::write_file(home / "f.bin", "the person's report");
    quillmar::test::write_file(home / "f.bin.qmstate", "the person's list");

    quillmar::test::TestServer server;
    server.serve_generated("/f.bin", kSize, 3);
    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened, root / "data", shared));
    Manager& manager = *opened.manager;
    FinishSwap swap{.folder = category, .target = home};
    finish_swap = &swap;
    finish_step_hook = swap_at_end;
    auto added = enter_new_download(
        manager, test::new_download(server.url("/f.bin"), "f.bin", category), {});
    ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
    const std::int64_t id = *added;
    EXPECT_TRUE(test::wait_for_state(manager, [&](ManagerState& state) {
        return state.records.at(id).status == DownloadStatus::completed && !state.is_running(id) &&
               !state.leftovers_pending.contains(id);
    }));
    finish_step_hook = nullptr;
    finish_swap = nullptr;
    ASSERT_TRUE(swap.done);

    EXPECT_EQ(read_file(home / "f.bin"), "the person's report");
    EXPECT_FALSE(platform::read_extended_attribute(home / "f.bin", platform::origin_url_attribute))
        << "the person's private file was marked";
    ASSERT_TRUE(fs::exists(home / "f.bin.qmstate")) << "the person's private file was removed";
    EXPECT_EQ(read_file(home / "f.bin.qmstate"), "the person's list");
    // The download's own file stays where the run put it.
    EXPECT_EQ(quillmar::test::sha256_file(category.string() + ".aside/f.bin"),
              quillmar::test::content_sha256(3, kSize));
    opened.runtime.reset();
}

}  // namespace
}  // namespace quillmar::engine
