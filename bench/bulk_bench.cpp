// What acting on many downloads at once costs in the engine: a manager enters COUNT paused
// video-site downloads in one folder, each with the leftovers its tool leaves on disk (format
// parts, fragments, a state file); then schedules them all, lets the weekly schedule start and
// stop them (no download may run), unschedules them, gives them all a speed limit, and removes half
// of them with their files, each in one action, while another thread pauses a download that stays.
// Last, 10,000 links that all end in the same file name enter another folder in one batch, and
// 1,000 of them are restarted one at a time. Prints
// the seconds each took and the longest pause, and checks that exactly the removed downloads'
// leftovers are gone and that every link of the same name got a name of its own.
//
//     quillmar-bulk-bench COUNT [WORK_DIR]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/manager/bulk.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/schedule.hpp"

using namespace quillmar::engine;

namespace {

std::string stem(long n) {
    char name[32];
    std::snprintf(name, sizeof name, "video-%05ld", n);
    return name;
}

// What the video tool leaves beside an unfinished download.
std::vector<std::string> leftovers(long n) {
    return {stem(n) + ".f137.mp4.part", stem(n) + ".f140.m4a.part-Frag3", stem(n) + ".mp4.ytdl"};
}

constexpr long same_named_links = 10000;
constexpr std::size_t restarts = 1000;

// Every link ends in "report.pdf", as the links of one download page often do; each must get a
// name of its own.
std::expected<void, Error> enter_same_named(Manager& manager, const std::filesystem::path& folder) {
    std::vector<NewDownload> batch;
    for (long n = 0; n < same_named_links; ++n) {
        NewDownload download;
        download.record.url = "https://files.example/getfile.php?id=" + std::to_string(n);
        download.record.file_name = "report.pdf";
        download.record.save_dir = folder.string();
        download.record.status = DownloadStatus::paused;
        batch.push_back(std::move(download));
    }
    std::set<std::string> names;
    for (const auto& entered : enter_new_downloads(manager, std::move(batch))) {
        if (!entered) {
            return std::unexpected(entered.error());
        }
        auto state = manager.state.lock();
        names.insert(state->records.at(*entered).file_name);
    }
    if (names.size() != same_named_links || names.contains("report.pdf")) {
        return std::unexpected(Error("the links of one name did not get names of their own"));
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillmar-bulk-bench COUNT [WORK_DIR]\n");
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    namespace fs = std::filesystem;
    const fs::path work = fs::path(argc > 2 ? argv[2] : fs::temp_directory_path().string()) /
                          ("quillmar-bulk-bench-" + std::to_string(::getpid()));
    const fs::path data = work / "data";
    const fs::path downloads = work / "Downloads";
    fs::create_directories(data);
    fs::create_directories(downloads);

    auto opened = open_manager(data.string(), downloads.string());
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    // The schedule's start queues every download: none may run.
    manager.state.lock()->settings.max_parallel = 0;
    std::vector<NewDownload> batch;
    for (long n = 0; n < count; ++n) {
        NewDownload download;
        download.record.url = "https://video.example/watch?v=" + std::to_string(n);
        download.record.kind = DownloadKind::ytdlp;
        download.record.file_name = stem(n) + ".mp4";
        download.record.save_dir = downloads.string();
        download.record.status = DownloadStatus::paused;
        batch.push_back(std::move(download));
        for (const std::string& name : leftovers(n)) {
            std::ofstream(downloads / name) << "x";
        }
    }
    // A folder of its own, where a file of that name already lies, as after an earlier batch.
    const fs::path same = work / "same";
    fs::create_directories(same);
    std::ofstream(same / "report.pdf") << "x";
    std::vector<std::int64_t> all;
    std::vector<std::int64_t> removed;
    for (const auto& entered : enter_new_downloads(manager, std::move(batch))) {
        if (!entered) {
            std::fprintf(stderr, "%s\n", entered.error().engine_error_text().c_str());
            return 1;
        }
        if (all.size() % 2 == 0) {
            removed.push_back(*entered);
        }
        all.push_back(*entered);
    }

    const auto timed = [](const char* what, auto action) {
        const auto start = std::chrono::steady_clock::now();
        if (auto done = action(); !done) {
            std::fprintf(stderr, "%s: %s\n", what, done.error().engine_error_text().c_str());
            std::exit(1);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-34s %8.3f s\n", what, seconds);
    };
    std::printf("%ld video downloads\n", count);
    timed("schedule all", [&] { return set_scheduled_downloads(manager, all, true); });
    const auto ended = [](auto action) {
        return [action] {
            action();
            return std::expected<void, Error>{};
        };
    };
    timed("schedule start", ended([&] { schedule_start(manager); }));
    timed("schedule stop", ended([&] { schedule_stop(manager); }));
    timed("unschedule all", [&] { return set_scheduled_downloads(manager, all, false); });
    timed("limit all", [&] { return set_speed_limits(manager, all, 65536); });
    // A pause of a download that stays, asked again and again while the removal runs: how long
    // the longest one waited shows how long the removal kept the state to itself.
    std::atomic<bool> removing = true;
    double longest_pause = 0;
    std::thread pauses([&] {
        const std::int64_t staying = all.at(1);
        while (removing) {
            const auto start = std::chrono::steady_clock::now();
            (void)pause_downloads(manager, std::span(&staying, 1));
            longest_pause = std::max(
                longest_pause,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    });
    timed("remove half with their files", [&] { return remove_downloads(manager, removed, true); });
    removing = false;
    pauses.join();
    std::printf("%-34s %8.3f s\n", "longest pause during the removal", longest_pause);
    timed("enter 10000 links named report.pdf", [&] { return enter_same_named(manager, same); });
    // "Download again", one download at a time: each restart looks up who else holds its name.
    // Beside it, the same look by a walk over every download, as it was made before.
    {
        std::vector<std::int64_t> again;
        {
            auto state = manager.state.lock();
            for (const auto& [id, record] : state->records) {
                if (record.kind == DownloadKind::file && again.size() < restarts) {
                    again.push_back(id);
                }
            }
        }
        timed("restart 1000, one at a time", [&]() -> std::expected<void, Error> {
            for (const std::int64_t id : again) {
                if (auto done = restart_download(manager, id); !done) {
                    return done;
                }
            }
            return {};
        });
        auto state = manager.state.lock();
        const auto start = std::chrono::steady_clock::now();
        for (const std::int64_t id : again) {
            (void)plan_file_deletion(std::span(&state->records.at(id), 1), state->records, false);
        }
        std::printf("%-34s %8.3f s (%zu rows)\n", "the same looks, walking every row",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    state->records.size());
    }

    long wrong = 0;
    for (long k = 0; k < count; ++k) {
        for (const std::string& name : leftovers(k)) {
            wrong += fs::exists(downloads / name) == (k % 2 == 0) ? 1 : 0;
        }
    }
    if (wrong != 0) {
        std::printf("%ld leftovers wrongly kept or deleted\n", wrong);
    }
    opened->manager.reset();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return wrong == 0 ? 0 : 1;
}
