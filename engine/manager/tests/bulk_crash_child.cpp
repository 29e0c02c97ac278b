// A manager in a process of its own that works on batches until it is killed: it enters a
// batch of paused downloads, resumes them, waits until a run has written partial data, pauses
// them and removes them with their files, over and over. It says "ready" once the first batch's
// runs have written partial data.
//
//     manager_bulk_crash_child <data dir> <downloads dir> <url> <batch size>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/manager/bulk.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/download_list.hpp"
#include "engine/manager/open_manager.hpp"

using namespace quillmar::engine;

namespace {

// Until a run of the batch has written data into its partial file.
void wait_for_partial_data(Manager& manager, const std::filesystem::path& folder) {
    for (;;) {
        for (const auto& item : snapshot_downloads(manager)) {
            std::error_code ec;
            if (item.downloaded > 0 &&
                std::filesystem::exists(folder / (item.file_name + ".qmpart"), ec)) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <data dir> <downloads dir> <url> <batch size>\n", argv[0]);
        return 2;
    }
    auto opened = open_manager(argv[1], argv[2]);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    const int size = std::stoi(argv[4]);
    // What an earlier run left behind goes first.
    std::vector<std::int64_t> left;
    for (const auto& item : snapshot_downloads(manager)) {
        left.push_back(item.id);
    }
    if (!remove_downloads(manager, left, true)) {
        return 1;
    }
    for (int round = 0;; ++round) {
        std::vector<NewDownload> batch;
        for (int n = 0; n < size; ++n) {
            NewDownload download;
            download.record.url = std::string(argv[3]) + "?n=" + std::to_string(n);
            download.record.file_name = "bulk.bin";
            download.record.save_dir = argv[2];
            download.record.status = DownloadStatus::paused;
            batch.push_back(std::move(download));
        }
        std::vector<std::int64_t> ids;
        for (const auto& entered : enter_new_downloads(manager, std::move(batch))) {
            if (!entered) {
                return 1;
            }
            ids.push_back(*entered);
        }
        if (!resume_downloads(manager, ids)) {
            return 1;
        }
        wait_for_partial_data(manager, argv[2]);
        if (round == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
        if (!pause_downloads(manager, ids) || !remove_downloads(manager, ids, true)) {
            return 1;
        }
    }
}
