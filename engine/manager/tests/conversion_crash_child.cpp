// A manager in a process of its own that downloads one HLS stream as "v.ts" and converts it
// with ffmpeg, for the crash tests of the conversion. At the conversion step named on its
// command line it says "stopped <step>" and waits to be killed; should the download complete
// without passing that step, it says "completed".
//
// The step "held" is the moment the row says completed while the finished run's leftovers (the
// .ts of a conversion, the resume state) are still to be cleared: the jobs of the downloads
// folder's disk are held from the run's end on, so the clearing waits behind them.
// An <ffmpeg> of "-" turns the conversion off (the download ends as v.ts).
//
//     manager_conversion_crash_child <data dir> <downloads dir> <playlist url> <ffmpeg> <step>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "engine/files/disk_of.hpp"
#include "engine/manager/control.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/post_process.hpp"
#include "engine/manager/run.hpp"
#include "engine/manager/settings_control.hpp"

using namespace quillmar::engine;

namespace {

const char* stop_at = "";
Manager* held_manager = nullptr;
std::string held_folder;

void stop_here(std::string_view step) {
    if (step != stop_at) {
        return;
    }
    std::printf("stopped %s\n", stop_at);
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}

// At the run's end, before its outcome is recorded: every thread the disk queue may give the
// folder's disk is taken, so that no job for it runs after this one.
void hold_the_disk(std::string_view step) {
    if (step != "marked" || held_manager == nullptr) {
        return;
    }
    for (int i = 0; i < 16; ++i) {
        held_manager->runtime.disk_jobs().post(disk_of(held_folder), [] {
            for (;;) {
                ::pause();
            }
        });
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <data dir> <downloads dir> <url> <ffmpeg> <step>\n",
                     argv[0]);
        return 2;
    }
    stop_at = argv[5];
    const bool held = std::string_view(stop_at) == "held";
    conversion_step_hook = stop_here;
    auto opened = open_manager(argv[1], argv[2]);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    if (held) {
        held_manager = &manager;
        held_folder = argv[2];
        finish_step_hook = hold_the_disk;
    }
    Settings settings = snapshot_settings(manager);
    settings.ffmpeg_path = std::string_view(argv[4]) == "-" ? "" : argv[4];
    settings.convert_ts_to_mp4 = std::string_view(argv[4]) != "-";
    if (!update_settings(manager, settings)) {
        return 1;
    }
    DownloadRecord record;
    record.url = argv[3];
    record.file_name = "v.ts";
    record.kind = DownloadKind::hls;
    record.save_dir = argv[2];
    record.status = DownloadStatus::queued;
    if (!enter_new_download(manager, record, {})) {
        return 1;
    }
    for (;;) {
        const auto items = snapshot_downloads(manager);
        const bool completed = !items.empty() && items[0].status == DownloadStatus::completed;
        const bool clearing = !manager.state.lock()->leftovers_pending.empty();
        if (held && completed && clearing) {
            stop_here("held");
        }
        // The .ts goes after the row says completed: only then has every step passed.
        if (completed && !clearing) {
            std::printf("completed\n");
            std::fflush(stdout);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
