// Removing downloads with their files: only the download's own files go, other calls go on while
// they are deleted, and what a removal had still to delete when the program ended goes at the
// next start.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/removal.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using quillmar::test::write_file;
using test::new_download;
using test::raw_column;
using test::wait_for_state;

class RemovalTest : public ::testing::Test {
  protected:
    void SetUp() override { open(); }
    void TearDown() override { close(); }
    void open() {
        fs::create_directories(downloads());
        ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened_, dir_ / "data", downloads()));
        ASSERT_TRUE(test::wait_for_start_checks(*opened_.manager));
    }
    void close() {
        if (opened_.runtime) {
            opened_.runtime->shutdown();
        }
        opened_ = {};
    }
    Manager& manager() { return *opened_.manager; }
    fs::path downloads() const { return dir_ / "dl"; }
    fs::path db_path() const { return dir_ / "data" / "quillmar.db"; }
    void no_starts() {
        auto state = manager().state.lock();
        state->settings.max_parallel = 0;
    }

    std::int64_t enter(const std::string& url, const std::string& name, const fs::path& folder,
                       DownloadStatus status) {
        auto id = enter_new_download(manager(), new_download(url, name, folder, status), {});
        EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
        return id.value_or(0);
    }
    std::string name_of(std::int64_t id) {
        auto state = manager().state.lock();
        return state->records.at(id).file_name;
    }
    std::string pending_rows() {
        return raw_column(db_path(), "SELECT count(*) FROM pending_deletions");
    }
    // A note of files to delete as a removal cut short by a crash leaves it: with the identity
    // of the finished file as it was then, when `finished` names one.
    void note(std::int64_t id, const fs::path& folder, const std::string& name, const char* kind,
              const char* status, const std::optional<fs::path>& finished = std::nullopt) {
        std::string identity = "NULL, NULL, NULL";
        if (finished) {
            struct stat info {};
            ASSERT_EQ(::stat(finished->c_str(), &info), 0) << *finished;
            identity = std::to_string(info.st_dev) + ", " + std::to_string(info.st_ino) + ", " +
                       std::to_string(info.st_size);
        }
        test::raw_sql(db_path(),
                      "INSERT INTO pending_deletions (id, save_dir, file_name, kind, status, "
                      "file_device, file_inode, file_size) VALUES (" +
                          std::to_string(id) + ", '" + folder.string() + "', '" + name + "', '" +
                          kind + "', '" + status + "', " + identity + ");");
    }
    void wait_for_deletions() {
        ASSERT_TRUE(
            wait_for_state(manager(), [](ManagerState& s) { return s.reserved_names.empty(); }));
        EXPECT_EQ(pending_rows(), "0");
    }

    TempDir dir_{"quillmar-removal-"};
    OpenedManager opened_;
};

// A download finished as "x.bin", the person deleted the file, and the same link added again
// took the free name "x.bin". Whatever is done to the old entry, the new one keeps its files.
TEST_F(RemovalTest, FilesOfANameAnotherDownloadHoldsStay) {
    no_starts();
    enum class Act { remove_old, remove_both_but_new, restart_old, remove_new };
    struct Case {
        const char* what;
        DownloadStatus fresh;
        Act act;
        bool fresh_files_stay;
    };
    const Case cases[] = {
        {"old removed, new paused", DownloadStatus::paused, Act::remove_old, true},
        {"old removed, new failed", DownloadStatus::failed, Act::remove_old, true},
        {"old removed, new finished", DownloadStatus::completed, Act::remove_old, true},
        {"old removed in a batch", DownloadStatus::paused, Act::remove_both_but_new, true},
        {"old restarted", DownloadStatus::paused, Act::restart_old, true},
        // A finished download holds no partial files: the new one's go with it.
        {"new removed", DownloadStatus::paused, Act::remove_new, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = downloads() / std::to_string(n++);
        fs::create_directories(folder);
        const std::string url = "http://127.0.0.1:9/x.bin";
        const auto old = enter(url, "x.bin", folder, DownloadStatus::completed);
        const auto fresh = enter(url, "x.bin", folder, c.fresh);
        ASSERT_EQ(name_of(fresh), "x.bin");
        const std::vector<std::string> files =
            c.fresh == DownloadStatus::completed
                ? std::vector<std::string>{"x.bin"}
                : std::vector<std::string>{"x.bin.qmpart", "x.bin.qmstate"};
        for (const auto& name : files) {
            write_file(folder / name, std::string(655'300, 'p'));
        }
        const auto unrelated =
            enter("http://127.0.0.1:9/y.bin", "y.bin", folder, DownloadStatus::paused);
        write_file(folder / "y.bin.qmpart", "y");
        switch (c.act) {
            case Act::remove_old:
                ASSERT_TRUE(remove_download(manager(), old, true).has_value());
                break;
            case Act::remove_both_but_new:
                ASSERT_TRUE(
                    remove_downloads(manager(), std::vector{old, unrelated}, true).has_value());
                ASSERT_TRUE(test::wait_for_file_jobs(manager()));
                EXPECT_FALSE(fs::exists(folder / "y.bin.qmpart")) << "its own files go";
                break;
            case Act::restart_old:
                ASSERT_TRUE(restart_download(manager(), old).has_value());
                break;
            case Act::remove_new:
                ASSERT_TRUE(remove_download(manager(), fresh, true).has_value());
                break;
        }
        // The deletions and the restart's drop of old data are file jobs.
        ASSERT_TRUE(test::wait_for_file_jobs(manager()));
        for (const auto& name : files) {
            EXPECT_EQ(fs::exists(folder / name), c.fresh_files_stay) << name;
        }
        if (c.fresh_files_stay) {
            EXPECT_EQ(fs::file_size(folder / files.front()), 655'300u);
        }
    }
    EXPECT_EQ(pending_rows(), "0");
}

// While a removed download's run is still ending, its name stays its own: a download added
// then takes the next free name, so the run's end cannot delete that download's files.
TEST_F(RemovalTest, RemovedRunKeepsItsNameUntilItsFilesAreGone) {
    TestServer server;
    server.serve_generated("/x.bin", 4 * 1024 * 1024, 5);
    server.add_fault("/x.bin", {.throttle_bytes_per_second = 256 * 1024});
    const auto running = enter(server.url("/x.bin"), "x.bin", downloads(), DownloadStatus::queued);
    ASSERT_TRUE(wait_for_state(
        manager(), [&](ManagerState& s) { return s.records.at(running).downloaded > 0; }));
    ASSERT_TRUE(fs::exists(downloads() / "x.bin.qmpart"));
    no_starts();

    // Every worker of the runtime is held, so the run cannot end before the checks below.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 2; ++i) {
        asio::post(opened_.runtime->executor(), [released] { released.wait(); });
    }
    ASSERT_TRUE(remove_download(manager(), running, true).has_value());
    EXPECT_EQ(pending_rows(), "1") << "noted with the row's removal";
    const auto added = enter(server.url("/x.bin"), "x.bin", downloads(), DownloadStatus::paused);
    EXPECT_EQ(name_of(added), "x (1).bin");
    write_file(downloads() / "x (1).bin.qmpart", "mine");
    release.set_value();

    ASSERT_TRUE(wait_for_state(manager(), [](ManagerState& s) {
        return s.running_count() == 0 && s.reserved_names.empty();
    }));
    EXPECT_FALSE(fs::exists(downloads() / "x.bin.qmpart"));
    EXPECT_FALSE(fs::exists(downloads() / "x.bin.qmstate"));
    EXPECT_TRUE(fs::exists(downloads() / "x (1).bin.qmpart"));
    EXPECT_EQ(pending_rows(), "0");
    // Once the files are gone the name is free again.
    EXPECT_EQ(name_of(enter(server.url("/x.bin"), "x.bin", downloads(), DownloadStatus::paused)),
              "x.bin");
}

// The deletion of many removed downloads' files runs without the manager's state: calls made
// while it runs return before it has ended (test: the files of the last removed download are
// still there when they return). bench/quillmar-bulk-bench times it.
TEST_F(RemovalTest, OtherCallsGoOnWhileRemovedFilesAreDeleted) {
    no_starts();
    constexpr int kCount = 10'000;
    std::vector<NewDownload> batch;
    for (int n = 0; n < kCount; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "f-%05d.bin", n);
        NewDownload download;
        download.record = new_download("http://127.0.0.1:9/" + std::string(name), name, downloads(),
                                       DownloadStatus::paused);
        batch.push_back(std::move(download));
        write_file(downloads() / (std::string(name) + ".qmpart"), "p");
        write_file(downloads() / (std::string(name) + ".qmstate"), "s");
    }
    std::vector<std::int64_t> ids;
    for (const auto& entered : enter_new_downloads(manager(), std::move(batch))) {
        ASSERT_TRUE(entered.has_value());
        ids.push_back(*entered);
    }
    const auto staying =
        enter("http://127.0.0.1:9/s.bin", "s.bin", downloads(), DownloadStatus::queued);
    const fs::path first = downloads() / "f-00000.bin.qmpart";
    const fs::path last = downloads() / "f-09999.bin.qmstate";

    auto removal =
        std::async(std::launch::async, [&] { return remove_downloads(manager(), ids, true); });
    for (int i = 0; i < 20'000 && fs::exists(first); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(fs::exists(first)) << "the deletion has begun";
    ASSERT_EQ(snapshot_downloads(manager()).size(), 1u);
    ASSERT_TRUE(pause_download(manager(), staying).has_value());
    EXPECT_TRUE(fs::exists(last)) << "the calls waited for the whole deletion";

    ASSERT_TRUE(removal.get().has_value());
    EXPECT_FALSE(fs::exists(last)) << "gone before the removal returns";
    EXPECT_EQ(raw_column(db_path(), "SELECT status FROM downloads"), "paused");
    EXPECT_EQ(pending_rows(), "0");
    EXPECT_TRUE(manager().state.lock()->reserved_names.empty());
}

// What a removal noted but had not deleted when the program ended goes at the next start,
// except the files of a name that a download in the list holds by then.
TEST_F(RemovalTest, NextStartDeletesWhatARemovalLeft) {
    no_starts();
    const auto holder =
        enter("http://127.0.0.1:9/held.bin", "held.bin", downloads(), DownloadStatus::paused);
    close();
    for (const char* name : {"gone.bin.qmpart", "gone.bin.qmstate", "done.bin", "held.bin.qmpart",
                             "held.bin.qmstate", "video.f137.mp4.part"}) {
        write_file(downloads() / name, "x");
    }
    // The video's tool worked in a private folder of its own; what lies beside is not its.
    const fs::path work = downloads() / ".qmvideo-k3j9x2";
    fs::create_directory(work);
    write_file(work / "video.f137.mp4.part", "x");
    fs::permissions(work, fs::perms::owner_all);
    note(901, downloads(), "gone.bin", "file", "paused");
    note(902, downloads(), "done.bin", "file", "completed", downloads() / "done.bin");
    note(903, downloads(), "held.bin", "hls", "failed");
    note(904, downloads(), "video.mp4", "ytdlp", "downloading");

    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(wait_for_deletions());
    for (const char* name :
         {"gone.bin.qmpart", "gone.bin.qmstate", "done.bin", ".qmvideo-k3j9x2"}) {
        EXPECT_FALSE(fs::exists(downloads() / name)) << name;
    }
    EXPECT_TRUE(fs::exists(downloads() / "video.f137.mp4.part"));
    EXPECT_TRUE(fs::exists(downloads() / "held.bin.qmpart"));
    EXPECT_TRUE(fs::exists(downloads() / "held.bin.qmstate"));
    EXPECT_EQ(name_of(holder), "held.bin");
}

// Between a removal cut short and the next start, other programs change the folder: a new file
// is saved under the removed download's name, a folder becomes a link to another folder, a
// link takes a side file's name. The start deletes only files the removed downloads made, and
// never through a link; the notes stay while a link holds a folder's place.
TEST_F(RemovalTest, NextStartDeletesOnlyFilesTheRemovedDownloadsMade) {
    close();
    const fs::path outside = dir_ / "elsewhere";
    fs::create_directories(outside);
    fs::create_directories(downloads() / "photos");
    write_file(downloads() / "report.pdf", "the download's report");
    write_file(downloads() / "photos" / "photo.jpg", "the download's photo");
    write_file(downloads() / "clip.bin.qmpart", "partial");
    write_file(outside / "notes.txt", "someone else's");
    note(1, downloads(), "report.pdf", "file", "completed", downloads() / "report.pdf");
    note(2, downloads() / "photos", "photo.jpg", "file", "completed",
         downloads() / "photos" / "photo.jpg");
    note(3, downloads() / "photos", "song.bin", "file", "paused");
    note(4, downloads(), "clip.bin", "file", "paused");

    // Another program saves a new report; the photo folder moves away and a link takes its
    // place, beside a partial file of the removed paused download; a link takes a side file's
    // name.
    fs::remove(downloads() / "report.pdf");
    write_file(downloads() / "report.pdf", "a new report");
    fs::rename(downloads() / "photos", outside / "photos");
    write_file(outside / "photos" / "song.bin.qmpart", "someone else's");
    fs::create_directory_symlink(outside / "photos", downloads() / "photos");
    fs::create_symlink(outside / "notes.txt", downloads() / "clip.bin.qmstate");

    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_TRUE(wait_for_state(manager(), [&](ManagerState&) {
        return !fs::exists(downloads() / "clip.bin.qmpart");
    })) << "its own partial file goes";
    // The link may be a folder again at the next start: the notes stay for it.
    EXPECT_EQ(pending_rows(), "4");
    EXPECT_EQ(quillmar::test::read_file(downloads() / "report.pdf"), "a new report");
    EXPECT_TRUE(fs::exists(outside / "photos" / "photo.jpg"));
    EXPECT_TRUE(fs::exists(outside / "photos" / "song.bin.qmpart"));
    EXPECT_TRUE(fs::is_symlink(downloads() / "clip.bin.qmstate"));
    EXPECT_EQ(quillmar::test::read_file(outside / "notes.txt"), "someone else's");
}

// A note written before finished files were identified says nothing of which file it meant:
// the finished file stays, the partial files go.
TEST_F(RemovalTest, NoteOfAnEarlierVersionKeepsTheFinishedFile) {
    close();
    test::raw_sql(db_path(),
                  "DROP TABLE pending_deletions; CREATE TABLE pending_deletions (id INTEGER "
                  "PRIMARY KEY, save_dir TEXT NOT NULL, file_name TEXT NOT NULL, kind TEXT NOT "
                  "NULL, status TEXT NOT NULL); INSERT INTO pending_deletions VALUES (7, '" +
                      downloads().string() + "', 'old.bin', 'file', 'completed'), (8, '" +
                      downloads().string() + "', 'cut.bin', 'file', 'paused');");
    for (const char* name : {"old.bin", "old.bin.qmstate", "cut.bin.qmpart", "cut.bin.qmstate"}) {
        write_file(downloads() / name, "x");
    }
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(wait_for_deletions());
    EXPECT_TRUE(fs::exists(downloads() / "old.bin"));
    for (const char* name : {"old.bin.qmstate", "cut.bin.qmpart", "cut.bin.qmstate"}) {
        EXPECT_FALSE(fs::exists(downloads() / name)) << name;
    }
    // The table takes identities from now on.
    ASSERT_NO_FATAL_FAILURE(
        note(9, downloads(), "old.bin", "file", "completed", downloads() / "old.bin"));
}

// A folder of a download swapped for a link before the person removes it with its files: what
// the link leads to stays, finished file and partial files alike.
TEST_F(RemovalTest, RemovalWithFilesDoesNotFollowAFolderSwappedForALink) {
    no_starts();
    const fs::path folder = downloads() / "photos";
    const fs::path outside = dir_ / "elsewhere";
    fs::create_directories(folder);
    fs::create_directories(outside);
    const auto finished =
        enter("http://127.0.0.1:9/photo.jpg", "photo.jpg", folder, DownloadStatus::completed);
    const auto paused =
        enter("http://127.0.0.1:9/song.bin", "song.bin", folder, DownloadStatus::paused);
    write_file(folder / "photo.jpg", "a photo");
    write_file(folder / "song.bin.qmpart", "partial");
    fs::rename(folder, outside / "photos");
    fs::create_directory_symlink(outside / "photos", folder);

    const std::vector<std::int64_t> ids{finished, paused};
    ASSERT_TRUE(remove_downloads(manager(), ids, true).has_value());
    EXPECT_TRUE(snapshot_downloads(manager()).empty());
    EXPECT_EQ(quillmar::test::read_file(outside / "photos" / "photo.jpg"), "a photo");
    EXPECT_EQ(quillmar::test::read_file(outside / "photos" / "song.bin.qmpart"), "partial");
}

// A kill after a download's row said completed and before its resume state went leaves the
// state file beside the finished file: the next start deletes it, but only our own regular
// file, and none of a name that an unfinished download in the folder holds.
TEST_F(RemovalTest, NextStartDeletesResumeStateLeftBesideAFinishedFile) {
    no_starts();
    const fs::path outside = dir_ / "elsewhere";
    fs::create_directories(outside);
    write_file(outside / "notes.txt", "someone else's");
    enter("http://127.0.0.1:9/done.bin", "done.bin", downloads(), DownloadStatus::completed);
    enter("http://127.0.0.1:9/linked.bin", "linked.bin", downloads(), DownloadStatus::completed);
    // Finished once, its file deleted by the person, and the same name taken again.
    enter("http://127.0.0.1:9/held.bin", "held.bin", downloads(), DownloadStatus::completed);
    const auto again =
        enter("http://127.0.0.1:9/held.bin", "held.bin", downloads(), DownloadStatus::paused);
    ASSERT_EQ(name_of(again), "held.bin");
    close();
    write_file(downloads() / "done.bin", "finished");
    for (const char* name :
         {"done.bin.qmstate", "done.bin.qmstate.tmp", "held.bin.qmpart", "held.bin.qmstate"}) {
        write_file(downloads() / name, "state");
    }
    fs::create_symlink(outside / "notes.txt", downloads() / "linked.bin.qmstate");

    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_FALSE(fs::exists(downloads() / "done.bin.qmstate"));
    EXPECT_FALSE(fs::exists(downloads() / "done.bin.qmstate.tmp"));
    EXPECT_EQ(quillmar::test::read_file(downloads() / "done.bin"), "finished");
    EXPECT_TRUE(fs::is_symlink(downloads() / "linked.bin.qmstate"));
    EXPECT_EQ(quillmar::test::read_file(outside / "notes.txt"), "someone else's");
    EXPECT_TRUE(fs::exists(downloads() / "held.bin.qmstate"));
    EXPECT_TRUE(fs::exists(downloads() / "held.bin.qmpart"));
}

// A kill while a state file was being replaced leaves its temporary ("<name>.qmstate." and a
// random part of the temporary's length), and a conversion killed just after its .ts went leaves
// the .ts's resume state beside the finished .mp4. Removal with files, and the next start
// beside a finished download, delete exactly those: a name of another pattern stays.
TEST_F(RemovalTest, TemporariesOfCutShortStateSavesGo) {
    no_starts();
    const auto removed =
        enter("http://127.0.0.1:9/gone.bin", "gone.bin", downloads(), DownloadStatus::paused);
    enter("http://127.0.0.1:9/done.bin", "done.bin", downloads(), DownloadStatus::completed);
    DownloadRecord clip = new_download("http://127.0.0.1:9/clip.m3u8", "clip.mp4", downloads(),
                                       DownloadStatus::completed);
    clip.kind = DownloadKind::hls;
    ASSERT_TRUE(enter_new_download(manager(), clip, {}).has_value());
    const std::string random16 = "Ab3dE5gH7jK9mN1p";
    const std::vector<std::string> leftovers = {"gone.bin.qmstate." + random16,
                                                "done.bin.qmstate." + random16, "clip.ts.qmstate"};
    const std::vector<std::string> others = {"gone.bin.qmstate.Ab3", "gone.bin.qmstate.notes!",
                                             "done.bin.qmstate." + random16 + "x",
                                             "done.bin.qmstate.keep-me.txt"};
    write_file(downloads() / "done.bin", "finished");
    write_file(downloads() / "clip.mp4", "movie");
    write_file(downloads() / "gone.bin.qmpart", "partial");
    for (const auto& name : leftovers) write_file(downloads() / name, "state");
    for (const auto& name : others) write_file(downloads() / name, "the person's");

    ASSERT_TRUE(remove_download(manager(), removed, true).has_value());
    ASSERT_NO_FATAL_FAILURE(wait_for_deletions());
    EXPECT_FALSE(fs::exists(downloads() / leftovers[0])) << "removal with files";
    close();
    ASSERT_NO_FATAL_FAILURE(open());
    for (const auto& name : leftovers) {
        EXPECT_FALSE(fs::exists(downloads() / name)) << name;
    }
    for (const auto& name : others) {
        EXPECT_TRUE(fs::exists(downloads() / name)) << name;
    }
    EXPECT_EQ(quillmar::test::read_file(downloads() / "done.bin"), "finished");
    EXPECT_EQ(quillmar::test::read_file(downloads() / "clip.mp4"), "movie");
}

// A kill while a paused download saved its resume state leaves the save's temporary beside it:
// the next start deletes it, and only that (the partial data, the state itself, a link and names
// of another pattern stay).
TEST_F(RemovalTest, NextStartDeletesTemporariesLeftBesideAnUnfinishedDownload) {
    no_starts();
    enter("http://127.0.0.1:9/p.bin", "p.bin", downloads(), DownloadStatus::paused);
    enter("http://127.0.0.1:9/q.bin", "q.bin", downloads(), DownloadStatus::failed);
    close();
    const fs::path outside = dir_ / "elsewhere";
    fs::create_directories(outside);
    write_file(outside / "notes.txt", "someone else's");
    const std::string random16 = "Ab3dE5gH7jK9mN1p";
    const std::vector<std::string> strays = {"p.bin.qmstate." + random16,
                                             "q.bin.qmstate." + random16};
    const std::vector<std::string> kept = {
        "p.bin.qmpart", "p.bin.qmstate", "p.bin.qmstate.keep-me.txt", "r.bin.qmstate." + random16};
    for (const auto& name : strays) write_file(downloads() / name, "state");
    for (const auto& name : kept) write_file(downloads() / name, "kept");
    fs::create_symlink(outside / "notes.txt", downloads() / ("q.bin.qmstate.Zz3dE5gH7jK9mN1p"));

    ASSERT_NO_FATAL_FAILURE(open());
    for (const auto& name : strays) {
        EXPECT_FALSE(fs::exists(downloads() / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_TRUE(fs::exists(downloads() / name)) << name;
    }
    EXPECT_TRUE(fs::is_symlink(downloads() / "q.bin.qmstate.Zz3dE5gH7jK9mN1p"));
    EXPECT_EQ(quillmar::test::read_file(outside / "notes.txt"), "someone else's");
}

// A batch that names a download twice, or one that does not exist, removes each listed download
// once, with or without its files, and leaves the others.
TEST_F(RemovalTest, ABatchNamingADownloadTwiceRemovesItOnce) {
    no_starts();
    for (const bool with_files : {true, false}) {
        SCOPED_TRACE(with_files ? "with files" : "keeping files");
        const fs::path folder = downloads() / (with_files ? "with" : "keeping");
        fs::create_directories(folder);
        const auto done =
            enter("http://127.0.0.1:9/done.bin", "done.bin", folder, DownloadStatus::completed);
        const auto paused =
            enter("http://127.0.0.1:9/part.bin", "part.bin", folder, DownloadStatus::paused);
        const auto stays =
            enter("http://127.0.0.1:9/stay.bin", "stay.bin", folder, DownloadStatus::paused);
        write_file(folder / "done.bin", "finished");
        write_file(folder / "part.bin.qmpart", "partial");

        const std::vector<std::int64_t> ids{done, done, 999999, paused, done, paused};
        ASSERT_TRUE(remove_downloads(manager(), ids, with_files).has_value());
        ASSERT_NO_FATAL_FAILURE(wait_for_deletions());
        {
            auto state = manager().state.lock();
            EXPECT_FALSE(state->records.contains(done));
            EXPECT_FALSE(state->records.contains(paused));
            EXPECT_TRUE(state->records.contains(stays));
        }
        EXPECT_EQ(raw_column(db_path(), "SELECT group_concat(id) FROM downloads WHERE id IN (" +
                                            std::to_string(done) + ", " + std::to_string(paused) +
                                            ", " + std::to_string(stays) + ")"),
                  std::to_string(stays));
        EXPECT_EQ(fs::exists(folder / "done.bin"), !with_files);
        EXPECT_EQ(fs::exists(folder / "part.bin.qmpart"), !with_files);
    }
}

}  // namespace
}  // namespace quillmar::engine
