// The strict model of a power cut, on what a real process (python3, through the C library the
// logging library wraps) does to a folder: only what a flush that returned covers is left.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>
#include <string>

#include "tests/support/content.hpp"
#include "tests/support/disk_log.hpp"

namespace quillmar::test {
namespace {

namespace fs = std::filesystem;

// The files (by path below the folder) and their bytes.
std::map<std::string, std::string> files_of(const DiskTree& tree, const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& [path, file] : tree.files) {
        files[path.lexically_relative(root).string()] = file.bytes;
    }
    return files;
}

struct Case {
    const char* name;
    // Python, run in the folder with `d(path)` flushing a folder and `f(path, bytes)` making a
    // file, its data flushed.
    const char* code;
    std::map<std::string, std::string> after;  // at the end of the log
};

const char* const kHelpers =
    "import os\n"
    "def d(p):\n"
    "    fd = os.open(p, os.O_RDONLY | os.O_DIRECTORY); os.fsync(fd); os.close(fd)\n"
    "def f(p, b, flush=True):\n"
    "    fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644); os.write(fd, b)\n"
    "    if flush: os.fsync(fd)\n"
    "    os.close(fd)\n";

TEST(StrictCut, KeepsOnlyWhatAFlushCovers) {
    const Case cases[] = {
        {"a new file, nothing flushed", "f('n', b'x', False)", {{"old", "o"}}},
        {"a new file, its data flushed but not its folder", "f('n', b'x')", {{"old", "o"}}},
        {"a new file, its folder flushed but not its data",
         "f('n', b'x', False); d('.')",
         {{"n", ""}, {"old", "o"}}},
        {"a new file, both flushed", "f('n', b'x'); d('.')", {{"n", "x"}, {"old", "o"}}},
        {"an unlink, its folder not flushed", "os.unlink('old')", {{"old", "o"}}},
        {"an unlink, its folder flushed", "os.unlink('old'); d('.')", {}},
        {"a rename in one folder, not flushed", "os.rename('old', 'new')", {{"old", "o"}}},
        {"a rename in one folder, flushed", "os.rename('old', 'new'); d('.')", {{"new", "o"}}},
        {"a rename between folders, only the new one flushed",
         "os.mkdir('sub'); d('.'); os.rename('old', 'sub/new'); d('sub')",
         {{"old", "o"}}},
        {"a rename between folders, both flushed",
         "os.mkdir('sub'); d('.'); os.rename('old', 'sub/new'); d('sub'); d('.')",
         {{"sub/new", "o"}}},
        {"a file in a new folder whose parent was not flushed",
         "os.mkdir('sub'); f('sub/n', b'x'); d('sub')",
         {{"old", "o"}}},
        {"a file rewritten in place, not flushed", "f('old', b'new', False)", {{"old", "o"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("quillmar-strict-cut-");
        const fs::path root = fs::canonical(dir.path()) / "folder";
        fs::create_directory(root);
        write_file(root / "old", "o");
        ::sync();
        const DiskTree before = snapshot_tree({root});
        const std::string code =
            std::string(kHelpers) + "os.chdir('" + root.string() + "')\n" + c.code + "\n";
        const int status = run_logged({"/usr/bin/python3", "-c", code}, root, dir / "disk.log");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << code;
        const auto ops = read_disk_log(dir / "disk.log");
        EXPECT_EQ(files_of(strict_cut(before, ops, ops.size()), root), c.after);
        // Before any call nothing changed, whatever the log holds.
        EXPECT_EQ(files_of(strict_cut(before, ops, 0), root),
                  (std::map<std::string, std::string>{{"old", "o"}}));
    }
}

// A flush that has begun but not returned covers nothing yet: the log holds it only once it
// returned, and a cut before that loses what it would have covered.
TEST(StrictCut, AFlushCountsOnlyOnceItReturned) {
    TempDir dir("quillmar-strict-cut-");
    const fs::path root = fs::canonical(dir.path()) / "folder";
    fs::create_directory(root);
    ::sync();
    const DiskTree before = snapshot_tree({root});
    const std::string code =
        std::string(kHelpers) + "os.chdir('" + root.string() + "')\nf('n', b'x')\nd('.')\n";
    ASSERT_EQ(run_logged({"/usr/bin/python3", "-c", code}, root, dir / "disk.log"), 0);
    const auto ops = read_disk_log(dir / "disk.log");
    ASSERT_FALSE(ops.empty());
    ASSERT_EQ(ops.back().kind, 'D');
    EXPECT_TRUE(files_of(strict_cut(before, ops, ops.size() - 1), root).empty());
    EXPECT_EQ(files_of(strict_cut(before, ops, ops.size()), root),
              (std::map<std::string, std::string>{{"n", "x"}}));
}

}  // namespace
}  // namespace quillmar::test
