// How long a file job on a disk that answers waits while other disks have stopped answering.
//
//     quillmar-stopped-disks-bench <healthy folder> [<stopped folder>...]
//
// Three jobs that list each stopped folder are queued first (they wait on their disk), then one
// that lists the healthy folder; the time until that one has run is printed, or "gave up" after
// 10 s. The engine's own way to a job's queue is used: the folder's disk, then the disk queue.
// bench/stopped-disks makes the disks and stops them.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/async/disk_queue.hpp"
#include "engine/files/disk_of.hpp"

namespace {

void list(const std::string& folder) {
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (::readdir(dir) != nullptr) {
        }
        ::closedir(dir);
    }
}

void post(quillmar::core::DiskQueue& queue, const std::string& folder,
          quillmar::core::DiskQueue::Job job) {
    quillmar::engine::find_disks(
        queue, {folder}, [&queue, job = std::move(job)](std::vector<std::string> disks) mutable {
            queue.post(std::move(disks), std::move(job));
        });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <healthy folder> [<stopped folder>...]\n", argv[0]);
        return 2;
    }
    quillmar::core::DiskQueue queue(2);
    for (int at = 2; at < argc; ++at) {
        for (int job = 0; job < 3; ++job) {
            post(queue, argv[at], [folder = std::string(argv[at])] { list(folder); });
        }
    }
    // The stopped disks' jobs reach their disks.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::promise<void> ran;
    const auto start = std::chrono::steady_clock::now();
    post(queue, argv[1], [&ran, folder = std::string(argv[1])] {
        list(folder);
        ran.set_value();
    });
    if (ran.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        std::printf("%d stopped: gave up after 10000 ms\n", argc - 2);
    } else {
        const auto waited = std::chrono::steady_clock::now() - start;
        std::printf("%d stopped: %.2f ms\n", argc - 2,
                    std::chrono::duration_cast<std::chrono::microseconds>(waited).count() / 1000.0);
    }
    std::fflush(stdout);
    ::_exit(0);  // the stopped disks' jobs still wait
}
