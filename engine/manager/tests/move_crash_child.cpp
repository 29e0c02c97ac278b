// A manager in a process of its own that moves or renames downloads until it is killed.
//
//     manager_move_crash_child <data dir> <folder a> <folder b> <count> <size> move|rename
//         completed|paused
//
// On its first start (no downloads in the list) it enters <count> downloads "k-NNNN.bin" in
// folder a with their files: a finished file of <size> bytes for completed ones, a partial-data
// file of <size> bytes and a resume-state file for paused ones. Each file's bytes are the
// download's number (see move_crash_files.hpp). It says "ready" and then, over and over, moves
// every download to the other folder, or renames it between "k-NNNN.bin" and "k-NNNN-b.bin".
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/download_edits.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/tests/move_crash_files.hpp"

using namespace quillmar::engine;

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: %s <data dir> <folder a> <folder b> <count> <size> move|rename "
                     "completed|paused\n",
                     argv[0]);
        return 2;
    }
    const std::string folder_a = argv[2];
    const std::string folder_b = argv[3];
    const int count = std::stoi(argv[4]);
    const std::uint64_t size = std::stoull(argv[5]);
    const bool renaming = std::string(argv[6]) == "rename";
    const bool completed = std::string(argv[7]) == "completed";
    std::filesystem::create_directories(folder_a);
    auto opened = open_manager(argv[1], folder_a);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    if (manager.state.lock()->records.empty()) {
        std::vector<NewDownload> batch;
        for (int n = 0; n < count; ++n) {
            NewDownload entered;
            entered.record.url = "http://127.0.0.1:9/" + std::to_string(n);
            entered.record.file_name = quillmar::test::move_crash_name(n, false);
            entered.record.save_dir = folder_a;
            entered.record.status = completed ? DownloadStatus::completed : DownloadStatus::paused;
            batch.push_back(std::move(entered));
        }
        for (const auto& id : enter_new_downloads(manager, std::move(batch))) {
            if (!id) {
                return 1;
            }
        }
        for (int n = 0; n < count; ++n) {
            quillmar::test::write_move_crash_files(folder_a, n, completed, size);
        }
    }
    std::vector<std::int64_t> ids;
    for (const auto& [id, record] : manager.state.lock()->records) {
        ids.push_back(id);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        for (const std::int64_t id : ids) {
            DownloadRecord record = manager.state.lock()->records.at(id);
            std::expected<void, Error> done;
            if (renaming) {
                const bool renamed = record.file_name.find("-b.bin") != std::string::npos;
                const int n = std::stoi(record.file_name.substr(2, 4));
                done = rename_download(manager, id, quillmar::test::move_crash_name(n, !renamed));
            } else {
                const std::string to = record.save_dir == folder_a ? folder_b : folder_a;
                done = opened->runtime->block_on(move_download(opened->manager, id, to));
            }
            if (!done) {
                std::fprintf(stderr, "%s\n", done.error().engine_error_text().c_str());
                return 1;
            }
        }
    }
}
