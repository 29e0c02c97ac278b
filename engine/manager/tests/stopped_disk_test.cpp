// A folder on a mount that stopped answering (its FUSE driver stopped) holds up only the call
// that needs it: the start opens the list, and other adds, renames and every look at the list
// go on.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/download_edits.hpp"
#include "engine/manager/download_list.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/run.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "platform/mark_of_web.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using core::RuntimeOptions;
using quillmar::test::DiskImage;
using quillmar::test::DiskKind;
using quillmar::test::read_file;
using quillmar::test::StoppedMount;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using quillmar::test::write_file;
using test::new_download;
using test::raw_column;
using test::wait_for_state;

// The mount a finishing run stops (from its task, at the step `stop_at`), for the hook.
struct FinishStop {
    DiskImage* disk = nullptr;
    std::string_view stop_at;
    std::optional<StoppedMount> mount;
    std::atomic<bool> stopped{false};
};
FinishStop* finish_stop = nullptr;

void stop_at_step(std::string_view step) {
    if (finish_stop != nullptr && step == finish_stop->stop_at && !finish_stop->stopped) {
        finish_stop->mount.emplace(*finish_stop->disk);
        finish_stop->stopped = true;
    }
}

// A paused download "film.mkv" in `folder`, with its partial data and resume state there.
std::int64_t add_partial_film(Manager& manager, const fs::path& folder) {
    auto added = enter_new_download(
        manager,
        new_download("https://127.0.0.1:1/film.mkv", "film.mkv", folder, DownloadStatus::paused),
        {});
    EXPECT_TRUE(added.has_value()) << added.error().engine_error_text();
    write_file(folder / "film.mkv.qmpart", "old bytes");
    write_file(folder / "film.mkv.qmstate", "old progress");
    return added.value_or(0);
}

TEST(StoppedDisk, AnAddIntoAFolderThatStoppedAnsweringHoldsUpNothingElse) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films");
    TempDir dir("quillmar-stopped-");
    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(
        test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
    Manager& manager = *opened.manager;

    StoppedMount mount(disk);
    ASSERT_TRUE(mount.stopped());
    auto stuck = std::async(std::launch::async, [&] {
        return enter_new_download(manager,
                                  test::new_download("https://127.0.0.1:1/film.mkv", "film.mkv",
                                                     disk / "films", DownloadStatus::paused),
                                  {});
    });
    // The stuck add has taken its look at the folder by the time the others run, or soon.
    ASSERT_EQ(stuck.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    auto other = enter_new_download(manager,
                                    test::new_download("https://127.0.0.1:1/doc.pdf", "doc.pdf",
                                                       dir.path() / "dl", DownloadStatus::paused),
                                    {});
    ASSERT_TRUE(other.has_value()) << other.error().engine_error_text();
    EXPECT_TRUE(manager.state.lock()->records.contains(*other));
    EXPECT_FALSE(snapshot_settings(manager).download_dir.empty());
    EXPECT_FALSE(mount.rescued()) << "the other add waited for the stopped mount";
    EXPECT_EQ(stuck.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    mount.answer();
    auto added = stuck.get();
    ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
    EXPECT_EQ(manager.state.lock()->records.at(*added).file_name, "film.mkv");
    opened.runtime.reset();
}

// A download whose folder's mount stops answering as it finishes (before its file is marked, or
// after, while its resume state is to go) holds up only itself: the list is read and another
// download is added meanwhile. Once the mount answers it ends completed and marked from the web,
// its resume state gone.
TEST(StoppedDisk, ADownloadFinishingIntoAFolderThatStoppedAnsweringHoldsUpNothingElse) {
    for (const std::string_view stop_at : {"ended", "marked"}) {
        SCOPED_TRACE(stop_at);
        DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        fs::create_directories(disk / "films");
        TempDir dir("quillmar-stopped-");
        TestServer server;
        constexpr std::uint64_t kSize = 200 * 1024;
        server.serve_generated("/film.bin", kSize, 5);
        OpenedManager opened;
        ASSERT_NO_FATAL_FAILURE(
            test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
        Manager& manager = *opened.manager;

        FinishStop stop{.disk = &disk, .stop_at = stop_at};
        finish_stop = &stop;
        finish_step_hook = stop_at_step;
        auto added = enter_new_download(
            manager, test::new_download(server.url("/film.bin"), "film.bin", disk / "films"), {});
        ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
        const std::int64_t id = *added;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop.stopped && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(stop.stopped) << "the download did not finish";
        ASSERT_TRUE(stop.mount->stopped());

        EXPECT_EQ(snapshot_downloads(manager).size(), 1u);
        auto other =
            enter_new_download(manager,
                               test::new_download("https://127.0.0.1:1/doc.pdf", "doc.pdf",
                                                  dir.path() / "dl", DownloadStatus::paused),
                               {});
        ASSERT_TRUE(other.has_value()) << other.error().engine_error_text();
        EXPECT_EQ(snapshot_downloads(manager).size(), 2u);
        EXPECT_FALSE(stop.mount->rescued()) << "an engine call waited for the stopped mount";

        stop.mount->answer();
        EXPECT_TRUE(test::wait_for_state(manager, [&](ManagerState& state) {
            return state.records.at(id).status == DownloadStatus::completed &&
                   !state.is_running(id) && !state.leftovers_pending.contains(id);
        }));
        finish_step_hook = nullptr;
        finish_stop = nullptr;
        EXPECT_EQ(quillmar::test::sha256_file(disk / "films" / "film.bin"),
                  quillmar::test::content_sha256(5, kSize));
        EXPECT_FALSE(fs::exists(disk / "films" / "film.bin.qmstate"));
        const auto origin = platform::read_extended_attribute(disk / "films" / "film.bin",
                                                              platform::origin_url_attribute);
        ASSERT_TRUE(origin.has_value()) << origin.error().what();
        EXPECT_EQ(*origin, server.url("/film.bin"));
        opened.runtime.reset();
    }
}

// The start looks at the folders of finished downloads after the list is open: a stale resume
// state beside a finished file goes once its mount answers, and until then nothing waits.
TEST(StoppedDisk, AStartWithAFinishedDownloadOnAStoppedMountOpensTheList) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "done");
    TempDir dir("quillmar-stopped-");
    std::int64_t id = 0;
    {
        OpenedManager opened;
        ASSERT_NO_FATAL_FAILURE(
            test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
        auto added =
            enter_new_download(*opened.manager,
                               test::new_download("https://127.0.0.1:1/clip.bin", "clip.bin",
                                                  disk / "done", DownloadStatus::completed),
                               {});
        ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
        id = *added;
        opened.runtime.reset();
    }
    // Left as a kill after the row said completed leaves them.
    write_file(disk / "done" / "clip.bin", "finished bytes");
    write_file(disk / "done" / "clip.bin.qmstate", "stale");

    StoppedMount mount(disk);
    ASSERT_TRUE(mount.stopped());
    auto start = std::async(std::launch::async, [&] {
        return open_manager((dir.path() / "data").string(), (dir.path() / "dl").string(),
                            test::small_runtime());
    });
    auto opened = start.get();
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    EXPECT_FALSE(mount.rescued()) << "the start waited for the stopped mount";
    EXPECT_EQ(opened->manager->state.lock()->records.at(id).status, DownloadStatus::completed);

    mount.answer();
    ASSERT_TRUE(test::wait_for_start_checks(*opened->manager));
    EXPECT_FALSE(fs::exists(disk / "done" / "clip.bin.qmstate"));
    EXPECT_EQ(quillmar::test::read_file(disk / "done" / "clip.bin"), "finished bytes");
    opened->runtime.reset();
}

// A completed download removed with its files while its mount does not answer: the removal
// waits for that disk alone, after its row has gone; the list answers all the while, and the
// file goes once the mount answers.
TEST(StoppedDisk, ARemovalWithFilesOnAStoppedMountHoldsUpNothingElse) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films");
    TempDir dir("quillmar-stopped-");
    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(
        test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
    Manager& manager = *opened.manager;
    auto added = enter_new_download(manager,
                                    test::new_download("https://127.0.0.1:1/film.mkv", "film.mkv",
                                                       disk / "films", DownloadStatus::completed),
                                    {});
    ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
    const std::int64_t id = *added;
    write_file(disk / "films" / "film.mkv", "the film");

    std::optional<StoppedMount> mount(std::in_place, disk);
    ASSERT_TRUE(mount->stopped());
    auto removed =
        std::async(std::launch::async, [&] { return remove_download(manager, id, true); });
    // Until the list no longer shows it, each look at the list answers while the mount waits.
    for (bool listed = true; listed;) {
        auto list = std::async(std::launch::async, [&] { return snapshot_downloads(manager); });
        ASSERT_EQ(list.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the list waited for the stopped mount";
        const auto items = list.get();
        listed = std::ranges::any_of(items, [&](const auto& item) { return item.id == id; });
    }
    EXPECT_FALSE(mount->rescued()) << "the list waited for the stopped mount";

    mount->answer();
    mount.reset();
    ASSERT_TRUE(removed.get().has_value());
    EXPECT_FALSE(fs::exists(disk / "films" / "film.mkv"));
    opened.runtime.reset();
}

// A restart of a download whose folder stopped answering returns at once and holds up nothing
// else; the download starts only once its old progress is gone, so that no run resumes from it.
TEST(StoppedDisk, ARestartIntoAFolderThatStoppedAnsweringHoldsUpNothingElse) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films");
    TempDir dir("quillmar-stopped-");
    OpenedManager opened;
    ASSERT_NO_FATAL_FAILURE(
        test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
    Manager& manager = *opened.manager;
    const std::int64_t id = add_partial_film(manager, disk / "films");
    ASSERT_GT(id, 0);

    std::optional<StoppedMount> mount(std::in_place, disk);
    ASSERT_TRUE(mount->stopped());
    auto restarted = std::async(std::launch::async, [&] { return restart_download(manager, id); });
    ASSERT_EQ(restarted.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the restart waited for the stopped mount";
    ASSERT_TRUE(restarted.get().has_value());
    auto other = enter_new_download(manager,
                                    test::new_download("https://127.0.0.1:1/doc.pdf", "doc.pdf",
                                                       dir.path() / "dl", DownloadStatus::paused),
                                    {});
    ASSERT_TRUE(other.has_value()) << other.error().engine_error_text();
    {
        auto state = manager.state.lock();
        EXPECT_EQ(state->records.at(id).status, DownloadStatus::queued);
        EXPECT_FALSE(state->is_running(id)) << "a run started before the old progress went";
    }
    EXPECT_FALSE(mount->rescued()) << "the others waited for the stopped mount";

    mount->answer();
    mount.reset();
    ASSERT_TRUE(wait_for_state(
        manager, [&](ManagerState& state) { return !state.leftovers_pending.contains(id); }));
    EXPECT_FALSE(fs::exists(disk / "films" / "film.mkv.qmpart"));
    EXPECT_FALSE(fs::exists(disk / "films" / "film.mkv.qmstate"));
    opened.runtime.reset();
}

// Tells when a folder that was opened for reading is closed again: the end of a listing.
class FolderListed {
  public:
    explicit FolderListed(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE | IN_ONLYDIR), 0);
    }
    ~FolderListed() { ::close(fd_); }
    FolderListed(const FolderListed&) = delete;
    FolderListed& operator=(const FolderListed&) = delete;

    // True once the folder was closed, within `limit`.
    bool wait(std::chrono::milliseconds limit) {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
            return false;
        }
        std::array<char, 4096> events{};
        return ::read(fd_, events.data(), events.size()) > 0;
    }

  private:
    int fd_;
};

// A paused download with its side files in a folder on a FUSE disk, and one in a folder of the
// ordinary disk; start() renames the first and stops the mount just after the rename has
// listed the folder, so that its file work meets the stopped mount.
class StuckRename {
  public:
    static constexpr const char* kNewName = "film (cut).mkv";

    StuckRename() : disk_(DiskKind::ext2_fuse, 8 << 20), dir_("quillmar-stopped-rename-") {}
    ~StuckRename() {
        if (mount_) {
            mount_->answer();
        }
        if (renaming_.valid()) {
            renaming_.wait();
        }
        opened_.runtime.reset();
    }

    bool mounted() const { return disk_.mounted(); }
    const std::string& why() const { return disk_.why(); }
    Manager& manager() { return *opened_.manager; }
    std::shared_ptr<Manager> shared() { return opened_.manager; }
    OpenedManager& opened() { return opened_; }
    fs::path films() const { return disk_ / "films"; }
    fs::path elsewhere() const { return dir_.path() / "dl"; }
    fs::path db_path() const { return dir_.path() / "data" / "quillmar.db"; }
    std::int64_t id() const { return id_; }
    std::int64_t other() const { return other_; }
    StoppedMount& mount() { return *mount_; }

    void start() {
        fs::create_directories(films());
        fs::create_directories(elsewhere());
        ASSERT_NO_FATAL_FAILURE(
            test::open_test_manager(opened_, dir_.path() / "data", elsewhere()));
        id_ = add(films(), "film.mkv");
        other_ = add(elsewhere(), "doc.pdf");
        ASSERT_GT(id_, 0);
        ASSERT_GT(other_, 0);

        FolderListed listed(films());
        {
            // The rename lists the folder while the mount answers, then waits for the store;
            // by the time it has the store the mount has stopped.
            auto db = manager().db.lock();
            renaming_ = std::async(std::launch::async,
                                   [this] { return rename_download(manager(), id_, kNewName); });
            ASSERT_TRUE(listed.wait(std::chrono::seconds(20))) << "the rename never listed";
            mount_.emplace(disk_);
            ASSERT_TRUE(mount_->stopped());
        }
        // Under way: the download is marked as busy with its files.
        ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState& st) { return st.is_busy(id_); }))
            << (mount_->rescued() ? "the rename held the state lock while it waited for the disk"
                                  : "the rename never marked its download");
        ASSERT_EQ(renaming_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }

    // Lets the mount answer and the rename end.
    std::expected<void, Error> finish() {
        mount_->answer();
        return renaming_.get();
    }

  private:
    std::int64_t add(const fs::path& folder, const std::string& name) {
        write_file(folder / (name + ".qmpart"), "partial " + name);
        write_file(folder / (name + ".qmstate"), "{}");
        auto added = enter_new_download(
            manager(),
            new_download("https://127.0.0.1:1/" + name, name, folder, DownloadStatus::paused), {});
        EXPECT_TRUE(added.has_value()) << added.error().engine_error_text();
        return added.value_or(0);
    }

    DiskImage disk_;
    TempDir dir_;
    OpenedManager opened_;
    std::int64_t id_ = 0;
    std::int64_t other_ = 0;
    std::optional<StoppedMount> mount_;
    std::future<std::expected<void, Error>> renaming_;
};

TEST(StoppedDisk, ARenameOnAStoppedMountHoldsUpNothingElse) {
    StuckRename stuck;
    if (!stuck.mounted()) {
        GTEST_SKIP() << stuck.why();
    }
    ASSERT_NO_FATAL_FAILURE(stuck.start());
    Manager& manager = stuck.manager();

    EXPECT_EQ(snapshot_downloads(manager).size(), 2u);
    auto added = enter_new_download(manager,
                                    new_download("https://127.0.0.1:1/notes.txt", "notes.txt",
                                                 stuck.elsewhere(), DownloadStatus::paused),
                                    {});
    ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
    auto renamed = rename_download(manager, stuck.other(), "report.pdf");
    ASSERT_TRUE(renamed.has_value()) << renamed.error().engine_error_text();
    EXPECT_EQ(read_file(stuck.elsewhere() / "report.pdf.qmpart"), "partial doc.pdf");
    // Nor does a new download there take the new name meanwhile.
    EXPECT_NE(
        unique_file_name(*manager.state.lock(), 0, stuck.films().string(), StuckRename::kNewName),
        StuckRename::kNewName);
    EXPECT_FALSE(stuck.mount().rescued()) << "the other calls waited for the stopped mount";

    auto done = stuck.finish();
    ASSERT_TRUE(done.has_value()) << done.error().engine_error_text();
    EXPECT_EQ(manager.state.lock()->records.at(stuck.id()).file_name, StuckRename::kNewName);
    EXPECT_EQ(raw_column(stuck.db_path(), "SELECT file_name FROM downloads WHERE id = " +
                                              std::to_string(stuck.id())),
              StuckRename::kNewName);
    EXPECT_EQ(read_file(stuck.films() / "film (cut).mkv.qmpart"), "partial film.mkv");
    EXPECT_TRUE(fs::exists(stuck.films() / "film (cut).mkv.qmstate"));
    EXPECT_FALSE(fs::exists(stuck.films() / "film.mkv.qmpart"));
    EXPECT_EQ(raw_column(stuck.db_path(), "SELECT count(*) FROM file_moves"), "0");
    EXPECT_FALSE(manager.state.lock()->is_busy(stuck.id()));
}

// While its files are renamed the download is left alone: nothing starts, restarts, moves or
// renames it again, and a resume waits for the rename.
TEST(StoppedDisk, ADownloadBeingRenamedIsLeftAlone) {
    StuckRename stuck;
    if (!stuck.mounted()) {
        GTEST_SKIP() << stuck.why();
    }
    ASSERT_NO_FATAL_FAILURE(stuck.start());
    Manager& manager = stuck.manager();
    const std::int64_t id = stuck.id();

    // The download is paused: it is told to wait for the rename, not to pause.
    const std::string busy = "the download's files are being renamed; try again when that ends";
    auto again = rename_download(manager, id, "other.mkv");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), busy);
    auto moved = stuck.opened().runtime->block_on(
        move_download(stuck.shared(), id, stuck.elsewhere().string()));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message(), busy);
    auto restarted = restart_download(manager, id);
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error().message(), busy);
    ASSERT_TRUE(resume_download(manager, id).has_value());
    {
        auto state = manager.state.lock();
        EXPECT_EQ(state->records.at(id).status, DownloadStatus::queued);
        EXPECT_FALSE(state->is_running(id)) << "started while its files were renamed";
    }
    EXPECT_FALSE(stuck.mount().rescued()) << "the calls waited for the stopped mount";

    auto done = stuck.finish();
    ASSERT_TRUE(done.has_value()) << done.error().engine_error_text();
    // The resume starts it as the rename ends, under the new name.
    {
        auto state = manager.state.lock();
        EXPECT_TRUE(state->is_running(id) ||
                    state->records.at(id).status != DownloadStatus::queued);
        EXPECT_EQ(state->records.at(id).file_name, StuckRename::kNewName);
    }
    EXPECT_TRUE(fs::exists(stuck.films() / "film (cut).mkv.qmpart"));
    EXPECT_FALSE(fs::exists(stuck.elsewhere() / "film.mkv.qmpart"));
}

// Removed while its files are renamed: the removal answers at once, and the rename puts the files
// back under the old name, where the removal keeps or deletes them.
TEST(StoppedDisk, ADownloadRemovedWhileItIsRenamed) {
    const struct {
        const char* label;
        bool delete_files;
        std::string outcome;
    } cases[] = {
        {"with its files", true, "ok"},
        {"keeping its files", false,
         "the download was removed while it was renamed; its files keep the name film.mkv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StuckRename stuck;
        if (!stuck.mounted()) {
            GTEST_SKIP() << stuck.why();
        }
        ASSERT_NO_FATAL_FAILURE(stuck.start());
        Manager& manager = stuck.manager();
        ASSERT_TRUE(remove_download(manager, stuck.id(), c.delete_files).has_value());
        EXPECT_FALSE(stuck.mount().rescued()) << "the removal waited for the stopped mount";

        auto done = stuck.finish();
        EXPECT_EQ(done ? "ok" : done.error().one_line(), c.outcome);
        EXPECT_EQ(fs::exists(stuck.films() / "film.mkv.qmpart"), !c.delete_files);
        EXPECT_EQ(fs::exists(stuck.films() / "film.mkv.qmstate"), !c.delete_files);
        EXPECT_FALSE(fs::exists(stuck.films() / "film (cut).mkv.qmpart"));
        EXPECT_FALSE(fs::exists(stuck.films() / "film (cut).mkv.qmstate"));
        EXPECT_EQ(raw_column(stuck.db_path(), "SELECT count(*) FROM file_moves"), "0");
        EXPECT_EQ(raw_column(stuck.db_path(), "SELECT count(*) FROM downloads WHERE id = " +
                                                  std::to_string(stuck.id())),
                  "0");
        auto state = manager.state.lock();
        EXPECT_TRUE(state->work.empty());
        EXPECT_TRUE(state->reserved_names.empty());
        EXPECT_TRUE(state->names_in_work.empty());
    }
}

// Moves into a folder on a stopped mount wait there, more of them than the blocking pool has
// threads, while a download in an ordinary folder runs: its bytes keep coming and its pause
// lands, because the moves wait in a queue of that disk's own.
TEST(StoppedDisk, MovesWaitingOnAStoppedMountHoldUpNoDownloadElsewhere) {
    DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films");
    TempDir dir("quillmar-stopped-moves-");
    TestServer server;
    constexpr std::uint64_t kSize = 64 << 20;
    server.serve_generated("/big.bin", kSize, 9);
    server.add_fault("/big.bin", {.throttle_bytes_per_second = 2 << 20});
    OpenedManager opened;
    // The runtime as the program makes it: a blocking pool of its full size.
    ASSERT_NO_FATAL_FAILURE(
        test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl", ManagerOptions{}));
    Manager& manager = *opened.manager;
    const RuntimeOptions defaults;
    const unsigned moves = defaults.blocking_threads + 4;
    fs::create_directories(dir.path() / "src");
    std::vector<std::int64_t> moving;
    for (unsigned at = 0; at < moves; ++at) {
        const std::string name = "m" + std::to_string(at) + ".bin";
        auto added = enter_new_download(manager,
                                        new_download("https://127.0.0.1:1/" + name, name,
                                                     dir.path() / "src", DownloadStatus::paused),
                                        {});
        ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
        moving.push_back(*added);
    }
    auto added = enter_new_download(
        manager, new_download(server.url("/big.bin"), "big.bin", dir.path() / "dl"), {});
    ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
    const std::int64_t id = *added;
    ASSERT_TRUE(wait_for_state(manager, [&](ManagerState& state) {
        return state.records.at(id).downloaded > 0;
    })) << "the download never started";

    std::optional<StoppedMount> mount(std::in_place, disk);
    ASSERT_TRUE(mount->stopped());
    for (const std::int64_t moved : moving) {
        opened.runtime->spawn(move_download(opened.manager, moved, (disk / "films").string()));
    }
    const std::int64_t before = manager.state.lock()->records.at(id).downloaded;
    const auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_state(
        manager,
        [&](ManagerState& state) { return state.records.at(id).downloaded > before + (2 << 20); },
        std::chrono::seconds(60)))
        << "the download stopped while the moves waited";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    std::cout << "[ measured ] " << moves << " moves waiting: the download elsewhere took "
              << static_cast<double>(manager.state.lock()->records.at(id).downloaded - before) /
                     seconds / (1 << 20)
              << " MiB/s\n";
    ASSERT_TRUE(pause_download(manager, id).has_value());
    EXPECT_TRUE(wait_for_state(manager, [&](ManagerState& state) {
        return state.records.at(id).status == DownloadStatus::paused && !state.is_running(id);
    })) << "the pause did not land while the moves waited";
    EXPECT_FALSE(mount->rescued()) << "the download went on only once the mount answered";
    EXPECT_EQ(raw_column(dir.path() / "data" / "quillmar.db",
                         "SELECT status FROM downloads WHERE id = " + std::to_string(id)),
              "paused");

    mount->answer();
    mount.reset();
    EXPECT_TRUE(wait_for_state(
        manager,
        [&](ManagerState& state) {
            return std::ranges::none_of(moving,
                                        [&](std::int64_t moved) { return state.is_busy(moved); });
        },
        std::chrono::seconds(60)))
        << "the moves did not end once the mount answered";
    opened.runtime.reset();
}

// A restart deletes the old partial data of a download on a mount that stops answering: until
// that is done the download's files are the deletion's. A rename, a move or another restart is
// refused with the reason (the download is not running: no pause would help), and a removal
// with its files leaves them to the deletion's end; afterwards nothing of the old data is left
// anywhere.
TEST(StoppedDisk, ARestartDroppingOldDataKeepsItsFilesFromOtherWork) {
    const std::string busy = "the download's old data is being deleted; try again when that ends";
    enum class Action { rename, move, restart, remove };
    const struct {
        const char* label;
        Action action;
        std::string outcome;
    } cases[] = {
        {"rename", Action::rename, busy},
        {"move", Action::move, busy},
        {"restart", Action::restart, busy},
        {"removal with its files", Action::remove, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DiskImage disk(DiskKind::ext2_fuse, 8 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        fs::create_directories(disk / "films");
        TempDir dir("quillmar-stopped-restart-");
        fs::create_directories(dir.path() / "dl");
        OpenedManager opened;
        ASSERT_NO_FATAL_FAILURE(
            test::open_test_manager(opened, dir.path() / "data", dir.path() / "dl"));
        Manager& manager = *opened.manager;
        const std::int64_t id = add_partial_film(manager, disk / "films");
        ASSERT_GT(id, 0);

        std::optional<StoppedMount> mount(std::in_place, disk);
        ASSERT_TRUE(mount->stopped());
        ASSERT_TRUE(restart_download(manager, id).has_value());
        // Kept from starting once the old data is gone: its address leads nowhere.
        ASSERT_TRUE(pause_download(manager, id).has_value());
        // Run off the test's thread: a call that waits for the disk must not hang the test.
        auto acted = std::async(std::launch::async, [&]() -> std::expected<void, Error> {
            switch (c.action) {
                case Action::rename:
                    return rename_download(manager, id, "film (new).mkv");
                case Action::move:
                    return opened.runtime->block_on(
                        move_download(opened.manager, id, (dir.path() / "dl").string()));
                case Action::restart:
                    return restart_download(manager, id);
                case Action::remove:
                    return remove_download(manager, id, true);
            }
            return {};
        });
        const bool answered = acted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the call waited for the stopped mount";
        if (answered) {
            EXPECT_FALSE(mount->rescued()) << "the call waited for the stopped mount";
        }
        mount->answer();
        mount.reset();
        const auto outcome = acted.get();
        EXPECT_EQ(outcome ? "ok" : outcome.error().one_line(), c.outcome);
        ASSERT_TRUE(wait_for_state(manager, [&](ManagerState& state) {
            return !state.leftovers_pending.contains(id) && !state.is_busy(id) &&
                   state.reserved_names.empty();
        }));
        for (const fs::path& folder : {disk / "films", dir.path() / "dl"}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                EXPECT_FALSE(name.ends_with(".qmpart") || name.ends_with(".qmstate"))
                    << "the old data is left as " << entry.path();
            }
        }
        if (c.action == Action::remove) {
            EXPECT_FALSE(manager.state.lock()->records.contains(id));
        } else {
            auto state = manager.state.lock();
            EXPECT_EQ(state->records.at(id).file_name, "film.mkv");
            EXPECT_EQ(state->records.at(id).save_dir, (disk / "films").string());
        }
        opened.runtime.reset();
    }
}

}  // namespace
}  // namespace quillmar::engine
