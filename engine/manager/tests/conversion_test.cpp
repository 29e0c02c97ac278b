// The conversion of finished HLS streams to .mp4, run by the manager against the loopback test
// server with the real ffmpeg: what it writes (only its own files, never through another user's
// link or FIFO), what it deletes (only the .ts it converted), what a crash or a power cut at any
// step leaves, and what the next start cleans up.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/post_process.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/settings_control.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "platform/child_process.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

using test::DatabaseHold;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::TestServer;
using quillmar::test::write_file;
using test::raw_column;
using test::wait_for_state;
using test::write_script;

constexpr int kOtherUser = 65534;

// Runs `command` as another user (uid and gid 65534, no other groups).
void as_other_user(const std::string& command) {
    const std::string line = "setpriv --reuid=" + std::to_string(kOtherUser) +
                             " --regid=" + std::to_string(kOtherUser) +
                             " --clear-groups -- sh -c '" + command + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// The names in `folder`.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

bool has_work_folder(const fs::path& folder) {
    for (const auto& name : names_in(folder)) {
        if (name.starts_with(".qmconvert-")) {
            return true;
        }
    }
    return false;
}

class ConversionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::make_hls_stream(dir_ / "stream");
        server_.serve_directory("/hls", dir_ / "stream");
    }
    void TearDown() override { close(); }

    void open(const fs::path& data) {
        ASSERT_NO_FATAL_FAILURE(test::open_test_manager(opened_, data, dir_ / "downloads"));
        ASSERT_TRUE(test::wait_for_start_checks(*opened_.manager));
    }
    void close() {
        if (opened_.runtime) {
            opened_.runtime->shutdown();
        }
        opened_ = {};
    }
    Manager& manager() { return *opened_.manager; }

    void use_ffmpeg(const std::string& path) {
        Settings s = snapshot_settings(manager());
        s.ffmpeg_path = path;
        s.convert_ts_to_mp4 = true;
        ASSERT_TRUE(update_settings(manager(), s).has_value());
    }
    std::int64_t add_stream(const fs::path& folder, const std::string& name) {
        auto id =
            enter_new_download(manager(),
                               test::new_download(server_.url("/hls/index.m3u8"), name, folder,
                                                  DownloadStatus::queued, DownloadKind::hls),
                               {});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    // The run has ended, whatever its status.
    bool wait_ended(std::int64_t id, std::chrono::milliseconds limit = 30s) {
        return wait_for_state(
            manager(),
            [&](ManagerState& s) {
                const auto status = s.records.at(id).status;
                // A finished run's leftovers (the .ts, its resume state) go after its row.
                return !s.is_running(id) && status != DownloadStatus::queued &&
                       status != DownloadStatus::downloading && !s.leftovers_pending.contains(id);
            },
            limit);
    }
    DownloadRecord record_of(std::int64_t id) {
        auto state = manager().state.lock();
        return state->records.at(id);
    }

    TempDir dir_{"quillmar-conversion-"};
    TestServer server_;
    OpenedManager opened_;
};

// Another user (or the person's own earlier download) holds names that the conversion of
// clip.ts might write to: a link to the person's private file, a FIFO, a finished file. In a
// sticky world-writable folder and in a group-writable one, the conversion writes none of them
// and ends completed with a real .mp4 of its own.
TEST_F(ConversionTest, NamesHeldByOthersAreNeverWrittenThrough) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    use_ffmpeg("/usr/bin/ffmpeg");
    const fs::path secret = dir_ / "secret.txt";
    write_file(secret, "private");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);

    struct Folder {
        const char* name;
        std::string mode;  // chmod, after chown root:<other user's group>
    };
    struct Plant {
        const char* what;
        std::string at;
        std::string command;  // run as the other user, or by the test itself when empty
    };
    const Folder folders[] = {{"sticky", "1777"}, {"group-writable", "2770"}};
    const Plant plants[] = {
        {"a link to a private file at the old temporary name", "clip.ts.qmremux",
         "ln -s " + secret.string() + " clip.ts.qmremux"},
        {"a FIFO at the old temporary name", "clip.ts.qmremux", "mkfifo clip.ts.qmremux"},
        {"a link to a private file at the .mp4 name", "clip.mp4",
         "ln -s " + secret.string() + " clip.mp4"},
        {"a finished download's file at the old temporary name", "clip.ts.qmremux", ""},
    };
    for (const auto& folder_kind : folders) {
        for (const auto& plant : plants) {
            SCOPED_TRACE(std::string(folder_kind.name) + ": " + plant.what);
            const fs::path folder =
                dir_ / (std::string(folder_kind.name) + "-" + std::to_string(&plant - plants));
            fs::create_directories(folder);
            ASSERT_EQ(::chown(folder.c_str(), 0, kOtherUser), 0);
            ASSERT_EQ(
                std::system(("chmod " + folder_kind.mode + " '" + folder.string() + "'").c_str()),
                0);
            if (plant.command.empty()) {
                write_file(folder / plant.at, "finished earlier");
            } else {
                ASSERT_NO_FATAL_FAILURE(
                    as_other_user("cd \"" + folder.string() + "\" && " + plant.command));
            }
            struct stat planted {};
            ASSERT_EQ(::lstat((folder / plant.at).c_str(), &planted), 0);

            const auto id = add_stream(folder, "clip.ts");
            ASSERT_TRUE(wait_ended(id)) << "the conversion never ended";
            const auto record = record_of(id);
            EXPECT_EQ(record.status, DownloadStatus::completed);
            EXPECT_EQ(read_file(secret), "private");
            const fs::path mp4 = folder / record.file_name;
            EXPECT_TRUE(mp4.extension() == ".mp4") << record.file_name;
            EXPECT_FALSE(fs::is_symlink(mp4));
            EXPECT_TRUE(is_complete_mp4(mp4));
            struct stat after {};
            ASSERT_EQ(::lstat((folder / plant.at).c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, planted.st_ino);
            EXPECT_EQ(after.st_mode & S_IFMT, planted.st_mode & S_IFMT);
            if (plant.command.empty()) {
                EXPECT_EQ(read_file(folder / plant.at), "finished earlier");
            }
            EXPECT_FALSE(fs::exists(folder / "clip.ts"));
            EXPECT_FALSE(has_work_folder(folder));
        }
    }
}

// What a step of the conversion does to the folders before going on (tests that change them
// between the run's end and the conversion).
std::function<void()> at_conversion_start;

void run_at_conversion_start(std::string_view step) {
    if (step == "starting" && at_conversion_start) {
        std::exchange(at_conversion_start, nullptr)();
    }
}

// Between the run's end and the conversion, the other user (who may write to the shared folders
// the download lies in) puts another file where the download's .ts was, or moves the folder
// aside, or swaps a folder above for a link to the person's private folder; or the .ts itself is
// no longer the file as the run left it. Nothing but the download's own .ts is converted: the
// conversion is refused with a reason, ffmpeg never runs, the download's .ts stays whole
// wherever it now lies, and the other user's files and the private folder stay as they were.
TEST_F(ConversionTest, OnlyTheStreamTheDownloadSavedIsConverted) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "acting as another user needs root and setpriv";
    }
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    const fs::path ran = dir_ / "ffmpeg-ran";
    write_script(dir_ / "logged-ffmpeg",
                 "touch '" + ran.string() + "'\nexec /usr/bin/ffmpeg \"$@\"");
    use_ffmpeg((dir_ / "logged-ffmpeg").string());
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    // The other user's own video, and the person's private one under the download's names.
    const fs::path theirs = dir_ / "theirs.ts";
    ASSERT_NO_FATAL_FAILURE(test::make_hls_stream(dir_ / "their-stream", 2, "320x240"));
    fs::copy_file(dir_ / "their-stream" / "seg0.ts", theirs);
    fs::permissions(theirs, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string their_video = read_file(theirs);
    const fs::path secret = dir_ / "private";
    fs::create_directories(secret / "hdl");
    fs::copy_file(dir_ / "stream" / "seg0.ts", secret / "hdl" / "clip.ts");
    fs::permissions(secret, fs::perms::owner_all);
    const std::string private_video = read_file(secret / "hdl" / "clip.ts");
    struct stat private_before {};
    ASSERT_EQ(::stat((secret / "hdl").c_str(), &private_before), 0);

    const std::string file_refused = "is not the one this download saved;";
    const std::string folder_refused = "is not the one this download saved into;";
    enum class Shared { group, sticky };  // 2775 root:other, or 1777 owned by the other user
    struct Row {
        const char* what;
        Shared shared;
        std::string action;   // in "shared", as the other user; empty: `person` does it
        const char* own_at;   // where the download's .ts lies afterwards, below "shared"
        bool theirs_at_name;  // the other user's video is at the download's .ts name
        const std::string& reason;
        void (*person)(const fs::path& ts);
    };
    const Row rows[] = {
        {"the .ts moved aside and the other user's put at its name", Shared::group,
         "mv cat/hdl/clip.ts cat/hdl/mine.ts && cp " + theirs.string() + " cat/hdl/clip.ts",
         "cat/hdl/mine.ts", true, file_refused, nullptr},
        {"the download folder moved aside and another made with the other user's .ts",
         Shared::group,
         "mv cat/hdl cat/hdl.old && mkdir cat/hdl && cp " + theirs.string() + " cat/hdl/clip.ts",
         "cat/hdl.old/clip.ts", true, folder_refused, nullptr},
        {"the download folder swapped in a sticky folder of the other user's", Shared::sticky,
         "mv cat/hdl cat/hdl.old && mkdir cat/hdl && cp " + theirs.string() + " cat/hdl/clip.ts",
         "cat/hdl.old/clip.ts", true, folder_refused, nullptr},
        {"the folder above swapped for a link to the person's private folder", Shared::group,
         "mv cat cat.old && ln -s " + secret.string() + " cat", "cat.old/hdl/clip.ts", false,
         folder_refused, nullptr},
        {"the folder above swapped in a sticky folder of the other user's", Shared::sticky,
         "mv cat cat.old && ln -s " + secret.string() + " cat", "cat.old/hdl/clip.ts", false,
         folder_refused, nullptr},
        {"the .ts given a second link", Shared::group, "", "cat/hdl/clip.ts", false, file_refused,
         [](const fs::path& ts) {
             fs::create_hard_link(ts, ts.parent_path() / "also.ts");
         }},
        {"the .ts given to the other user", Shared::group, "", "cat/hdl/clip.ts", false,
         file_refused,
         [](const fs::path& ts) {
             ASSERT_EQ(::chown(ts.c_str(), kOtherUser, kOtherUser), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path shared = dir_ / ("shared-" + std::to_string(&row - rows));
        const fs::path folder = shared / "cat" / "hdl";
        fs::create_directories(folder);
        for (const fs::path& f : {shared, shared / "cat", folder}) {
            const bool sticky = row.shared == Shared::sticky;
            const bool theirs_folder = sticky && f != folder;
            ASSERT_EQ(::chown(f.c_str(), theirs_folder ? kOtherUser : 0, kOtherUser), 0);
            ASSERT_EQ(::chmod(f.c_str(), sticky ? (theirs_folder ? 01777 : 0755) : 02775), 0);
        }
        fs::remove(ran);
        std::string own_video;
        at_conversion_start = [&] {
            own_video = read_file(folder / "clip.ts");
            if (row.person != nullptr) {
                row.person(folder / "clip.ts");
            } else {
                as_other_user("cd \"" + shared.string() + "\" && " + row.action);
            }
        };
        conversion_step_hook = run_at_conversion_start;
        const auto id = add_stream(folder, "clip.ts");
        const bool ended = wait_ended(id);
        conversion_step_hook = nullptr;
        ASSERT_TRUE(ended) << "the download never ended";
        ASSERT_FALSE(at_conversion_start) << "the conversion never started";

        const auto record = record_of(id);
        EXPECT_EQ(record.status, DownloadStatus::completed);
        EXPECT_EQ(record.file_name, "clip.ts");
        EXPECT_NE(record.error.value_or("").find(row.reason), std::string::npos)
            << record.error.value_or("no reason given");
        EXPECT_FALSE(fs::exists(ran)) << "ffmpeg ran";
        EXPECT_FALSE(own_video.empty());
        EXPECT_TRUE(fs::exists(shared / row.own_at)) << "the download's own .ts is gone";
        if (fs::exists(shared / row.own_at)) {
            EXPECT_EQ(read_file(shared / row.own_at), own_video);
        }
        if (row.theirs_at_name) {
            struct stat at_name {};
            EXPECT_EQ(::stat((folder / "clip.ts").c_str(), &at_name), 0)
                << "the other user's .ts is gone";
            EXPECT_EQ(at_name.st_uid, static_cast<uid_t>(kOtherUser));
            if (at_name.st_uid == static_cast<uid_t>(kOtherUser)) {
                EXPECT_EQ(read_file(folder / "clip.ts"), their_video);
            }
        }
        for (const fs::path& f :
             {shared / "cat" / "hdl", shared / "cat" / "hdl.old", shared / "cat.old" / "hdl"}) {
            if (fs::is_directory(f) && !fs::is_symlink(f.parent_path())) {
                EXPECT_FALSE(has_work_folder(f)) << f;
                EXPECT_FALSE(fs::exists(f / "clip.mp4")) << f;
            }
        }
        EXPECT_EQ(names_in(secret / "hdl"), std::set<std::string>{"clip.ts"});
        EXPECT_EQ(read_file(secret / "hdl" / "clip.ts"), private_video);
        struct stat private_after {};
        EXPECT_EQ(::stat((secret / "hdl").c_str(), &private_after), 0);
        EXPECT_EQ(private_after.st_mtim.tv_sec, private_before.st_mtim.tv_sec);
        EXPECT_EQ(private_after.st_mtim.tv_nsec, private_before.st_mtim.tv_nsec)
            << "the private folder was written in";
    }
}

// ffmpeg exits 0 but leaves a file that looks like an MP4 and holds no movie: the download
// stays completed with its .ts.
TEST_F(ConversionTest, HollowMp4KeepsTheTs) {
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    struct Case {
        const char* what;
        const char* bytes;  // printf format
    };
    const Case cases[] = {
        {"an empty movie box after the file type",
         "\\000\\000\\000\\020ftypisom\\000\\000\\000\\000\\000\\000\\000\\010moov"},
        {"a movie box header alone", "\\000\\000\\000\\010moov"},
        {"a 64-bit box size below its own header",
         "\\000\\000\\000\\001moov\\000\\000\\000\\000\\000\\000\\000\\010"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_script(dir_ / "hollow-ffmpeg", std::string("for a; do out=\"$a\"; done; printf '") +
                                                 c.bytes + "' > \"$out\"");
        use_ffmpeg((dir_ / "hollow-ffmpeg").string());
        const auto id = add_stream(dir_ / "downloads", "hollow.ts");
        ASSERT_TRUE(wait_ended(id));
        const auto record = record_of(id);
        EXPECT_EQ(record.status, DownloadStatus::completed);
        EXPECT_EQ(record.file_name, "hollow.ts");
        EXPECT_FALSE(fs::exists(dir_ / "downloads" / "hollow.mp4"));
        ASSERT_TRUE(remove_download(manager(), id, true).has_value());
    }
}

// ffmpeg stops because the disk is full: the download stays completed with its .ts, and the
// person is told that no .mp4 was made and why.
TEST_F(ConversionTest, DiskFullDuringTheConversionKeepsTheTsAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    write_script(dir_ / "full-ffmpeg",
                 "for a; do out=\"$a\"; done; head -c 1000 /dev/zero > \"$out\"; "
                 "echo \"av_interleaved_write_frame(): No space left on device\" >&2; exit 1");
    use_ffmpeg((dir_ / "full-ffmpeg").string());
    const auto id = add_stream(dir_ / "downloads", "full.ts");
    ASSERT_TRUE(wait_ended(id));
    const auto record = record_of(id);
    EXPECT_EQ(record.status, DownloadStatus::completed);
    EXPECT_EQ(record.file_name, "full.ts");
    EXPECT_TRUE(fs::exists(dir_ / "downloads" / "full.ts"));
    EXPECT_FALSE(fs::exists(dir_ / "downloads" / "full.mp4"));
    ASSERT_TRUE(record.error.has_value()) << "the person is not told";
    EXPECT_NE(record.error->find("no space"), std::string::npos) << *record.error;
    EXPECT_FALSE(has_work_folder(dir_ / "downloads"));
}

// The mount a conversion stops (from its placing step), for the hook.
struct PlacingStop {
    quillmar::test::DiskImage* disk = nullptr;
    std::optional<quillmar::test::StoppedMount> mount;
    std::atomic<bool> stopped{false};
};
PlacingStop* placing_stop = nullptr;

void stop_when_converted(std::string_view step) {
    if (placing_stop != nullptr && step == "converted" && !placing_stop->stopped) {
        placing_stop->mount.emplace(*placing_stop->disk);
        placing_stop->stopped = true;
    }
}

// ffmpeg's output is placed while the download's mount does not answer: that waits on the
// mount's own file work, and downloads elsewhere (spread over every engine thread) all finish
// meanwhile. Once the mount answers the .mp4 is there.
TEST_F(ConversionTest, PlacingOnAStoppedMountHoldsUpNoOtherDownload) {
    quillmar::test::DiskImage disk(quillmar::test::DiskKind::ext2_fuse, 16 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    fs::create_directories(disk / "films");
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    use_ffmpeg("/usr/bin/ffmpeg");
    Settings settings = snapshot_settings(manager());
    settings.max_parallel = 8;
    ASSERT_TRUE(update_settings(manager(), settings).has_value());
    PlacingStop stop{.disk = &disk};
    placing_stop = &stop;
    conversion_step_hook = stop_when_converted;
    const auto id = add_stream(disk / "films", "clip.ts");
    ASSERT_TRUE(wait_for_state(manager(), [&](ManagerState&) { return stop.stopped.load(); }))
        << "the conversion never reached its placing";

    std::vector<std::int64_t> others;
    for (int n = 0; n < 6; ++n) {
        const std::string name = "doc" + std::to_string(n) + ".bin";
        server_.serve_generated("/" + name, 64 * 1024, 40 + n);
        auto added = enter_new_download(
            manager(), test::new_download(server_.url("/" + name), name, dir_ / "downloads"), {});
        ASSERT_TRUE(added.has_value()) << added.error().engine_error_text();
        others.push_back(*added);
    }
    const bool all_done = wait_for_state(
        manager(),
        [&](ManagerState& s) {
            return std::all_of(others.begin(), others.end(), [&](std::int64_t other) {
                return s.records.at(other).status == DownloadStatus::completed &&
                       !s.is_running(other);
            });
        },
        20s);
    EXPECT_TRUE(all_done) << "a download elsewhere waited for the stopped mount";
    EXPECT_FALSE(stop.mount->rescued()) << "the mount had to answer for the others to finish";

    stop.mount->answer();
    EXPECT_TRUE(wait_ended(id));
    conversion_step_hook = nullptr;
    placing_stop = nullptr;
    const auto record = record_of(id);
    EXPECT_EQ(record.status, DownloadStatus::completed);
    EXPECT_EQ(record.file_name, "clip.mp4") << record.error.value_or("");
    EXPECT_TRUE(fs::exists(disk / "films" / "clip.mp4"));
    EXPECT_FALSE(has_work_folder(disk / "films"));
    close();
}

TEST(Mp4Check, WholeMoviesOnly) {
    auto box = [](const std::string& type, const std::string& body) {
        const std::uint32_t size = static_cast<std::uint32_t>(8 + body.size());
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8) {
            out += static_cast<char>((size >> shift) & 0xff);
        }
        return out + type + body;
    };
    auto large_box = [](const std::string& type, std::uint64_t size, const std::string& body) {
        std::string out("\0\0\0\1", 4);
        out += type;
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((size >> shift) & 0xff);
        }
        return out + body;
    };
    const std::string ftyp = box("ftyp", "isom" + std::string(4, '\0'));
    const std::string movie = box("moov", box("mvhd", std::string(100, '\0')) +
                                              box("trak", box("tkhd", std::string(84, '\0'))));
    const std::string data = box("mdat", std::string(64, 'x'));
    struct Case {
        const char* what;
        std::string bytes;
        bool whole;
    };
    const Case cases[] = {
        {"file type, movie, data", ftyp + movie + data, true},
        {"data first, movie last", ftyp + data + movie, true},
        {"last box sized to the end (0)", ftyp + movie + std::string("\0\0\0\0mdat", 8) + "xyz",
         true},
        {"64-bit size", ftyp + movie + large_box("mdat", 16 + 5, "12345"), true},
        {"empty", "", false},
        {"no movie", ftyp + data, false},
        {"empty movie box", ftyp + box("moov", "") + data, false},
        {"movie box header alone", box("moov", ""), false},
        {"movie without a track", ftyp + box("moov", box("mvhd", std::string(100, '\0'))), false},
        {"movie without a header", ftyp + box("moov", box("trak", "")), false},
        {"movie whose boxes overrun it",
         ftyp + box("moov", box("mvhd", std::string(100, '\0')) + box("trak", "").substr(0, 7)),
         false},
        {"64-bit size below 16", large_box("moov", 8, ""), false},
        {"64-bit size below 16, movie after", large_box("free", 15, "") + movie, false},
        {"cut short", ftyp + movie + data.substr(0, data.size() - 1), false},
        {"trailing bytes", ftyp + movie + "abc", false},
    };
    TempDir dir("quillmar-mp4-");
    for (const auto& c : cases) {
        const fs::path file = dir / "f.mp4";
        write_file(file, c.bytes);
        EXPECT_EQ(is_complete_mp4(file), c.whole) << c.what;
    }
}

// A file written at the .ts name while ffmpeg runs is not the file converted: it stays.
TEST_F(ConversionTest, FileWrittenAtTheTsNameMeanwhileStays) {
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    const fs::path ts = dir_ / "downloads" / "clip.ts";
    write_script(dir_ / "ffmpeg-then-replace", "/usr/bin/ffmpeg \"$@\" || exit 1\nrm -f '" +
                                                   ts.string() + "'\necho newer > '" + ts.string() +
                                                   "'");
    use_ffmpeg((dir_ / "ffmpeg-then-replace").string());
    const auto id = add_stream(dir_ / "downloads", "clip.ts");
    ASSERT_TRUE(wait_ended(id));
    EXPECT_EQ(record_of(id).file_name, "clip.mp4");
    EXPECT_TRUE(is_complete_mp4(dir_ / "downloads" / "clip.mp4"));
    EXPECT_EQ(read_file(ts), "newer\n");
    EXPECT_FALSE(has_work_folder(dir_ / "downloads"));
}

// The download folder is renamed while ffmpeg writes: the conversion's files are still removed,
// under the folder's new name.
TEST_F(ConversionTest, FolderRenamedDuringTheConversionKeepsNoTemporaryFiles) {
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    const fs::path folder = dir_ / "downloads" / "shows";
    const fs::path moved = dir_ / "downloads" / "shows-moved";
    for (const char* ending : {"exit 1", "exit 0"}) {
        SCOPED_TRACE(ending);
        fs::create_directories(folder);
        write_script(dir_ / "renaming-ffmpeg",
                     "for a; do out=\"$a\"; done\n/usr/bin/ffmpeg \"$@\" || exit 2\nmv '" +
                         folder.string() + "' '" + moved.string() + "'\n" + ending);
        use_ffmpeg((dir_ / "renaming-ffmpeg").string());
        const auto id = add_stream(folder, "clip.ts");
        ASSERT_TRUE(wait_ended(id));
        EXPECT_EQ(record_of(id).status, DownloadStatus::completed);
        for (const auto& name : names_in(moved)) {
            EXPECT_TRUE(name == "clip.ts" || name == "clip.ts.qmstate") << name;
        }
        fs::remove_all(moved);
        ASSERT_TRUE(remove_download(manager(), id, false).has_value());
    }
}

// What conversions of a run that was killed left in the folders of HLS downloads: the next start
// removes the private folders of this user, and nothing that only looks like one.
TEST_F(ConversionTest, NextStartRemovesOnlyOurOwnLeftoverWorkFolders) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as another user needs root";
    }
    const fs::path folder = dir_ / "downloads";
    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    ASSERT_TRUE(
        enter_new_download(manager(),
                           test::new_download(server_.url("/hls/index.m3u8"), "v.ts", folder,
                                              DownloadStatus::paused, DownloadKind::hls),
                           {})
            .has_value());
    close();

    auto make = [&](const std::string& name, fs::perms perms) {
        fs::create_directories(folder / name);
        write_file(folder / name / "video.mp4", "partial");
        fs::permissions(folder / name, perms);
    };
    const auto owner = fs::perms::owner_all;
    make(".qmconvert-dead01", owner);
    make(".qmconvert-shared", owner | fs::perms::group_all | fs::perms::others_all);
    make(".qmconvert-live01", owner);
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_NO_FATAL_FAILURE(as_other_user("mkdir -m 700 \"" + folder.string() +
                                          "/.qmconvert-others\" && echo theirs > \"" +
                                          folder.string() + "/.qmconvert-others/video.mp4\""));
    fs::create_directories(dir_ / "elsewhere");
    fs::permissions(dir_ / "elsewhere", owner);
    write_file(dir_ / "elsewhere" / "keep", "kept");
    fs::create_directory_symlink(dir_ / "elsewhere", folder / ".qmconvert-link01");
    // A conversion of another program running on this folder holds its folder locked.
    const int live = ::open((folder / ".qmconvert-live01").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    ASSERT_NO_FATAL_FAILURE(open(dir_ / "data"));
    ::close(live);
    EXPECT_FALSE(fs::exists(folder / ".qmconvert-dead01"));
    EXPECT_EQ(read_file(folder / ".qmconvert-shared" / "video.mp4"), "partial");
    EXPECT_EQ(read_file(folder / ".qmconvert-live01" / "video.mp4"), "partial");
    EXPECT_EQ(read_file(folder / ".qmconvert-others" / "video.mp4"), "theirs\n");
    EXPECT_TRUE(fs::is_symlink(folder / ".qmconvert-link01"));
    EXPECT_EQ(read_file(dir_ / "elsewhere" / "keep"), "kept");
}

// The manager is killed at each step between ffmpeg's end and the .ts's deletion, and at the
// moment the row says completed while the finished run's leftovers (the .ts and its resume
// state, or without a conversion the resume state alone) still wait to be cleared. Whatever the
// step, the next start leaves the row naming a whole file and no file that no row names, and the
// download ends as its file without fetching the stream again.
TEST_F(ConversionTest, KilledAtAnyStepLosesNothingAndLeavesNothing) {
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    struct Case {
        std::string step;
        std::string ffmpeg;  // "-": no conversion
        std::string file;    // what the download ends as
    };
    const Case cases[] = {{"converted", "/usr/bin/ffmpeg", "v.mp4"},
                          {"placed", "/usr/bin/ffmpeg", "v.mp4"},
                          {"recorded", "/usr/bin/ffmpeg", "v.mp4"},
                          {"held", "/usr/bin/ffmpeg", "v.mp4"},
                          {"held", "-", "v.ts"}};
    for (const Case& c : cases) {
        const std::string label = c.step + (c.ffmpeg == "-" ? ", no conversion" : "");
        SCOPED_TRACE(label);
        const fs::path data = dir_ / ("data-" + c.step + (c.ffmpeg == "-" ? "-ts" : ""));
        const fs::path folder = dir_ / "downloads";
        fs::remove_all(folder);
        runtime.block_on([&]() -> asio::awaitable<void> {
            platform::ChildOptions options;
            options.argv = {QUILLMAR_CONVERSION_CRASH_CHILD, data.string(), folder.string(),
                            server_.url("/hls/index.m3u8"),  c.ffmpeg,      c.step};
            options.stdout_mode = platform::ChildOutput::capture;
            const auto executor = co_await asio::this_coro::executor;
            auto child = platform::ChildProcess::start(executor, std::move(options));
            EXPECT_TRUE(child.has_value());
            if (!child) {
                co_return;
            }
            EXPECT_EQ(co_await child->read_stdout_line(),
                      std::optional<std::string>("stopped " + c.step));
            child->kill();
            EXPECT_EQ((co_await child->wait()).signal, SIGKILL);
        }());
        if (c.step == "held") {
            // Killed with the row saying completed and the leftovers still there.
            EXPECT_EQ(raw_column(data / "quillmar.db", "SELECT status FROM downloads"),
                      "completed");
            EXPECT_TRUE(fs::exists(folder / "v.ts.qmstate"));
        }
        server_.reset_records();

        ASSERT_NO_FATAL_FAILURE(open(data));
        // Nothing on the disk without a row that names it.
        const auto items = snapshot_downloads(manager());
        ASSERT_EQ(items.size(), 1u);
        const auto id = items[0].id;
        std::set<std::string> expected = {items[0].file_name};
        if (items[0].status != DownloadStatus::completed) {
            expected.insert(items[0].file_name + ".qmstate");
        }
        EXPECT_EQ(names_in(folder), expected);

        if (items[0].status != DownloadStatus::completed) {
            EXPECT_EQ(items[0].file_name, "v.ts");
            ASSERT_TRUE(resume_download(manager(), id).has_value());
            ASSERT_TRUE(wait_ended(id));
        }
        EXPECT_EQ(
            raw_column(data / "quillmar.db", "SELECT status || ' ' || file_name FROM downloads"),
            "completed " + c.file);
        if (c.file.ends_with(".mp4")) {
            EXPECT_TRUE(is_complete_mp4(folder / c.file));
        }
        EXPECT_EQ(names_in(folder), std::set<std::string>{c.file});
        EXPECT_EQ(server_.request_count("/hls/seg0.ts") + server_.request_count("/hls/seg1.ts"), 0u)
            << "fetched again";
        close();
    }
}

// The power fails right after the download completed as .mp4: whatever the disk kept, the file
// the row names is whole.
TEST_F(ConversionTest, PowerCutAfterTheConversionKeepsAWholeFile) {
    quillmar::test::DiskImage disk(quillmar::test::DiskKind::ext4, 64 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const fs::path folder = disk.path() / "downloads";
    ASSERT_NO_FATAL_FAILURE(open(disk.path() / "data"));
    use_ffmpeg("/usr/bin/ffmpeg");
    const auto id = add_stream(folder, "clip.ts");
    ASSERT_TRUE(wait_ended(id));
    ASSERT_EQ(record_of(id).file_name, "clip.mp4");
    // Another program flushes a file of its own, as happens all the time: the changes of names
    // made so far reach the disk with it.
    {
        const int other = ::open((disk.path() / "other").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::write(other, "x", 1), 1);
        ASSERT_EQ(::fsync(other), 0);
        ::close(other);
    }
    ASSERT_TRUE(disk.copy_device_to(dir_ / "after-power-cut.img"));
    close();

    quillmar::test::DiskImage after(dir_ / "after-power-cut.img");
    ASSERT_TRUE(after.mounted()) << after.why();
    const std::string row = raw_column(after.path() / "data" / "quillmar.db",
                                       "SELECT status || ' ' || file_name FROM downloads");
    const fs::path kept = after.path() / "downloads";
    if (row == "completed clip.mp4") {
        EXPECT_TRUE(is_complete_mp4(kept / "clip.mp4"));
    } else {
        ASSERT_EQ(row, "downloading clip.ts");
        EXPECT_GT(fs::file_size(kept / "clip.ts"), 0u);
    }
}

}  // namespace
}  // namespace quillmar::engine

namespace quillmar::engine {
namespace {

// A converted stream whose completed row waits on a held database is removed, its files kept or
// deleted: either way the conversion is settled then, and the next start (which looks into the
// folder for another stream's sake) deletes nothing the person kept. The .mp4 is no more open to
// others than any finished file, whatever the umask.
TEST_F(ConversionTest, RemovalWhileTheRowWaitsSettlesTheConversion) {
    const fs::path folder = dir_ / "downloads";
    const fs::path data = dir_ / "data";
    struct Case {
        const char* what;
        bool delete_files;
    };
    const Case cases[] = {{"files kept", false}, {"files deleted", true}};
    const mode_t umask_before = ::umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(open(data));
        ASSERT_NO_FATAL_FAILURE(use_ffmpeg("/usr/bin/ffmpeg"));
        // Another stream in the folder, so that the next start looks for leftovers there.
        ASSERT_TRUE(enter_new_download(
                        manager(),
                        test::new_download(server_.url("/hls/index.m3u8"), "other.ts", folder,
                                           DownloadStatus::paused, DownloadKind::hls),
                        {})
                        .has_value());
        manager().state.lock()->row_writer_armed = true;  // no retry lands the row meanwhile
        const std::uint32_t parallel =
            std::exchange(manager().state.lock()->settings.max_parallel, 0);
        const auto id = add_stream(folder, "clip.ts");
        {
            DatabaseHold hold(data / "quillmar.db");
            manager().state.lock()->settings.max_parallel = parallel;
            pump_queue(manager());
            ASSERT_TRUE(wait_for_state(
                manager(),
                [&](ManagerState& s) {
                    return s.records.at(id).status == DownloadStatus::completed &&
                           !s.is_running(id) && s.pending_rows.contains(id);
                },
                60s));
        }
        ASSERT_EQ(record_of(id).file_name, "clip.mp4");
        ASSERT_TRUE(is_complete_mp4(folder / "clip.mp4"));
        const std::string movie = read_file(folder / "clip.mp4");
        struct stat made {};
        ASSERT_EQ(::stat((folder / "clip.mp4").c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 0777 & ~0644, 0u) << "the .mp4 is open to others";
        ASSERT_TRUE(remove_download(manager(), id, c.delete_files).has_value());
        ASSERT_TRUE(test::wait_for_file_jobs(manager()));
        // A removal without its files settles the conversion by a file job after it answered.
        EXPECT_TRUE(wait_for_state(manager(), [&](ManagerState&) {
            return !has_work_folder(folder);
        })) << "the conversion is not settled";
        close();
        ASSERT_NO_FATAL_FAILURE(open(data));
        close();
        if (c.delete_files) {
            EXPECT_FALSE(fs::exists(folder / "clip.mp4"));
        } else {
            ASSERT_TRUE(fs::exists(folder / "clip.mp4")) << "the kept .mp4 was deleted";
            EXPECT_EQ(read_file(folder / "clip.mp4"), movie);
        }
        EXPECT_FALSE(fs::exists(folder / "clip.ts"));
        EXPECT_FALSE(fs::exists(folder / "clip.ts.qmstate"));
        EXPECT_FALSE(has_work_folder(folder));
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        fs::remove_all(data, ignored);
    }
    ::umask(umask_before);
}

}  // namespace
}  // namespace quillmar::engine
