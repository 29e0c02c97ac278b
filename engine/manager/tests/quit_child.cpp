// A manager in the process-wide slot, as the desktop program holds it, that quits while a move
// waits on a disk that stopped answering.
//
//     manager_quit_child <data dir> <home folder> <target folder>
//
// It enters a paused download "k-0000.bin" in the home folder with its partial data, starts
// moving it to the target folder, and once one of its threads waits for the target's disk runs
// the engine's shutdown, says "quitting" and returns from main: the process is to end anyway.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/async/runtime.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/shutdown.hpp"
#include "engine/manager/tests/move_crash_files.hpp"

using namespace quillmar::engine;

namespace {

// Whether a thread of this process waits for a FUSE driver's answer.
bool waits_on_a_disk() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream in(it->path() / "wchan");
        std::string channel;
        if (std::getline(in, channel) && channel == "request_wait_answer") {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <data dir> <home folder> <target folder>\n", argv[0]);
        return 2;
    }
    const std::string home = argv[2];
    auto opened = init_manager(argv[1], home);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    const auto manager = current_manager();
    DownloadRecord record;
    record.url = "http://127.0.0.1:9/0";
    record.file_name = quillmar::test::move_crash_name(0, false);
    record.save_dir = home;
    record.status = DownloadStatus::paused;
    const auto id = enter_new_download(*manager, std::move(record), {});
    if (!id) {
        return 1;
    }
    quillmar::test::write_move_crash_files(home, 0, false, 4096);

    manager->runtime.spawn(move_download(manager, *id, argv[3]));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!waits_on_a_disk() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    manager->runtime.block_on(shutdown(manager));
    std::printf("quitting\n");
    std::fflush(stdout);
    return 0;
}
