// What checksums, renames and removals with files cost on the disk: a manager enters COUNT
// downloads in one folder, half completed (a finished file) and half paused (partial data and a
// resume state), takes the SHA-256 of each finished file (one call each, as a person asks),
// renames each download (one call each, as a person renames), removes half of them with their
// files in one action, and the other half one by one. Prints the seconds each took, and checks
// that the digests and the renamed files are right and that the removed ones are gone.
//
//     quillmar-edit-bench COUNT [WORK_DIR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "engine/manager/bulk.hpp"
#include "engine/manager/checksum.hpp"
#include "engine/manager/download_edits.hpp"
#include "engine/manager/new_download.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/removal.hpp"

using namespace quillmar::engine;
namespace fs = std::filesystem;

namespace {

std::string name_of(long n, const char* tag) {
    char name[48];
    std::snprintf(name, sizeof name, "file-%s-%05ld.bin", tag, n);
    return name;
}

void write(const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COUNT [WORK_DIR]\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[1]);
    const fs::path work =
        argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "quillmar-edit-bench";
    std::error_code ignored;
    fs::remove_all(work, ignored);
    const fs::path data = work / "data";
    const fs::path downloads = work / "downloads";
    fs::create_directories(data);
    fs::create_directories(downloads);
    auto opened = open_manager(data.string(), downloads.string());
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    manager.state.lock()->settings.max_parallel = 0;

    std::vector<std::int64_t> ids;
    for (long n = 0; n < count; ++n) {
        const bool completed = n % 2 == 0;
        DownloadRecord record;
        record.url = "http://127.0.0.1:9/" + std::to_string(n);
        record.file_name = name_of(n, "a");
        record.save_dir = downloads.string();
        record.status = completed ? DownloadStatus::completed : DownloadStatus::paused;
        record.total = 4096;
        auto id = enter_new_download(manager, record, {});
        if (!id) {
            std::fprintf(stderr, "%s\n", id.error().engine_error_text().c_str());
            return 1;
        }
        ids.push_back(*id);
        const fs::path path = downloads / record.file_name;
        if (completed) {
            write(path, 4096);
        } else {
            write(path.string() + ".qmpart", 4096);
            write(path.string() + ".qmstate", 64);
        }
    }

    const auto timed = [](const char* what, auto action) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = action();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%-40s %8.3f s%s\n", what, took.count(), ok ? "" : "  FAILED");
        return ok;
    };
    // 4096 bytes of 'x'.
    const std::string digest = "a2e659dacb4691e887ac0139f8893d04764ee197d70fb73d3190d56113d18e3e";
    bool ok = timed("checksum each finished", [&] {
        for (std::size_t i = 0; i < ids.size(); i += 2) {
            const auto sum = opened->runtime->block_on(
                file_checksum(opened->manager, ids[i], ChecksumKind::sha256));
            if (!sum) {
                std::fprintf(stderr, "%s\n", sum.error().engine_error_text().c_str());
                return false;
            }
            if (*sum != digest) {
                std::fprintf(stderr, "digest %s\n", sum->c_str());
                return false;
            }
        }
        return true;
    });
    ok = timed("rename each", [&] {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!rename_download(manager, ids[i], name_of(static_cast<long>(i), "b"))) {
                return false;
            }
        }
        return true;
    });
    ok = ok && fs::exists(downloads / name_of(0, "b")) &&
         fs::exists(downloads / (name_of(1, "b") + ".qmpart"));
    const std::size_t half = ids.size() / 2;
    const std::span<const std::int64_t> together(ids.data(), half);
    ok = timed("remove half with files in one action",
               [&] {
                   if (!remove_downloads(manager, together, true)) {
                       return false;
                   }
                   while (!manager.state.lock()->reserved_names.empty()) {
                   }
                   return true;
               }) &&
         ok;
    ok = timed("remove half with files one by one",
               [&] {
                   for (std::size_t i = half; i < ids.size(); ++i) {
                       if (!remove_download(manager, ids[i], true)) {
                           return false;
                       }
                   }
                   while (!manager.state.lock()->reserved_names.empty()) {
                   }
                   return true;
               }) &&
         ok;
    for (const auto& entry : fs::directory_iterator(downloads)) {
        std::fprintf(stderr, "left behind: %s\n", entry.path().filename().c_str());
        ok = false;
    }
    opened->runtime->shutdown();
    fs::remove_all(work, ignored);
    return ok ? 0 : 1;
}
