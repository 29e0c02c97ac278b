// A manager in a process of its own, for the crash tests: it adds (first run) or resumes
// (later runs) downloads, says "ready" once bytes are flowing, then rewrites rows in a tight
// loop until it is killed.
//
//     manager_crash_child [--idle] <data dir> <downloads dir> <url> <count> [<ffmpeg>]
//
// With <ffmpeg>, the downloads are HLS streams (<url> a playlist) whose finished .ts files are
// remuxed with that program. With --idle, no row is rewritten: the downloads run on alone.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/manager/control.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/settings_control.hpp"

using namespace quillmar::engine;

int main(int argc, char** argv) {
    const bool idle = argc > 1 && std::string(argv[1]) == "--idle";
    if (idle) {
        --argc;
        ++argv;
    }
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "usage: %s [--idle] <data dir> <downloads dir> <url> <count> [<ffmpeg>]\n",
                     argv[0]);
        return 2;
    }
    auto opened = open_manager(argv[1], argv[2]);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    const int count = std::stoi(argv[4]);
    const auto existing = snapshot_downloads(manager);
    const bool streams = argc == 6;
    if (existing.empty()) {
        if (streams) {
            Settings settings = snapshot_settings(manager);
            settings.ffmpeg_path = argv[5];
            settings.convert_ts_to_mp4 = true;
            if (!update_settings(manager, settings)) {
                return 1;
            }
        }
        for (int i = 0; i < count; ++i) {
            DownloadRecord record;
            record.url = std::string(argv[3]) + "?n=" + std::to_string(i);
            record.file_name = "crash-" + std::to_string(i) + (streams ? ".ts" : ".bin");
            record.kind = streams ? DownloadKind::hls : DownloadKind::file;
            record.save_dir = argv[2];
            record.status = DownloadStatus::queued;
            if (!enter_new_download(manager, record, {{"Cookie", "c=" + std::to_string(i)}})) {
                return 1;
            }
        }
    } else {
        for (const auto& item : existing) {
            (void)resume_download(manager, item.id);
        }
    }
    for (;;) {
        bool flowing = false;
        for (const auto& item : snapshot_downloads(manager)) {
            flowing = flowing ||
                      (item.status == DownloadStatus::downloading && item.downloaded > 0) ||
                      item.status == DownloadStatus::completed;
        }
        if (flowing) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (idle) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (std::int64_t n = 1;; ++n) {
        for (const auto& item : snapshot_downloads(manager)) {
            (void)set_speed_limit(manager, item.id, (n % 2) * 1024 * 1024 * 1024);
        }
    }
}
