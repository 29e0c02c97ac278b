// Another user in a group folder (mode 2775) swaps a finished download's name with a file of
// their own over and over (renameat2 with RENAME_EXCHANGE, in a process of that user) while the
// person renames the download or moves it to a private folder, on the same disk or another.
// Whatever each step answers, it never reports success with their file at the new place or the
// person's original left in the group folder, and never deletes their file. The measurement
// over many trials is bench/identity_race_bench.cpp.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "engine/manager/download_edits.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/inodes.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using quillmar::test::holds_inode;
using quillmar::test::inode_of;
using quillmar::test::read_file;
using quillmar::test::write_file;

constexpr uid_t kOther = 65534;
constexpr std::uint64_t kSize = 20000;
constexpr std::uint64_t kSeed = 9;
constexpr int kTrials = 10;

// A process of the other user swapping `a` and `b` in `folder` until it is stopped.
class Swapper {
  public:
    Swapper(const fs::path& folder, const std::string& a, const std::string& b) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0 ||
                ::chdir(folder.c_str()) != 0) {
                ::_exit(126);
            }
            for (;;) {
                (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            }
        }
    }
    ~Swapper() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

  private:
    pid_t pid_ = 0;
};

bool holds_content(const fs::path& folder, const std::string& content) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        if (entry.is_regular_file() && read_file(entry.path()) == content) {
            return true;
        }
    }
    return false;
}

TEST(IdentityRaces, RenameAndMovesWhileAnotherUserSwapsNamesNeverTakeTheirFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as the other user";
    }
    quillmar::test::DiskImage disk(quillmar::test::DiskKind::ext4, 32 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    ASSERT_EQ(::chmod(disk.path().c_str(), 0700), 0);
    quillmar::test::TempDir dir("quillmar-races-");
    const fs::path shared = dir.path() / "shared";
    const fs::path home = dir.path() / "home";
    fs::create_directories(shared);
    fs::create_directories(home);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, kOther), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    quillmar::test::TestServer server;
    server.serve_generated("/f.bin", kSize, kSeed);
    const std::string ours = quillmar::test::content_sha256(kSeed, kSize);
    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened, dir.path() / "data", home));
    Manager& manager = *opened.manager;

    enum class Step { rename, move_same_disk, move_other_disk };
    int refused = 0;
    for (int n = 0; n < kTrials; ++n) {
        for (const Step step : {Step::rename, Step::move_same_disk, Step::move_other_disk}) {
            const std::string name =
                "z" + std::to_string(n) + "-" + std::to_string(static_cast<int>(step)) + ".bin";
            SCOPED_TRACE(name);
            auto added = enter_new_download(
                manager, test::new_download(server.url("/f.bin"), name, shared), {});
            ASSERT_TRUE(added.has_value());
            const std::int64_t id = *added;
            ASSERT_TRUE(test::wait_for_state(manager, [&](ManagerState& state) {
                return state.records.at(id).status == DownloadStatus::completed &&
                       !state.is_busy(id) && !state.leftovers_pending.contains(id);
            }));
            const auto inode = inode_of(shared / name);
            ASSERT_TRUE(inode.has_value());
            const std::string theirs = "their file " + name;
            write_file(shared / ("their-" + name), theirs);
            ASSERT_EQ(::chown((shared / ("their-" + name)).c_str(), kOther, kOther), 0);

            Swapper swapper(shared, name, "their-" + name);
            // Until the swaps have begun.
            for (int i = 0; i < 2000 && inode_of(shared / name) == inode; ++i) {
                ::usleep(500);
            }
            std::expected<void, Error> done;
            fs::path target;
            if (step == Step::rename) {
                target = shared / ("w-" + name);
                done = rename_download(manager, id, target.filename().string());
            } else {
                const fs::path folder =
                    (step == Step::move_same_disk ? home : disk.path()) / ("to-" + name);
                target = folder / name;
                done = opened.runtime->block_on(move_download(opened.manager, id, folder.string()));
            }
            swapper.stop();
            EXPECT_TRUE(holds_content(shared, theirs)) << "their file is gone";
            if (done) {
                EXPECT_EQ(quillmar::test::sha256_file(target), ours)
                    << "another file at the new place";
                if (step == Step::move_other_disk) {
                    EXPECT_FALSE(holds_inode(shared, *inode)) << "the original stayed behind";
                }
            } else {
                ++refused;
            }
            ASSERT_TRUE(remove_download(manager, id, false).has_value());
        }
    }
    // Some refusals are expected (the name held their file when it was looked at); the count
    // only shows that the swaps reached the steps.
    RecordProperty("refused", refused);
    opened.runtime.reset();
    opened.manager.reset();
}

}  // namespace
}  // namespace quillmar::engine
