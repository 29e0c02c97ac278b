// A download process killed with SIGKILL at any moment leaves side files that the next run
// resumes from, and the final file is byte-identical.
#include "core/download/task_state.hpp"
#include "tests/support/content.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

// Declared here so that posix_spawn can hand the test's own environment to each child process.
extern char** environ;

namespace quillmar::core {
namespace {

using quillmar::test::content_sha256;
using quillmar::test::Fault;
using quillmar::test::TempDir;
using quillmar::test::TestServer;

// Spawns the child with the URL, the folder, a fixed "4" and, when given, a name, and returns its
// pid; a failed spawn only marks the test failed and returns a pid of 0.
pid_t start_child(const std::string& url, const std::filesystem::path& folder,
                  std::optional<std::string> name = std::nullopt) {
    std::vector<std::string> args = {QUILLMAR_FETCH_CHILD, url, folder.string(), "4"};
    if (name) {
        args.push_back(*name);
    }
    // The pointers come from the strings in `args`, which must outlive the spawn; the trailing
    // nullptr ends the list as posix_spawn requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// Blocks until the child ends and returns the raw status, so callers can tell a kill (WIFSIGNALED)
// from a normal exit (WIFEXITED).
int wait_child(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(CrashResume, KilledProcessesResumeByteExact) {
    TestServer server(quillmar::test::TestServerOptions{.threads = 4});
    TempDir dir("quillmar-crash-");
    const std::uint64_t size = 12 * 1048576;
    server.serve_generated("/crash.bin", size, 77);
    // Slow enough to be killed part-way: each connection at 2 MiB/s.
    server.add_fault("/crash.bin", Fault{.request = 1, .throttle_bytes_per_second = 2 * 1048576});

    const auto state = dir / "crash.bin.qmstate";
    std::uint64_t kills = 0;
    // Each round kills a fresh child that resumes from the side files the last one left. It waits
    // for half the threshold in new body bytes: 4u << 20 waits for 2 MiB more sent in this round.
    for (std::uint64_t threshold : {1u << 20, 4u << 20, 7u << 20}) {
        const auto sent_before = server.body_bytes_sent();
        const pid_t pid = start_child(server.url("/crash.bin"), dir.path());
        // The deadline keeps a stalled server from hanging the loop; the kill comes either way.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.body_bytes_sent() - sent_before < threshold / 2 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(pid, SIGKILL);
        const int status = wait_child(pid);
        // A child that finished on its own proves nothing about resuming after a crash.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
        ++kills;
        // Whatever moment the kill hit, the state file is a whole record.
        if (std::filesystem::exists(state)) {
            auto loaded = load_task_state(state);
            ASSERT_TRUE(loaded) << loaded.error().to_string();
            EXPECT_EQ((*loaded)->size, size);
        }
        // A restarted run must take up the existing side files, not pick a new "(1)" name beside
        // them.
        EXPECT_FALSE(std::filesystem::exists(dir / "crash (1).bin.qmpart"));
    }
    EXPECT_EQ(kills, 3u);

    // Without the throttle the last run goes to the end, so its exit code and the file's hash can
    // be checked.
    server.clear_faults("/crash.bin");
    const pid_t pid = start_child(server.url("/crash.bin"), dir.path());
    const int status = wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(quillmar::test::sha256_file(dir / "crash.bin"), content_sha256(77, size));
    // A completed download leaves neither the state record nor the partial-data file behind.
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_FALSE(std::filesystem::exists(dir / "crash.bin.qmpart"));
}

// A single stream keeps no record, so a crash leaves a bare partial-data file. The download
// that carries the name discards it on its next run and keeps its name.
TEST(CrashResume, KilledSingleStreamKeepsItsName) {
    TestServer server;
    TempDir dir("quillmar-crash-");
    const std::uint64_t size = 4 * 1048576;
    server.serve_generated("/stream.bin", size, 78,
                           quillmar::test::ResourceOptions{.accept_ranges = false});
    // The throttled answer keeps the single stream slow enough to be killed part-way through.
    server.add_fault("/stream.bin", Fault{.request = 2, .throttle_bytes_per_second = 1048576});

    const pid_t pid = start_child(server.url("/stream.bin"), dir.path(), "stream.bin");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto part = dir / "stream.bin.qmpart";
    // Returns 0 while the partial file does not exist yet, since file_size then reports an error
    // through `ec`.
    auto written = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(part, ec);
        return ec ? 0 : n;
    };
    while (written() < 300000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(wait_child(pid))) << "the child ended before it was killed";
    ASSERT_TRUE(std::filesystem::exists(part));
    ASSERT_FALSE(std::filesystem::exists(dir / "stream.bin.qmstate"));

    server.clear_faults("/stream.bin");
    // The same name is passed again, so the rerun meets the bare partial file left by the killed
    // child.
    const int status = wait_child(start_child(server.url("/stream.bin"), dir.path(), "stream.bin"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // No "(1)" file: the leftover partial data was discarded and the name kept.
    EXPECT_FALSE(std::filesystem::exists(dir / "stream (1).bin"));
    EXPECT_FALSE(std::filesystem::exists(part));
    ASSERT_TRUE(std::filesystem::exists(dir / "stream.bin"));
    EXPECT_EQ(quillmar::test::sha256_file(dir / "stream.bin"), content_sha256(78, size));
}

}  // namespace
}  // namespace quillmar::core
