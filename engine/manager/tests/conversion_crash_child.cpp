// A manager in a process of its own that downloads one HLS stream as "v.ts" and converts it
// with ffmpeg, for the crash tests of the conversion. At the conversion step named on its
// command line it says "stopped <step>" and waits to be killed; should the download complete
// without passing that step, it says "completed".
//
//     manager_conversion_crash_child <data dir> <downloads dir> <playlist url> <ffmpeg> <step>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "engine/manager/control.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/open_manager.hpp"
#include "engine/manager/post_process.hpp"
#include "engine/manager/settings_control.hpp"

using namespace quillmar::engine;

namespace {

const char* stop_at = "";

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <data dir> <downloads dir> <url> <ffmpeg> <step>\n",
                     argv[0]);
        return 2;
    }
    stop_at = argv[5];
    conversion_step_hook = stop_here;
    auto opened = open_manager(argv[1], argv[2]);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    Settings settings = snapshot_settings(manager);
    settings.ffmpeg_path = argv[4];
    settings.convert_ts_to_mp4 = true;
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
        // The .ts goes after the row says completed: only then has every step passed.
        if (!items.empty() && items[0].status == DownloadStatus::completed &&
            manager.state.lock()->leftovers_pending.empty()) {
            std::printf("completed\n");
            std::fflush(stdout);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
