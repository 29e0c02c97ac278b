#include "engine/files/placement.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "core/download/task_state.hpp"
#include "tests/support/content.hpp"
#include "tests/support/other_user.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

DownloadRecord record(std::int64_t id, std::string name, std::string dir,
                      DownloadStatus status = DownloadStatus::queued,
                      DownloadKind kind = DownloadKind::file) {
    DownloadRecord r;
    r.id = id;
    r.file_name = std::move(name);
    r.save_dir = std::move(dir);
    r.status = status;
    r.kind = kind;
    return r;
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

TEST(Placement, OtherUnfinishedDownloadsBlockNamesWithoutRegardToCase) {
    TempDir dir;
    const std::string folder = dir.path().string();
    DownloadRecords records;
    records[1] = record(1, "report.pdf", folder);
    records[2] = record(2, "done.zip", folder, DownloadStatus::completed);
    // Another spelling of the same folder.
    const std::string spelled = " " + folder + "//";
    EXPECT_TRUE(path_taken_by_other_download(records, 9, spelled, std::nullopt, "Report.PDF"));
    EXPECT_FALSE(path_taken_by_other_download(records, 1, folder, "report.pdf", "Report.PDF"));
    // A completed download does not hold its name, but its file on disk does.
    EXPECT_FALSE(path_taken_by_other_download(records, 9, folder, std::nullopt, "done.zip"));
    write_file(dir / "done.zip", "x");
    EXPECT_TRUE(path_taken_by_other_download(records, 9, folder, std::nullopt, "done.zip"));
    // A folder at the path takes the name too.
    fs::create_directory(dir / "sub");
    EXPECT_TRUE(path_taken_by_other_download(records, 9, folder, std::nullopt, "sub"));
    // So does a link that leads nowhere: the download could not save under its name either.
    fs::create_symlink(dir / "nowhere", dir / "gone.bin");
    EXPECT_TRUE(path_taken_by_other_download(records, 9, folder, std::nullopt, "gone.bin"));
}

TEST(Placement, UniqueNamesCountUpPastTakenOnes) {
    TempDir dir;
    const std::string folder = dir.path().string();
    DownloadRecords records;
    records[1] = record(1, "archive.tar.gz", folder);
    records[2] = record(2, "README", folder, DownloadStatus::failed);
    write_file(dir / ".bashrc", "");
    write_file(dir / "a.txt", "");
    write_file(dir / "a (1).txt", "");
    EXPECT_EQ(unique_file_name(records, 7, folder, "archive.tar.gz"), "archive.tar (1).gz");
    EXPECT_EQ(unique_file_name(records, 7, folder, "readme"), "readme (1)");
    EXPECT_EQ(unique_file_name(records, 7, folder, ".bashrc"), ".bashrc (1)");
    EXPECT_EQ(unique_file_name(records, 7, folder, "a.txt"), "a (2).txt");
    EXPECT_EQ(unique_file_name(records, 7, folder, "free.bin"), "free.bin");
    // The same name in another folder is free.
    TempDir other;
    EXPECT_EQ(unique_file_name(records, 7, other.path().string(), "archive.tar.gz"),
              "archive.tar.gz");
}

TEST(Placement, TwoQueuedDownloadsWithOneName) {
    TempDir dir;
    const std::string folder = dir.path().string();
    DownloadRecords records;
    records[1] = record(1, "report.pdf", folder);
    records[2] = record(2, "report.pdf", folder);
    // The one started first moves aside, as the other still holds the name.
    const std::string first = unique_file_name(records, 1, folder, "report.pdf");
    EXPECT_EQ(first, "report (1).pdf");
    records[1].file_name = first;
    EXPECT_EQ(unique_file_name(records, 2, folder, "report.pdf"), "report.pdf");
}

TEST(Placement, OwnNameStaysWhileItsStateFileIsBeside) {
    TempDir dir;
    const std::string folder = dir.path().string();
    DownloadRecords records;
    records[4] = record(4, "movie.mkv", folder, DownloadStatus::paused);
    write_file(dir / "movie.mkv", "partial final file");
    write_file(dir / "movie.mkv.qmstate", "{}");
    EXPECT_EQ(unique_file_name(records, 4, folder, "movie.mkv"), "movie.mkv");
    fs::remove(dir / "movie.mkv.qmstate");
    EXPECT_EQ(unique_file_name(records, 4, folder, "movie.mkv"), "movie (1).mkv");
    // The exception is for the exact own name only.
    write_file(dir / "movie.mkv.qmstate", "{}");
    EXPECT_EQ(unique_file_name(records, 4, folder, "Movie.mkv"), "Movie.mkv");
    write_file(dir / "Movie.mkv", "");
    write_file(dir / "Movie.mkv.qmstate", "{}");
    EXPECT_EQ(unique_file_name(records, 4, folder, "Movie.mkv"), "Movie (1).mkv");
}

// Leftover partial data that no state file describes blocks the name for every other download,
// whichever way the name is chosen, and is left where it is.
TEST(Placement, StrayPartialFileBlocksTheName) {
    TempDir dir;
    const std::string folder = dir.path().string();
    write_file(dir / "stray.bin.qmpart", "0123456789");
    write_file(dir / "resumable.bin.qmpart", "01234");
    write_file(dir / "resumable.bin.qmstate", "{}");
    write_file(dir / "mine.bin.qmpart", "0123");
    DownloadRecords records;
    records[3] = record(3, "mine.bin", folder, DownloadStatus::paused);
    NamesOnDisk listed;
    listed.look(folder);
    struct Case {
        std::int64_t id;
        std::string wanted;
        std::string chosen;
    };
    const Case cases[] = {
        {9, "stray.bin", "stray (1).bin"},
        // A state file beside it marks a download that goes on, not a stray.
        {9, "resumable.bin", "resumable.bin"},
        // The download's own leftover under its own name does not push it off the name.
        {3, "mine.bin", "mine.bin"},
        {9, "mine.bin", "mine (1).bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted + " for " + std::to_string(c.id));
        EXPECT_EQ(unique_file_name(records, c.id, folder, c.wanted), c.chosen);
        FileNameIndex names;
        EXPECT_EQ(unique_file_name(records, names, c.id, folder, c.wanted), c.chosen);
        EXPECT_EQ(unique_file_name(records, names, c.id, folder, c.wanted, nullptr, {}, &listed),
                  c.chosen);
    }
    EXPECT_EQ(test::read_file(dir / "stray.bin.qmpart"), "0123456789");
}

// The name index gives the walk's answers while downloads come, go, finish, restart and change
// names and folders, as long as each new name or folder is noted.
TEST(Placement, NameIndexAnswersAsTheWalkDoes) {
    TempDir dir;
    const std::vector<std::string> folders = {dir.path().string(), (dir / "sub").string(),
                                              " " + dir.path().string() + "//"};
    fs::create_directory(dir / "sub");
    write_file(dir / "doc (2).txt", "");
    const std::vector<std::string> wanted = {"doc.txt", "Doc.TXT", "doc (1).txt", "clip.mp4",
                                             "README"};
    std::mt19937 random(7);
    auto pick = [&](const auto& from) {
        return from[random() % from.size()];
    };
    DownloadRecords records;
    FileNameIndex names;
    std::int64_t next_id = 1;
    for (int step = 0; step < 800; ++step) {
        SCOPED_TRACE(step);
        const std::int64_t id = records.empty() || random() % 3 == 0
                                    ? 0
                                    : std::next(records.begin(), random() % records.size())->first;
        const std::string folder = pick(folders);
        const std::string name = pick(wanted);
        const std::string chosen = unique_file_name(records, names, id, folder, name);
        ASSERT_EQ(chosen, unique_file_name(records, id, folder, name));
        switch (random() % 5) {
            case 0:  // a new download takes the name
            case 1: {
                auto added = record(next_id++, chosen, folder);
                names.note(added);
                records[added.id] = added;
                break;
            }
            case 2:  // an existing one is renamed or moved there
                if (id != 0) {
                    records[id].file_name = chosen;
                    records[id].save_dir = folder;
                    names.note(records[id]);
                }
                break;
            case 3:  // one finishes, or starts again
                if (id != 0) {
                    const bool finished = records[id].status == DownloadStatus::completed;
                    records[id].status =
                        finished ? DownloadStatus::queued : DownloadStatus::completed;
                    names.note(records[id]);
                }
                break;
            default:  // one is removed
                if (id != 0) {
                    records.erase(id);
                }
                break;
        }
    }
}

TEST(Placement, RemovesSideFilesAndFinishedFileByStatus) {
    TempDir dir;
    const std::string folder = dir.path().string();
    for (const char* name :
         {"a.zip", "a.zip.qmpart", "a.zip.qmstate", "a.zip.qmstate.tmp", "b.zip"}) {
        write_file(dir / name, "x");
    }
    const DownloadRecords none;
    auto failed = record(1, "a.zip", folder, DownloadStatus::failed);
    delete_download_files(failed, none);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"a.zip", "b.zip"}));
    // Absent side files are no error.
    remove_partial_files(failed, none);
    auto completed = record(2, "a.zip", folder, DownloadStatus::completed);
    delete_download_files(completed, none);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"b.zip"}));
    // A folder in the place of a file is left alone.
    fs::create_directory(dir / "c.zip");
    delete_download_files(record(3, "c.zip", folder, DownloadStatus::completed), none);
    EXPECT_TRUE(fs::is_directory(dir / "c.zip"));
}

// The names other downloads hold, in any spelling of the folder and any letter case: an
// unfinished one keeps the partial files and the finished file, a finished one only the file.
TEST(Placement, FilesOfNamesOtherDownloadsHoldStay) {
    TempDir dir;
    const std::string folder = dir.path().string();
    for (const char* name : {"a.bin", "a.bin.qmpart", "a.bin.qmstate", "b.bin", "b.bin.qmpart",
                             "b.bin.qmstate", "c.bin", "c.bin.qmpart"}) {
        write_file(dir / name, "x");
    }
    DownloadRecords staying;
    staying[1] = record(1, "A.BIN", " " + folder + "//", DownloadStatus::paused);
    staying[2] = record(2, "b.bin", folder, DownloadStatus::completed);
    const std::vector<DownloadRecord> removed{
        record(3, "a.bin", folder, DownloadStatus::completed),
        record(4, "b.bin", folder, DownloadStatus::completed),
        record(5, "c.bin", folder, DownloadStatus::completed)};
    // None of them has a mark: each finished file goes when it is a file of the user's.
    const FinishedFiles unmarked{{3, {}}, {4, {}}, {5, {}}};
    const FileDeletion plan = plan_file_deletion(removed, staying, true, &unmarked);
    std::set<std::int64_t> owners;
    for (const auto& owner : plan.owners) {
        owners.insert(owner.id);
    }
    EXPECT_EQ(owners, (std::set<std::int64_t>{4, 5}));
    delete_planned_files(plan);
    EXPECT_EQ(entries(dir.path()),
              (std::set<std::string>{"a.bin", "a.bin.qmpart", "a.bin.qmstate", "b.bin"}));
}

// A video download's tool works in a private folder of its own: whatever lies beside its file
// under names like its parts' was put there by someone else (another user of a shared folder,
// another program) and stays, whoever owns it; the placed file goes as a finished file does.
TEST(Placement, FilesBesideAVideoDownloadAreNotItsOwn) {
    TempDir dir;
    const std::string folder = dir.path().string();
    const std::set<std::string> beside{"Lecture.f137.mp4",      "Lecture.mp4.part",
                                       "Lecture.en.vtt.part",   "Lecture.mp4.ytdl",
                                       "Lecture.f251-drc.webm", "Lecture.en.vtt"};
    for (const auto& name : beside) {
        write_file(dir / name, "x");
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((dir / name).c_str(), 65533, 65533), 0);
        }
    }
    write_file(dir / "Lecture.mp4", "the video");
    const auto lecture = [&](DownloadStatus status) {
        return record(1, "Lecture.mp4", folder, status, DownloadKind::ytdlp);
    };
    remove_partial_files(lecture(DownloadStatus::paused), {});
    delete_download_files(lecture(DownloadStatus::failed), {});
    EXPECT_TRUE(fs::exists(dir / "Lecture.mp4"));
    delete_download_files(lecture(DownloadStatus::completed), {});
    EXPECT_EQ(entries(dir.path()), beside);
}

// A stopped video run keeps its partial files in a private folder: it goes with its download,
// and one holding another download's files stays.
TEST(Placement, YtdlpPrivateFolderGoesWithItsDownload) {
    TempDir dir;
    const std::string folder = dir.path().string();
    const auto private_folder = [&](const char* name, std::initializer_list<const char*> files) {
        fs::create_directory(dir / name);
        for (const char* file : files) {
            write_file(dir / name / file, "x");
        }
        fs::permissions(dir / name, fs::perms::owner_all);
    };
    private_folder(".qmvideo-aaaaaa", {"Clip.f137.mp4.part", "Clip.f251.webm"});
    private_folder(".qmvideo-bbbbbb", {"Talk.mp4.part"});
    DownloadRecords records;
    records[1] = record(1, "Clip.mp4", folder, DownloadStatus::paused, DownloadKind::ytdlp);
    records[2] = record(2, "Talk.mp4", folder, DownloadStatus::paused, DownloadKind::ytdlp);
    remove_partial_files(records[1], records);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{".qmvideo-bbbbbb"});
}

// Many downloads removed in one action, across two folders: each goes with its own files
// (the finished file, partial files, a video's private folder), those removed together protect
// nothing of each other, and nothing beside a video's file goes by its name.
TEST(Placement, ManyDownloadsLeaveTogether) {
    TempDir first;
    TempDir second;
    const std::string a = first.path().string();
    const std::string b = second.path().string();
    DownloadRecords records;
    const auto add = [&](std::int64_t id, const char* name, const std::string& folder,
                         DownloadStatus status, DownloadKind kind) {
        records[id] = record(id, name, folder, status, kind);
    };
    // Going: two videos whose stems nest, a finished video, a file download, and a video in
    // the second folder.
    add(1, "Clip.mp4", a, DownloadStatus::paused, DownloadKind::ytdlp);
    add(2, "Clip.part2.mp4", a, DownloadStatus::failed, DownloadKind::ytdlp);
    add(3, "Talk.mp4", a, DownloadStatus::completed, DownloadKind::ytdlp);
    add(4, "setup.zip", a, DownloadStatus::paused, DownloadKind::file);
    add(5, "Song.mp4", b, DownloadStatus::paused, DownloadKind::ytdlp);
    // Staying: an unfinished video sharing a stem, and a finished file named like a part.
    add(6, "Song.mp3", b, DownloadStatus::downloading, DownloadKind::ytdlp);
    add(7, "Talk.mp4.part", a, DownloadStatus::completed, DownloadKind::file);
    for (const char* name : {"Clip.f137.mp4", "Talk.mp4", "Talk.f140.m4a", "Talk.mp4.part",
                             "setup.zip.qmpart", "setup.zip.qmstate", "notes.txt"}) {
        write_file(first / name, "x");
    }
    for (const char* name : {"Song.f251.webm", "Song.mp3"}) {
        write_file(second / name, "x");
    }
    const auto private_folder = [](const fs::path& folder,
                                   std::initializer_list<const char*> files) {
        fs::create_directory(folder);
        for (const char* file : files) {
            write_file(folder / file, "x");
        }
        fs::permissions(folder, fs::perms::owner_all);
    };
    private_folder(first / ".qmvideo-aaaaaa", {"Clip.f137.mp4.part", "Clip.part2.f251.webm"});
    private_folder(second / ".qmvideo-bbbbbb", {"Song.mp4.part", "Song.mp3.part"});
    std::vector<DownloadRecord> removed;
    for (const std::int64_t id : {1, 2, 3, 4, 5}) {
        removed.push_back(records.extract(id).mapped());
    }
    delete_downloads_files(removed, records);
    EXPECT_EQ(entries(first.path()), (std::set<std::string>{"Clip.f137.mp4", "Talk.f140.m4a",
                                                            "Talk.mp4.part", "notes.txt"}));
    // The private folder may hold a part of Song.mp3's download: it stays with it.
    EXPECT_EQ(entries(second.path()),
              (std::set<std::string>{".qmvideo-bbbbbb", "Song.f251.webm", "Song.mp3"}));
}

TEST(Placement, UnlistableFolderIsIgnored) {
    remove_partial_files(
        record(1, "Clip.mp4", "/nonexistent/quillmar", DownloadStatus::paused, DownloadKind::ytdlp),
        {});
}

}  // namespace
}  // namespace quillmar::engine

namespace quillmar::engine {
namespace {

// A folder of the other user's group that the person (this test, root) writes too.
fs::path shared_in(const TempDir& dir, mode_t mode) {
    const fs::path folder = dir / "shared";
    fs::create_directory(folder);
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(::chown(folder.c_str(), 0, test::kOtherUser), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
}

void theirs(const fs::path& path, const std::string& text) {
    write_file(path, text);
    ASSERT_EQ(::chown(path.c_str(), test::kOtherUser, test::kOtherUser), 0);
}

// The other user's files under the side names of the person's finished and paused downloads,
// in a group folder and a sticky one: the removal with files and a restart's clearing leave
// them, and report the deletion done (a note kept for them would be retried at every start).
TEST(Placement, SideFilesOfAnotherUserStay) {
    if (!test::can_play_two_users()) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    for (const mode_t mode : {02775, 01777}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const fs::path folder = shared_in(dir, mode);
        write_file(folder / "k.bin", "finished");
        for (const char* side : {".qmpart", ".qmstate", ".qmstate.tmp"}) {
            ASSERT_NO_FATAL_FAILURE(theirs(folder / ("k.bin" + std::string(side)), "theirs"));
            ASSERT_NO_FATAL_FAILURE(theirs(folder / ("p.bin" + std::string(side)), "theirs"));
        }
        const DownloadRecords none;
        const std::vector<DownloadRecord> removed{
            record(1, "k.bin", folder.string(), DownloadStatus::completed),
            record(2, "p.bin", folder.string(), DownloadStatus::paused)};
        const FinishedFiles unmarked{{1, {}}, {2, {}}};
        EXPECT_TRUE(delete_planned_files(plan_file_deletion(removed, none, true, &unmarked)));
        EXPECT_TRUE(delete_planned_files(plan_file_deletion(removed, none, false)));
        EXPECT_EQ(entries(folder),
                  (std::set<std::string>{"k.bin.qmpart", "k.bin.qmstate", "k.bin.qmstate.tmp",
                                         "p.bin.qmpart", "p.bin.qmstate", "p.bin.qmstate.tmp"}));
    }
}

// The other user exchanged the name of the person's paused download's partial-data file with
// the person's finished old.bin: the removal deletes neither it nor the record that tells it is
// not the download's; the download's own partial data and record, left as they were, go.
TEST(Placement, APartialDataFileTheRecordDoesNotNameStays) {
    if (!test::can_play_two_users()) {
        GTEST_SKIP() << "needs root and setpriv to act as two users";
    }
    for (const bool exchanged : {true, false}) {
        SCOPED_TRACE(exchanged ? "exchanged" : "as left");
        TempDir dir;
        const fs::path folder = shared_in(dir, 02775);
        write_file(folder / "y.bin.qmpart", std::string(100, 'P'));
        write_file(folder / "old.bin", std::string(100, 'O'));
        struct stat part {};
        ASSERT_EQ(::stat((folder / "y.bin.qmpart").c_str(), &part), 0);
        core::TaskState state;
        state.url = "http://127.0.0.1/y.bin";
        state.size = 100;
        state.segments = {core::Segment{0, 99, 10}};
        state.part = base::FileId{part.st_dev, part.st_ino};
        write_file(folder / "y.bin.qmstate", *core::serialize_task_state(state));
        if (exchanged) {
            ASSERT_EQ(::renameat2(AT_FDCWD, (folder / "y.bin.qmpart").c_str(), AT_FDCWD,
                                  (folder / "old.bin").c_str(), RENAME_EXCHANGE),
                      0);
        }
        const DownloadRecords none;
        const DownloadRecord paused = record(1, "y.bin", folder.string(), DownloadStatus::paused);
        EXPECT_TRUE(delete_planned_files(plan_file_deletion(std::span(&paused, 1), none, false)));
        if (exchanged) {
            EXPECT_EQ(entries(folder),
                      (std::set<std::string>{"old.bin", "y.bin.qmpart", "y.bin.qmstate"}));
            EXPECT_EQ(test::read_file(folder / "y.bin.qmpart"), std::string(100, 'O'));
        } else {
            EXPECT_EQ(entries(folder), (std::set<std::string>{"old.bin"}));
        }
        EXPECT_EQ(test::read_file(folder / "old.bin"), std::string(100, exchanged ? 'P' : 'O'));
    }
}

}  // namespace
}  // namespace quillmar::engine
