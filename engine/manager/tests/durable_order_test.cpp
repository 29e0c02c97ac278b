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
// A third way fails the flushes of the folder the step puts its result in (a shim in the child):
// the step then fails, and loses nothing.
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
                std::string line, device, inode;
                // By inode alone: btrfs gives a file system another device number at each mount.
                while (std::getline(in, line)) {
                    std::istringstream fields(line);
                    if (fields >> device >> inode)
                        noted_ids.insert(inode);
                }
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
                                        path.parent_path().parent_path() == folders.a ||
                                        path.parent_path().parent_path() == folders.b;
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

struct Step {
    const char* name;
    const char* step;
    std::vector<std::string> finished_names;  // the names a completed row may give
    bool across;                              // folder b on another file system
    bool new_folder = false;                  // moved into a folder made in b by the move
};

const Step kSteps[] = {
    {"rename", "rename", {"r.bin", "r2.bin"}, false},
    {"removal with files", "remove", {"r.bin"}, false},
    {"move on one file system", "move", {"r.bin"}, false},
    {"move across file systems", "move", {"r.bin"}, true},
    {"move into a folder the move makes", "move", {"r.bin"}, false, true},
    {"conversion", "convert", {"v.ts", "v.mp4"}, false},
};

bool converts(const Step& s) {
    return std::string_view(s.step) == "convert";
}

// The downloads a step works on, made in `folders` (for a conversion, the stream it fetches,
// served from `scratch`), and the child's command line for the step.
struct Prepared {
    std::vector<std::string> args;
    std::vector<Known> known;
};

void prepare_step(const Step& s, const Folders& folders, std::uint64_t size, TestServer& server,
                  const fs::path& scratch, Prepared& out) {
    if (converts(s)) {
        ASSERT_NO_FATAL_FAILURE(test::make_hls_stream(scratch / "stream"));
        server.serve_directory("/s", scratch / "stream");
        Known stream{.url = server.url("/s/index.m3u8")};
        stream.finished["v.ts"] = stream_bytes(scratch / "stream");
        // Known once the step made it; until then no file has these bytes.
        stream.finished["v.mp4"] = "?";
        out.known = {stream};
        out.args = child_args(folders, 0, "convert", {stream.url, "/usr/bin/ffmpeg"});
        return;
    }
    ASSERT_NO_FATAL_FAILURE(run_plain(child_args(folders, size, "setup")));
    Known r{.url = quillmar::test::durable_url(true)};
    for (const auto& name : s.finished_names) {
        r.finished[name] = quillmar::test::durable_bytes(true, size);
    }
    Known p{.url = quillmar::test::durable_url(false),
            .part = quillmar::test::durable_bytes(false, size),
            .state = quillmar::test::durable_state()};
    out.known = {r, p};
    Folders target = folders;
    if (s.new_folder) {
        target.b = folders.b / "new";
    }
    out.args = child_args(target, size, s.step);
}

// Right after the step: the .mp4 a conversion made is the one the rows may name.
void note_made_files(const Step& s, const Folders& folders, std::vector<Known>& known) {
    if (converts(s)) {
        const auto mp4 = folders.a / "v.mp4";
        EXPECT_TRUE(is_complete_mp4(mp4)) << "the conversion made no .mp4";
        known[0].finished["v.mp4"] = fs::exists(mp4) ? read_file(mp4) : "?";
    }
}

void expect_consistent(const std::vector<std::string>& problems) {
    if (!problems.empty()) {
        std::string text;
        for (const auto& p : problems) text += "\n  " + p;
        ADD_FAILURE() << "the state is not one to start from:" << text;
    }
}

// Cut points, distinct states among them, and how many of those were not consistent.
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
        if (!problems.empty() && ++replayed.bad <= 3) {
            SCOPED_TRACE("a cut after " + std::to_string(cut) + " of " +
                         std::to_string(ops.size()) + " logged calls");
            expect_consistent(problems);
        }
    }
    EXPECT_EQ(replayed.bad, 0u) << replayed.bad << " of " << cuts.size()
                                << " distinct cut states are not consistent";
    return replayed;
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

// The step's folders below `root`, its new folder on tmpfs when the step moves across file
// systems (a rename there from the temporary folder fails, so the move copies). False, with a
// failure added, when there is no second file system.
bool make_folders(const Step& s, const fs::path& root, const OtherFileSystemDir& other,
                  Folders& folders) {
    folders = Folders{.data = root / "data", .a = root / "a", .b = root / "b"};
    if (s.across) {
        if (other.path().empty() || same_device(other.path(), root)) {
            ADD_FAILURE() << "no second file system at /dev/shm";
            return false;
        }
        folders.b = fs::canonical(other.path()) / "b";
    }
    for (const auto& folder : {folders.data, folders.a, folders.b}) {
        fs::create_directories(folder);
    }
    return true;
}

// Each step logged once, then every cut point of its log replayed under the strict model.
TEST(DurableOrder, StrictReplayOfEveryCutLeavesRowsAndFilesAgreeing) {
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
        TempDir dir("quillmar-durable-");
        const fs::path root = fs::canonical(dir.path());
        OtherFileSystemDir other;
        Folders folders;
        if (!make_folders(s, root, other, folders)) {
            continue;
        }
        TestServer server;
        Prepared prepared;
        ASSERT_NO_FATAL_FAILURE(prepare_step(s, folders, kReplaySize, server, root, prepared));

        const std::vector<fs::path> roots = {folders.data, folders.a, folders.b};
        ::sync();
        const DiskTree before = quillmar::test::snapshot_tree(roots);
        const int status = quillmar::test::run_logged(prepared.args, roots, root / "disk.log");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the logged step failed";
        note_made_files(s, folders, prepared.known);
        const Replayed replayed = check_every_cut(
            before, quillmar::test::read_disk_log(root / "disk.log"), folders, prepared.known);
        std::cout << "[ " << s.name << " ] " << replayed.cuts << " cut points, " << replayed.states
                  << " distinct states, " << replayed.bad << " inconsistent\n";
    }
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

// Each step on btrfs, the images copied the moment it returned; the copies then mounted in
// place of the disks, and the next start run on them.
TEST(DurableOrder, BtrfsImageCopiedRightAfterTheStepStartsConsistent) {
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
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
        TestServer server;
        Prepared prepared;
        ASSERT_NO_FATAL_FAILURE(
            prepare_step(s, folders, kImageSize, server, copies.path(), prepared));
        ::sync();

        bool copied = false;
        run_until_done(prepared.args, [&] {
            copied = disk.copy_device_to(copies / "a.img") &&
                     (!second || second->copy_device_to(copies / "b.img"));
            note_made_files(s, folders, prepared.known);
        });
        ASSERT_TRUE(copied) << "the images could not be copied";
        ASSERT_TRUE(disk.mount_copy_in_place(copies / "a.img")) << disk.why();
        if (second) {
            ASSERT_TRUE(second->mount_copy_in_place(copies / "b.img")) << second->why();
        }
        const std::vector<fs::path> roots = {folders.data, folders.a, folders.b};
        std::size_t found = 0;
        {
            SCOPED_TRACE("as the power cut left the disk");
            const auto problems =
                problems_of(quillmar::test::snapshot_tree(roots), folders, prepared.known);
            found = problems.size();
            expect_consistent(problems);
        }
        SCOPED_TRACE("after the next start");
        auto opened =
            open_manager(folders.data.string(), folders.a.string(), test::small_runtime());
        ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
        EXPECT_TRUE(test::wait_for_start_checks(*opened->manager, 60s));
        EXPECT_TRUE(test::wait_for_state(
            *opened->manager, [](ManagerState& st) { return st.reserved_names.empty(); }, 60s));
        opened->runtime->shutdown();
        const auto problems =
            problems_of(quillmar::test::snapshot_tree(roots), folders, prepared.known);
        std::cout << "[ " << s.name << " ] on btrfs: " << found << " problems in the copy, "
                  << problems.size() << " after the next start\n";
        expect_consistent(problems);
        const fs::path db = folders.data / "quillmar.db";
        EXPECT_TRUE(query(db, "SELECT id FROM file_moves").empty()) << "a move note stays";
        EXPECT_TRUE(query(db, "SELECT id FROM pending_deletions").empty())
            << "a deletion note stays";
    }
}

// A folder flush that fails with EIO (in the step's child only, for the folder the step puts
// its result in) is a failure: a move says so and its downloads stay where their rows name them,
// whole; a conversion leaves the download its .ts, the row naming it and no .mp4 beside it.
TEST(DurableOrder, AFolderFlushThatFailsIsAFailureAndLosesNothing) {
    const std::set<std::string_view> steps = {"move on one file system", "move across file systems",
                                              "conversion"};
    for (const Step& s : kSteps) {
        if (!steps.contains(s.name)) {
            continue;
        }
        SCOPED_TRACE(s.name);
        TempDir dir("quillmar-flush-fails-");
        const fs::path root = fs::canonical(dir.path());
        OtherFileSystemDir other;
        Folders folders;
        if (!make_folders(s, root, other, folders)) {
            continue;
        }
        TestServer server;
        Prepared prepared;
        ASSERT_NO_FATAL_FAILURE(prepare_step(s, folders, kReplaySize, server, root, prepared));
        // Where the step's result goes: the new folder, or the conversion's private folder.
        const fs::path failing = converts(s) ? folders.a / ".qmconvert-*" : folders.b;
        const int status = quillmar::test::run_with_folder_flush_failing(prepared.args, {failing});
        ASSERT_TRUE(WIFEXITED(status)) << "the step's child crashed";
        const fs::path db = folders.data / "quillmar.db";
        if (converts(s)) {
            const Known& stream = prepared.known[0];
            EXPECT_EQ(query(db, "SELECT file_name, status FROM downloads"),
                      (Rows{{"v.ts", "completed"}}));
            EXPECT_TRUE(fs::exists(folders.a / "v.ts") &&
                        read_file(folders.a / "v.ts") == stream.finished.at("v.ts"))
                << "the .ts is not whole";
            EXPECT_FALSE(fs::exists(folders.a / "v.mp4")) << "an .mp4 no row names";
            continue;
        }
        EXPECT_NE(WEXITSTATUS(status), 0) << "the move reported success";
        for (const auto& row : query(db, "SELECT save_dir FROM downloads")) {
            EXPECT_EQ(row, std::vector<std::string>{folders.a.string()});
        }
        const Known& r = prepared.known[0];
        const Known& p = prepared.known[1];
        const fs::path finished = folders.a / quillmar::test::durable_name(true);
        const fs::path paused = folders.a / quillmar::test::durable_name(false);
        EXPECT_TRUE(fs::exists(finished) && read_file(finished) == r.finished.at("r.bin"))
            << "the finished file is not whole in its folder";
        EXPECT_TRUE(fs::exists(with_suffix(paused, ".qmpart")) &&
                    read_file(with_suffix(paused, ".qmpart")) == p.part)
            << "the partial data is not whole in its folder";
        EXPECT_TRUE(fs::exists(with_suffix(paused, ".qmstate")) &&
                    read_file(with_suffix(paused, ".qmstate")) == p.state)
            << "the resume state is not in its folder";
    }
}

// A removal with files whose deletions fail with EIO (in the removal's child only) answers as a
// removal does, but keeps the note of what is to go; the next start deletes the files.
TEST(DurableOrder, ADeletionThatFailsIsDoneByTheNextStart) {
    TempDir dir("quillmar-unlink-fails-");
    const fs::path root = fs::canonical(dir.path());
    const Folders folders{.data = root / "data", .a = root / "a", .b = root / "b"};
    fs::create_directories(folders.a);
    fs::create_directories(folders.b);
    constexpr std::uint64_t kSize = 2 * 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(run_plain(child_args(folders, kSize, "setup")));
    const fs::path finished = folders.a / quillmar::test::durable_name(true);
    const fs::path paused = folders.a / quillmar::test::durable_name(false);
    const std::vector<fs::path> files = {finished, with_suffix(paused, ".qmpart"),
                                         with_suffix(paused, ".qmstate")};

    const int status = quillmar::test::run_with_unlink_failing(
        child_args(folders, kSize, "remove-once"), {folders.a});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the removal failed";
    const fs::path db = folders.data / "quillmar.db";
    EXPECT_TRUE(query(db, "SELECT id FROM downloads").empty());
    EXPECT_EQ(query(db, "SELECT id FROM pending_deletions").size(), 2u)
        << "the notes of the files still to go were dropped";
    for (const fs::path& file : files) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }

    auto opened = open_manager(folders.data.string(), folders.a.string(), test::small_runtime());
    ASSERT_TRUE(opened.has_value()) << opened.error().engine_error_text();
    EXPECT_TRUE(test::wait_for_state(*opened->manager, [](ManagerState& state) {
        return state.reserved_names.empty();
    })) << "the next start did not finish the deletion";
    opened->runtime->shutdown();
    for (const fs::path& file : files) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
    EXPECT_TRUE(query(db, "SELECT id FROM pending_deletions").empty());
}

}  // namespace
}  // namespace quillmar::engine
