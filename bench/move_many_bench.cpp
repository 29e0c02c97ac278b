// What moving many small downloads one after another costs: a manager enters COUNT finished
// downloads (files of SIZE_KB) in FROM_DIR and moves each to TO_DIR (on the same file system:
// renames; on another: copies), one move at a time as the window asks for them. Prints the
// seconds all moves took and the moves per second.
//
//     quillmar-move-many-bench FROM_DIR TO_DIR [COUNT [SIZE_KB]]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/manager/move_download.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"

using namespace quillmar::engine;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FROM_DIR TO_DIR [COUNT [SIZE_KB]]\n", argv[0]);
        return 2;
    }
    const fs::path from = argv[1];
    const fs::path to = argv[2];
    const int count = argc > 3 ? std::stoi(argv[3]) : 1000;
    const std::size_t size = (argc > 4 ? std::stoul(argv[4]) : 64) * 1024;
    const fs::path data = from / ".move-many-bench-data";
    fs::remove_all(data);
    fs::create_directories(from);
    fs::create_directories(to);
    auto opened = open_manager(data.string(), from.string());
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    const std::string bytes(size, 'q');
    std::vector<std::int64_t> ids;
    for (int n = 0; n < count; ++n) {
        DownloadRecord record;
        record.url = "http://127.0.0.1:9/many-" + std::to_string(n) + ".bin";
        record.file_name = "move-many-" + std::to_string(n) + ".bin";
        record.save_dir = from.string();
        record.status = DownloadStatus::completed;
        record.total = static_cast<std::int64_t>(size);
        record.downloaded = static_cast<std::int64_t>(size);
        auto id = enter_new_download(*opened->manager, record, {});
        if (!id) {
            std::fprintf(stderr, "%s\n", id.error().engine_error_text().c_str());
            return 1;
        }
        std::ofstream(from / record.file_name, std::ios::binary) << bytes;
        ids.push_back(*id);
    }
    const auto start = std::chrono::steady_clock::now();
    int failed = 0;
    for (const auto id : ids) {
        const auto moved =
            opened->runtime->block_on(move_download(opened->manager, id, to.string()));
        if (!moved) {
            if (failed++ == 0) {
                std::fprintf(stderr, "%s\n", moved.error().one_line().c_str());
            }
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%d moves of %zu KB, %s -> %s: %.2f s, %.1f moves/s, %d failed\n", count,
                size / 1024, from.c_str(), to.c_str(), took.count(), count / took.count(), failed);
    opened->runtime->shutdown();
    for (const auto& entry : fs::directory_iterator(to)) {
        if (entry.path().filename().string().starts_with("move-many-")) {
            fs::remove(entry.path());
        }
    }
    for (const auto& entry : fs::directory_iterator(from)) {
        if (entry.path().filename().string().starts_with("move-many-")) {
            fs::remove(entry.path());
        }
    }
    fs::remove_all(data);
    return failed == 0 ? 0 : 1;
}
