// Races with another local user in a group folder (mode 2775) both can write: while the person's
// engine finishes a download, renames it, or moves it to a private folder on the same disk or on
// another one, the other user swaps the download's name with a file of their own, over and over,
// with renameat2(RENAME_EXCHANGE) (swap_names, run as uid and gid 65534 through setpriv). A hit
// is a step that reports success while it acted on the other user's file or left the person's
// file behind: the finished download's name holding their file, their file at the new name or
// in the private folder, the person's original still in the group folder after a move that
// reported success, or their file deleted or marked. Prints trials, hits and refusals per step.
// Runs as root (the person), as the tests do.
//
//     quillmar-identity-race-bench TRIALS SWAP_NAMES [WORK_DIR]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/async/runtime.hpp"
#include "engine/manager/download_edits.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/removal.hpp"
#include "tests/support/content.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/inodes.hpp"
#include "tests/support/test_server.hpp"

using namespace quillmar::engine;
namespace fs = std::filesystem;
namespace test = quillmar::test;
using test::holds_inode;
using test::inode_of;

namespace {

constexpr uid_t kOther = 65534;
constexpr std::uint64_t kSize = 20000;
constexpr std::uint64_t kSeed = 3;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<fs::path> find_content(const fs::path& folder, const std::string& content) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        if (entry.is_regular_file() && read_all(entry.path()) == content) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// The other user swapping `a` and `b` in `folder` until stop().
class Swapper {
  public:
    Swapper(const std::string& program, const fs::path& folder, const std::string& a,
            const std::string& b) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder.c_str()) != 0) {
                ::_exit(126);
            }
            if (std::freopen("/dev/null", "w", stdout) == nullptr) {
                ::_exit(126);
            }
            ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups", program.c_str(), a.c_str(), b.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Swapper() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }

  private:
    pid_t pid_ = 0;
};

// Waits (up to a second) until the name at `path` changes its inode: the swapper is at work.
void await_swapping(const fs::path& path) {
    const auto first = inode_of(path);
    for (int i = 0; i < 1000 && inode_of(path) == first; ++i) {
        ::usleep(1000);
    }
}

void make_theirs(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    (void)::chown(path.c_str(), kOther, kOther);
    (void)::chmod(path.c_str(), 0644);
}

struct Tally {
    const char* step;
    int trials = 0;
    int hits = 0;
    int refused = 0;
    int swaps_seen = 0;
};

void print(const Tally& t) {
    std::printf("%-28s trials %5d  hits %5d  refused %5d\n", t.step, t.trials, t.hits, t.refused);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TRIALS SWAP_NAMES [WORK_DIR]\n", argv[0]);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "run as root: the bench plays two users\n");
        return 2;
    }
    const int trials = std::atoi(argv[1]);
    const std::string swap_names = fs::absolute(argv[2]).string();
    const fs::path work =
        argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "quillmar-race-bench";
    std::error_code ignored;
    fs::remove_all(work, ignored);
    const fs::path data = work / "data";
    const fs::path shared = work / "shared";
    const fs::path home = work / "home";
    fs::create_directories(data);
    fs::create_directories(shared);
    fs::create_directories(home);
    (void)::chmod(work.c_str(), 0755);
    (void)::chown(shared.c_str(), 0, kOther);
    (void)::chmod(shared.c_str(), 02775);
    (void)::chmod(home.c_str(), 0700);
    test::DiskImage disk(test::DiskKind::ext4, 64 << 20);
    if (!disk.mounted()) {
        std::fprintf(stderr, "no second disk: %s\n", disk.why().c_str());
        return 1;
    }
    (void)::chmod(disk.path().c_str(), 0700);

    test::TestServer server;
    server.serve_generated("/f.bin", kSize, kSeed);
    const std::string ours = test::content_sha256(kSeed, kSize);
    auto opened = open_manager(data.string(), home.string());
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    const auto wait_end = [&](std::int64_t id) {
        for (int i = 0; i < 20000; ++i) {
            {
                auto state = manager.state.lock();
                const auto& record = state->records.at(id);
                if ((record.status == DownloadStatus::completed ||
                     record.status == DownloadStatus::failed) &&
                    !state->is_busy(id) && !state->leftovers_pending.contains(id)) {
                    return record.status;
                }
            }
            ::usleep(1000);
        }
        return DownloadStatus::downloading;
    };
    const auto download = [&](const std::string& name) -> std::optional<std::int64_t> {
        DownloadRecord record;
        record.url = server.url("/f.bin");
        record.file_name = name;
        record.save_dir = shared.string();
        record.status = DownloadStatus::queued;
        auto id = enter_new_download(manager, record, {});
        if (!id) {
            return std::nullopt;
        }
        if (wait_end(*id) != DownloadStatus::completed) {
            return std::nullopt;
        }
        return *id;
    };

    Tally finish{"finish (place, mark)"};
    Tally rename{"rename"};
    Tally move_same{"move, same disk"};
    Tally move_other{"move, other disk"};
    for (int n = 0; n < trials; ++n) {
        const std::string tag = std::to_string(n);
        // The finish: the partial data's name swapped with theirs while the download runs.
        {
            const std::string name = "f" + tag + ".bin";
            const std::string theirs_text = "their file f" + tag;
            make_theirs(shared / ("their-f" + tag), theirs_text);
            Swapper swapper(swap_names, shared, name + ".qmpart", "their-f" + tag);
            DownloadRecord record;
            record.url = server.url("/f.bin");
            record.file_name = name;
            record.save_dir = shared.string();
            auto id = enter_new_download(manager, record, {});
            const auto status = id ? wait_end(*id) : DownloadStatus::failed;
            swapper.stop();
            ++finish.trials;
            const auto file_name = id ? manager.state.lock()->records.at(*id).file_name : name;
            const auto theirs = find_content(shared, theirs_text);
            char value[256];
            const bool marked_theirs = theirs && ::getxattr(theirs->c_str(), "user.xdg.origin.url",
                                                            value, sizeof value) > 0;
            if (status == DownloadStatus::completed &&
                test::sha256_file(shared / file_name) != ours) {
                ++finish.hits;
            } else if (!theirs || marked_theirs) {
                ++finish.hits;
            } else if (status != DownloadStatus::completed) {
                ++finish.refused;
            }
            if (id) {
                (void)remove_download(manager, *id, false);
            }
        }
        // Rename and moves of a finished download.
        for (Tally* tally : {&rename, &move_same, &move_other}) {
            const std::string name = "z" + tag +
                                     (tally == &rename      ? "r"
                                      : tally == &move_same ? "s"
                                                            : "o") +
                                     ".bin";
            const auto id = download(name);
            if (!id) {
                continue;
            }
            const auto inode = inode_of(shared / name);
            const std::string theirs_text = "their file " + name;
            make_theirs(shared / ("their-" + name), theirs_text);
            Swapper swapper(swap_names, shared, name, "their-" + name);
            await_swapping(shared / name);
            std::expected<void, Error> done;
            fs::path target;
            if (tally == &rename) {
                target = shared / ("w-" + name);
                done = rename_download(manager, *id, target.filename().string());
            } else {
                const fs::path folder = (tally == &move_same ? home : disk.path()) / ("to-" + name);
                target = folder / name;
                done =
                    opened->runtime->block_on(move_download(opened->manager, *id, folder.string()));
            }
            swapper.stop();
            ++tally->trials;
            const auto theirs = find_content(shared, theirs_text);
            bool hit = !theirs && !find_content(home, theirs_text) &&
                       !find_content(disk.path(), theirs_text);  // their file deleted
            if (done) {
                // Success names the download's own bytes at the new place, and nothing of it
                // stays behind in the group folder.
                hit = hit || !fs::exists(target) || test::sha256_file(target) != ours;
                if (tally == &move_other && inode) {
                    hit = hit || holds_inode(shared, *inode);
                }
            } else {
                ++tally->refused;
            }
            if (hit) {
                ++tally->hits;
            }
            (void)remove_download(manager, *id, false);
        }
        if ((n + 1) % 25 == 0) {
            // Tallies so far: a run cut short still says what it saw.
            std::fprintf(stderr, "after %d trials\n", n + 1);
            print(finish);
            print(rename);
            print(move_same);
            print(move_other);
        }
        if ((n + 1) % 50 == 0) {
            // The group folder is emptied now and then: the looks above walk it.
            for (const auto& entry : fs::directory_iterator(shared, ignored)) {
                fs::remove_all(entry.path(), ignored);
            }
        }
    }
    print(finish);
    print(rename);
    print(move_same);
    print(move_other);
    opened->runtime.reset();
    opened->manager.reset();
    return 0;
}
