// What moving one big download to another folder costs: a manager enters a finished download
// of SIZE_MB (a file of that size) or a paused one (a partial file of SIZE_MB with FETCHED_MB
// written in 1 MB pieces spread over it, and its resume state) in FROM_DIR, and moves it to
// TO_DIR (best on another file system). Prints the result, the seconds the move took and the
// bytes the moved files take in TO_DIR (as du counts them) against their length.
//
//     quillmar-move-bench finished|paused FROM_DIR TO_DIR [SIZE_MB [FETCHED_MB]]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

namespace {

constexpr std::uint64_t kMegabyte = 1024 * 1024;

// A file of `size` bytes with `fetched` bytes written in 1 MB pieces spread evenly over it.
void write_spread(const fs::path& path, std::uint64_t size, std::uint64_t fetched) {
    std::fstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
    const std::vector<char> piece(kMegabyte, 'q');
    const std::uint64_t pieces = fetched / kMegabyte;
    for (std::uint64_t n = 0; n < pieces; ++n) {
        out.seekp(static_cast<std::streamoff>(pieces == size / kMegabyte
                                                  ? n * kMegabyte
                                                  : n * (size / pieces) / kMegabyte * kMegabyte));
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    out.close();
    fs::resize_file(path, size);
}

std::uint64_t used_bytes(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s finished|paused FROM_DIR TO_DIR [SIZE_MB [FETCHED_MB]]\n",
                     argv[0]);
        return 2;
    }
    const bool finished = std::string(argv[1]) == "finished";
    const fs::path from = argv[2];
    const fs::path to = argv[3];
    const std::uint64_t size = (argc > 4 ? std::stoull(argv[4]) : 1024) * kMegabyte;
    const std::uint64_t fetched = (argc > 5 ? std::stoull(argv[5]) : 82) * kMegabyte;
    const fs::path data = from / ".move-bench-data";
    fs::remove_all(data);
    fs::create_directories(from);
    auto opened = open_manager(data.string(), from.string());
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    DownloadRecord record;
    record.url = "http://127.0.0.1:9/big.iso";
    record.file_name = "move-bench.iso";
    record.save_dir = from.string();
    record.status = finished ? DownloadStatus::completed : DownloadStatus::paused;
    auto id = enter_new_download(*opened->manager, record, {});
    if (!id) {
        std::fprintf(stderr, "%s\n", id.error().engine_error_text().c_str());
        return 1;
    }
    const fs::path source = from / record.file_name;
    if (finished) {
        write_spread(source, size, size);
    } else {
        write_spread(source.string() + ".qmpart", size, fetched);
        std::ofstream(source.string() + ".qmstate") << "{\"version\": 1}";
    }
    std::printf(
        "%s download of %llu MB%s, %s -> %s\n", finished ? "finished" : "paused",
        static_cast<unsigned long long>(size / kMegabyte),
        finished ? "" : (" (" + std::to_string(fetched / kMegabyte) + " MB fetched)").c_str(),
        from.c_str(), to.c_str());

    const auto start = std::chrono::steady_clock::now();
    const auto moved = opened->runtime->block_on(move_download(opened->manager, *id, to.string()));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::uint64_t used = 0;
    std::uint64_t length = 0;
    for (const auto& entry : fs::directory_iterator(to)) {
        if (entry.path().filename().string().starts_with("move-bench")) {
            used += used_bytes(entry.path());
            length += fs::file_size(entry.path());
        }
    }
    std::printf("result: %s\nseconds: %.2f\nin TO_DIR: %llu bytes used for %llu bytes of files\n",
                moved ? "moved" : moved.error().one_line().c_str(), took.count(),
                static_cast<unsigned long long>(used), static_cast<unsigned long long>(length));
    std::printf(
        "left in FROM_DIR: %s\n",
        fs::exists(source) || fs::exists(source.string() + ".qmpart") ? "the download" : "nothing");
    opened->runtime->shutdown();
    for (const auto& entry : fs::directory_iterator(to)) {
        if (entry.path().filename().string().starts_with("move-bench")) {
            fs::remove(entry.path());
        }
    }
    fs::remove(source);
    fs::remove(source.string() + ".qmpart");
    fs::remove(source.string() + ".qmstate");
    fs::remove_all(data);
    return moved ? 0 : 1;
}
