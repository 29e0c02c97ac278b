// A manager in a process of its own that removes many downloads with their files until it is
// killed during the deletion. It enters <count> paused downloads "r-NNNNN.bin", each with its
// partial-data and resume-state files, and the two entries of one name: an old finished
// "keep.bin" whose file is gone and a new paused "keep.bin" with its partial files. It says
// "ready", removes every download but the new "keep.bin" with their files, and waits.
//
//     manager_removal_crash_child <data dir> <downloads dir> <count>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/manager/bulk.hpp"
#include "engine/manager/open_manager.hpp"

using namespace quillmar::engine;

namespace {

NewDownload download(const std::string& name, const std::string& folder, DownloadStatus status) {
    NewDownload entered;
    entered.record.url = "http://127.0.0.1:9/" + name;
    entered.record.file_name = name;
    entered.record.save_dir = folder;
    entered.record.status = status;
    return entered;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <data dir> <downloads dir> <count>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[2];
    std::filesystem::create_directories(folder);
    auto opened = open_manager(argv[1], folder);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    const int count = std::stoi(argv[3]);

    std::vector<NewDownload> batch;
    batch.push_back(download("keep.bin", folder, DownloadStatus::completed));
    batch.push_back(download("keep.bin", folder, DownloadStatus::paused));
    for (int n = 0; n < count; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "r-%05d.bin", n);
        batch.push_back(download(name, folder, DownloadStatus::paused));
    }
    std::vector<std::string> unfinished;
    for (std::size_t at = 1; at < batch.size(); ++at) {
        unfinished.push_back(batch[at].record.file_name);
    }
    std::vector<std::int64_t> removed;
    const auto entered = enter_new_downloads(manager, std::move(batch));
    for (std::size_t at = 0; at < entered.size(); ++at) {
        if (!entered[at]) {
            return 1;
        }
        if (at != 1) {
            removed.push_back(*entered[at]);
        }
    }
    for (const std::string& name : unfinished) {
        std::ofstream(std::filesystem::path(folder) / (name + ".qmpart")) << "partial";
        std::ofstream(std::filesystem::path(folder) / (name + ".qmstate")) << "{}";
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (!remove_downloads(manager, removed, true)) {
        return 1;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
