// What a power cut during or right after a step on downloads leaves: a rename, a removal with
// files, a move on one file system and across two, the conversion of a finished stream. Each
// step runs in a child process, two ways:
// - logged (disk_log.hpp) and replayed under the strict model: at every cut point only what a
//   flush covers survives, a folder entry only through a flush of that folder;
// - on btrfs loop images copied right after the step returned, without a flush: btrfs keeps
//   changes that nobody flushed off the device until its next commit, so the copy is what a
//   power cut then leaves. The next start then runs on the copy.
// Either way the state must be one the next start can stand on: each row names files that are
// there, whole (or a note of the change says where they are), and every file in the download
// folders is owned by a row or a note.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/manager/post_process.hpp"
#include "engine/manager/tests/durable_step_files.hpp"
#include "engine/manager/tests/manager_fixture.hpp"
#include "platform/child_process.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/disk_log.hpp"
#include "tests/support/test_server.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::test::DiskImage;
using quillmar::test::DiskKind;
using quillmar::test::DiskTree;
using quillmar::test::read_file;
using quillmar::test::TempDir;
using quillmar::test::TestServer;

constexpr std::uint64_t kReplaySize = 64 * 1024;
constexpr std::uint64_t kImageSize = 3 * 1024 * 1024;

using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql` on the database at `db`, NULL as "".
Rows query(const fs::path& db, const std::string& sql) {
    Rows rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return rows;
}

// A download the checks know the bytes of.
struct Known {
    std::string url;
    std::map<std::string, std::string> finished;  // the file under each name a completed row
                                                  // may give
    std::string part;                             // a paused row's partial data
    std::string state;                            // and resume state
};

struct Folders {
    fs::path data;
    fs::path a;
    fs::path b;
};

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return path.string() + std::string(suffix);
}

// What is wrong with the state `tree` holds, the database in `data` read as it is on the disk
// now (the caller wrote the tree there). Empty when the next start can stand on it.
std::vector<std::string> problems_of(const DiskTree& tree, const Folders& folders,
                                     const std::vector<Known>& known) {
    std::vector<std::string> problems;
    const fs::path db = folders.data / "quillmar.db";
    const Rows rows = query(db, "SELECT id, url, status, save_dir, file_name FROM downloads");
    const Rows moves =
        query(db, "SELECT id, from_dir, from_name, to_dir, to_name, token FROM file_moves");
    const Rows pending = query(db, "SELECT id, save_dir, file_name FROM pending_deletions");
    std::map<std::string, std::vector<std::string>> move_of;
    for (const auto& move : moves) move_of[move[0]] = move;

    std::set<fs::path> owned;
    std::vector<std::string> prefixes;  // an unfinished download owns every name it starts
    const auto whole = [&](const fs::path& path, const std::string& bytes) {
        const auto* file = tree.find(path);
        return file != nullptr && file->bytes == bytes;
    };
    for (const auto& row : rows) {
        const std::string& id = row[0];
        const bool completed = row[2] == "completed";
        const fs::path place = fs::path(row[3]) / row[4];
        // The start deletes a state file left beside a completed download.
        for (const char* side : {"", ".qmpart", ".qmstate", ".qmstate.tmp"}) {
            if (completed || *side != '\0')
                owned.insert(with_suffix(place, side));
        }
        if (!completed) {
            prefixes.push_back(place.string());
            prefixes.push_back((place.parent_path() / ("." + row[4])).string());
        }
        std::vector<fs::path> places = {place};
        if (const auto it = move_of.find(id); it != move_of.end()) {
            const auto& move = it->second;
            const fs::path from = fs::path(move[1]) / move[2];
            const fs::path to = fs::path(move[3]) / move[4];
            places = {from, to};
            for (const char* side : {"", ".qmpart", ".qmstate"}) {
                owned.insert(with_suffix(from, side));
                owned.insert(with_suffix(to, side));
                owned.insert(fs::path(move[3]) / (".qmcopy-" + move[5] + side));
            }
        }
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&](const Known& k) { return k.url == row[1]; });
        if (found == known.end()) {
            continue;
        }
        bool ok = false;
        if (completed) {
            const auto bytes = found->finished.find(row[4]);
            if (bytes == found->finished.end()) {
                problems.push_back("a completed row names " + row[4] + ", a name of no file");
                continue;
            }
            for (const auto& path : places) ok = ok || whole(path, bytes->second);
        } else if (!found->part.empty()) {
            // With a move's note each file may be at either end: the next start brings it back
            // or finishes the move, file by file.
            const auto whole_somewhere = [&](std::string_view side, const std::string& bytes) {
                return std::any_of(places.begin(), places.end(), [&](const auto& at) {
                    return whole(with_suffix(at, side), bytes);
                });
            };
            ok = whole_somewhere(".qmpart", found->part) &&
                 whole_somewhere(".qmstate", found->state);
        } else {
            ok = true;  // a download still running: its own power-cut tests cover it
        }
        if (!ok) {
            problems.push_back("the row of " + row[1] + " says " + row[2] + " " + place.string() +
                               ", and its files are not whole there" +
                               (move_of.contains(id) ? " nor where its move note says" : ""));
        }
    }
    for (const auto& entry : pending) {
        const fs::path place = fs::path(entry[1]) / entry[2];
        for (const char* side : {"", ".qmpart", ".qmstate"}) owned.insert(with_suffix(place, side));
    }
    // A conversion's private folder and the files its note names by identity.
    std::set<std::string> noted_ids;
    std::vector<fs::path> work_folders;
    for (const auto& folder : tree.folders) {
        if (folder.filename().string().starts_with(".qmconvert-")) {
            work_folders.push_back(folder);
            if (const auto* note = tree.find(folder / "note")) {
                std::istringstream in(note->bytes);
                std::string device, inode;
                // By inode alone: btrfs gives a file system another device number at each mount.
                while (in >> device >> inode) noted_ids.insert(inode);
            }
        }
    }
    // The resume state of a converted input goes with it.
    for (const auto& [path, file] : tree.files) {
        if (noted_ids.contains(file.id.substr(file.id.find(':') + 1))) {
            owned.insert(with_suffix(path, ".qmstate"));
        }
    }
    for (const auto& [path, file] : tree.files) {
        const bool in_download_folder = path.parent_path() == folders.a ||
                                        path.parent_path() == folders.b ||
                                        path.parent_path().parent_path() == folders.a;
        if (!in_download_folder || owned.contains(path) ||
            noted_ids.contains(file.id.substr(file.id.find(':') + 1))) {
            continue;
        }
        if (std::any_of(work_folders.begin(), work_folders.end(),
                        [&](const fs::path& f) { return path.parent_path() == f; }) ||
            std::any_of(prefixes.begin(), prefixes.end(),
                        [&](const std::string& p) { return path.string().starts_with(p); })) {
            continue;
        }
        problems.push_back(path.string() + " (" + std::to_string(file.bytes.size()) +
                           " bytes) is owned by no row and no note");
    }
    return problems;
}

std::string shell_word(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void run_plain(const std::vector<std::string>& args) {
    std::string command;
    for (const auto& arg : args) command += shell_word(arg) + " ";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::vector<std::string> child_args(const Folders& folders, std::uint64_t size,
                                    const std::string& step,
                                    const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {QUILLMAR_DURABLE_STEP_CHILD, folders.data.string(),
                                     folders.a.string(),          folders.b.string(),
                                     std::to_string(size),        step};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<Known> setup_downloads(std::uint64_t size,
                                   const std::vector<std::string>& finished_names) {
    Known r{.url = quillmar::test::durable_url(true)};
    for (const auto& name : finished_names)
        r.finished[name] = quillmar::test::durable_bytes(true, size);
    Known p{.url = quillmar::test::durable_url(false),
            .part = quillmar::test::durable_bytes(false, size),
            .state = quillmar::test::durable_state()};
    return {r, p};
}

// The step replayed: logged once, then every cut point checked. Gives the count of cut points
// (and of the distinct states they leave).
struct Replayed {
    std::size_t cuts = 0;
    std::size_t states = 0;
    std::size_t bad = 0;
};

// Every cut point of `ops`, from `before`, checked.
Replayed check_every_cut(const DiskTree& before, const std::vector<quillmar::test::DiskOp>& ops,
                         const Folders& folders, const std::vector<Known>& known) {
    Replayed replayed;
    replayed.cuts = ops.size() + 1;
    // Past the last flush before a cut nothing more lasts: the states differ only after flushes.
    std::vector<std::size_t> cuts = {0};
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind == 'S' || ops[i].kind == 'D')
            cuts.push_back(i + 1);
    }
    replayed.states = cuts.size();
    for (const std::size_t cut : cuts) {
        const DiskTree tree = quillmar::test::strict_cut(before, ops, cut);
        quillmar::test::write_tree(tree);
        const auto problems = problems_of(tree, folders, known);
        if (problems.empty()) {
            continue;
        }
        if (++replayed.bad <= 3) {
            std::string text;
            for (const auto& p : problems) text += "\n  " + p;
            ADD_FAILURE() << "a cut after " << cut << " of " << ops.size()
                          << " logged calls leaves:" << text;
        }
    }
    EXPECT_EQ(replayed.bad, 0u) << replayed.bad << " of " << cuts.size()
                                << " distinct cut states are not consistent";
    std::cout << "[ cut points ] " << replayed.cuts << " (" << replayed.states
              << " distinct states), " << replayed.bad << " inconsistent\n";
    return replayed;
}

// Logs the step run by `args`, then checks every cut point of it.
Replayed replay_step(const Folders& folders, const std::vector<std::string>& args,
                     const std::vector<Known>& known, const fs::path& log) {
    const std::vector<fs::path> roots = {folders.data, folders.a, folders.b};
    ::sync();
    const DiskTree before = quillmar::test::snapshot_tree(roots);
    const int status = quillmar::test::run_logged(args, roots, log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the logged step failed";
    return check_every_cut(before, quillmar::test::read_disk_log(log), folders, known);
}

// A folder on another file system than the system's temporary folder, when there is one.
class OtherFileSystemDir {
  public:
    OtherFileSystemDir() {
        std::string pattern = "/dev/shm/quillmar-durable-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~OtherFileSystemDir() {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

bool same_device(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The steps on the two setup downloads, replayed.
struct Step {
    const char* name;
    const char* step;
    std::vector<std::string> finished_names;
    bool across;  // folder b on another file system
};

const Step kSteps[] = {
    {"rename", "rename", {"r.bin", "r2.bin"}, false},
    {"removal with files", "remove", {"r.bin"}, false},
    {"move on one file system", "move", {"r.bin"}, false},
    {"move across file systems", "move", {"r.bin"}, true},
};

TEST(DurableOrder, StrictReplayOfEveryCutLeavesRowsAndFilesAgreeing) {
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
        TempDir dir("quillmar-durable-");
        const fs::path root = fs::canonical(dir.path());
        OtherFileSystemDir other;
        Folders folders{.data = root / "data", .a = root / "a", .b = root / "b"};
        if (s.across) {
            if (other.path().empty() || same_device(other.path(), root)) {
                ADD_FAILURE() << "no second file system at /dev/shm";
                continue;
            }
            folders.b = fs::canonical(other.path()) / "b";
        }
        fs::create_directories(folders.a);
        fs::create_directories(folders.b);
        ASSERT_NO_FATAL_FAILURE(run_plain(child_args(folders, kReplaySize, "setup")));
        const auto known = setup_downloads(kReplaySize, s.finished_names);
        std::cout << "[ step ] " << s.name << "\n";
        replay_step(folders, child_args(folders, kReplaySize, s.step), known, root / "disk.log");
    }
}

// The bytes of the stream `folder` holds, as one .ts file.
std::string stream_bytes(const fs::path& folder) {
    std::istringstream playlist(read_file(folder / "index.m3u8"));
    std::string line, bytes;
    while (std::getline(playlist, line)) {
        if (!line.empty() && line[0] != '#')
            bytes += read_file(folder / line);
    }
    return bytes;
}

TEST(DurableOrder, StrictReplayOfEveryCutOfAConversion) {
    TempDir dir("quillmar-durable-convert-");
    const fs::path root = fs::canonical(dir.path());
    TestServer server;
    ASSERT_NO_FATAL_FAILURE(test::make_hls_stream(root / "stream"));
    server.serve_directory("/s", root / "stream");
    const Folders folders{.data = root / "data", .a = root / "a", .b = root / "b"};
    for (const auto& folder : {folders.data, folders.a, folders.b}) fs::create_directories(folder);
    const std::string url = server.url("/s/index.m3u8");
    Known stream{.url = url};
    stream.finished["v.ts"] = stream_bytes(root / "stream");
    // The .mp4's bytes are known once the logged run made it: the cuts are checked against
    // them. Until then the name maps to bytes no file has.
    stream.finished["v.mp4"] = "?";
    std::vector<Known> known = {stream};
    ::sync();
    const std::vector<fs::path> roots = {folders.data, folders.a, folders.b};
    const DiskTree before = quillmar::test::snapshot_tree(roots);
    const auto log = root / "disk.log";
    const int status = quillmar::test::run_logged(
        child_args(folders, 0, "convert", {url, "/usr/bin/ffmpeg"}), roots, log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the logged conversion failed";
    ASSERT_TRUE(fs::exists(folders.a / "v.mp4"));
    known[0].finished["v.mp4"] = read_file(folders.a / "v.mp4");
    ASSERT_TRUE(is_complete_mp4(folders.a / "v.mp4"));

    check_every_cut(before, quillmar::test::read_disk_log(log), folders, known);
}

// Runs `args` until it says "done" (it then waits), runs `then`, and kills it.
void run_until_done(const std::vector<std::string>& args, const std::function<void()>& then) {
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    runtime.block_on([&]() -> asio::awaitable<void> {
        platform::ChildOptions options;
        options.argv = args;
        options.extra_env = {{"DURABLE_STEP_WAIT", "1"}};
        options.stdout_mode = platform::ChildOutput::capture;
        const auto executor = co_await asio::this_coro::executor;
        auto child = platform::ChildProcess::start(executor, std::move(options));
        EXPECT_TRUE(child.has_value());
        if (!child) {
            co_return;
        }
        const auto line = co_await child->read_stdout_line();
        EXPECT_EQ(line, std::optional<std::string>("done"));
        if (line == std::optional<std::string>("done")) {
            then();
        }
        child->kill();
        (void)co_await child->wait();
    }());
}

struct ImageStep {
    const char* name;
    const char* step;
    std::vector<std::string> finished_names;
    bool across;  // folder b on a second image
};

const ImageStep kImageSteps[] = {
    {"rename", "rename", {"r.bin", "r2.bin"}, false},
    {"removal with files", "remove", {"r.bin"}, false},
    {"move on one file system", "move", {"r.bin"}, false},
    {"move across file systems", "move", {"r.bin"}, true},
    {"conversion", "convert", {"v.ts", "v.mp4"}, false},
};

// The step on btrfs, the images copied the moment it returned; the copies then mounted in
// place of the disks, and the next start run on them.
TEST(DurableOrder, BtrfsImageCopiedRightAfterTheStepStartsConsistent) {
    for (const ImageStep& s : kImageSteps) {
        SCOPED_TRACE(s.name);
        std::cout << "[ step ] " << s.name << "\n";
        DiskImage disk(DiskKind::btrfs, 256 << 20);
        if (!disk.mounted()) {
            GTEST_SKIP() << disk.why();
        }
        std::optional<DiskImage> second;
        if (s.across) {
            second.emplace(DiskKind::btrfs, 256 << 20);
            ASSERT_TRUE(second->mounted()) << second->why();
        }
        TempDir copies("quillmar-durable-copies-");
        const Folders folders{
            .data = disk / "data", .a = disk / "a", .b = s.across ? *second / "b" : disk / "b"};
        for (const auto& folder : {folders.data, folders.a, folders.b}) {
            fs::create_directories(folder);
        }
        std::vector<Known> known;
        std::vector<std::string> args;
        TestServer server;
        const bool converting = std::string_view(s.step) == "convert";
        if (converting) {
            ASSERT_NO_FATAL_FAILURE(test::make_hls_stream(copies / "stream"));
            server.serve_directory("/s", copies / "stream");
            Known stream{.url = server.url("/s/index.m3u8")};
            stream.finished["v.ts"] = stream_bytes(copies / "stream");
            known = {stream};
            args = child_args(folders, 0, "convert", {stream.url, "/usr/bin/ffmpeg"});
        } else {
            ASSERT_NO_FATAL_FAILURE(run_plain(child_args(folders, kImageSize, "setup")));
            known = setup_downloads(kImageSize, s.finished_names);
            args = child_args(folders, kImageSize, s.step);
        }
        ::sync();

        bool copied = false;
        run_until_done(args, [&] {
            if (converting) {
                known[0].finished["v.mp4"] = read_file(folders.a / "v.mp4");
            }
            copied = disk.copy_device_to(copies / "a.img") &&
                     (!second || second->copy_device_to(copies / "b.img"));
        });
        ASSERT_TRUE(copied) << "the images could not be copied";
        ASSERT_TRUE(disk.mount_copy_in_place(copies / "a.img")) << disk.why();
        if (second) {
            ASSERT_TRUE(second->mount_copy_in_place(copies / "b.img")) << second->why();
        }
        const std::vector<fs::path> roots = {folders.data, folders.a, folders.b};
        {
            SCOPED_TRACE("as the power cut left the disk");
            for (const auto& p :
                 problems_of(quillmar::test::snapshot_tree(roots), folders, known)) {
                ADD_FAILURE() << p;
            }
        }
        {
            SCOPED_TRACE("after the next start");
            auto opened =
                open_manager(folders.data.string(), folders.a.string(), test::small_runtime());
            ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
            EXPECT_TRUE(test::wait_for_state(
                *opened->manager, [](ManagerState& st) { return st.reserved_names.empty(); }, 60s));
            opened->runtime->shutdown();
            for (const auto& p :
                 problems_of(quillmar::test::snapshot_tree(roots), folders, known)) {
                ADD_FAILURE() << p;
            }
            const fs::path db = folders.data / "quillmar.db";
            EXPECT_TRUE(query(db, "SELECT id FROM file_moves").empty()) << "a move note stays";
            EXPECT_TRUE(query(db, "SELECT id FROM pending_deletions").empty())
                << "a deletion note stays";
        }
    }
}

}  // namespace
}  // namespace quillmar::engine
