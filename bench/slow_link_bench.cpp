// How the download list shows a slow link: a manager downloads one file from the loopback test
// server, pauses it after PHASE seconds, resumes it, and watches it for PHASE seconds more. The
// list is read every 100 ms, as the window would. For each of the two runs it prints the longest
// time the shown byte count stood still, when the first speed figure appeared, and the lowest
// and highest shown speed divided by the real one. MODE picks the link and the limit:
//
//   server  two connections, each held to RATE bytes a second by the server; no limit
//   limit   the server sends at full speed; the download's own limit of 2 x RATE holds it back
//   above   as server, under a global limit of 128 KiB/s that never bites
//   below   as server; a limit of RATE (half the server's pace) is set on the running download
//           2 s after the start (its speed is judged 6 s later, once the shown average follows)
//   eight   eight connections of 1000 B/s each (RATE unused), under the global limit of above
//
//     quillmar-slow-link-bench [RATE] [PHASE] [MODE] [WORK_DIR]   (defaults: 14000 12 server /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/manager/control.hpp"
#include "engine/manager/open_manager.hpp"
#include "tests/support/test_server.hpp"

using namespace quillmar::engine;
using Clock = std::chrono::steady_clock;

namespace {

struct Phase {
    double longest_still = 0.0;  // seconds
    double first_figure = -1.0;  // seconds after the start of the run, -1 for none
    double low_ratio = 1e9;
    double high_ratio = 0.0;
};

std::optional<api::DownloadItem> item_of(Manager& manager, std::int64_t id) {
    for (auto& item : snapshot_downloads(manager)) {
        if (item.id == id) {
            return item;
        }
    }
    return std::nullopt;
}

// Watches a running download for `seconds`, judging shown speeds against `real` once the first
// figure appeared and `settled` seconds have passed (the shown speed is an average over a few
// seconds: after a change of rate it needs those to follow).
Phase watch(Manager& manager, std::int64_t id, double seconds, double real, double settled = 0.0) {
    Phase phase;
    const auto started = Clock::now();
    auto moved = started;
    std::int64_t last = -1;
    for (;;) {
        const auto now = Clock::now();
        const double at = std::chrono::duration<double>(now - started).count();
        if (at >= seconds) {
            break;
        }
        const auto item = item_of(manager, id);
        if (!item) {
            break;
        }
        if (item->downloaded != last) {
            last = item->downloaded;
            moved = now;
        }
        phase.longest_still =
            std::max(phase.longest_still, std::chrono::duration<double>(now - moved).count());
        if (item->speed > 0 && phase.first_figure < 0) {
            phase.first_figure = at;
        }
        if (phase.first_figure >= 0 && at >= settled) {
            const double ratio = static_cast<double>(item->speed) / real;
            phase.low_ratio = std::min(phase.low_ratio, ratio);
            phase.high_ratio = std::max(phase.high_ratio, ratio);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return phase;
}

bool wait_stopped(Manager& manager, std::int64_t id) {
    for (int i = 0; i < 200; ++i) {
        if (auto item = item_of(manager, id); item && item->status != DownloadStatus::downloading &&
                                              item->status != DownloadStatus::queued) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void print(const char* name, const Phase& p) {
    std::printf("%s: longest still %.1f s, first speed at %.1f s, shown/real %.2f to %.2f\n", name,
                p.longest_still, p.first_figure, p.first_figure < 0 ? 0.0 : p.low_ratio,
                p.high_ratio);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t rate = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 14000;
    const double phase_seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 12.0;
    namespace fs = std::filesystem;
    const std::string mode = argc > 3 ? argv[3] : "server";
    if (mode != "server" && mode != "limit" && mode != "above" && mode != "below" &&
        mode != "eight") {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    const fs::path work = fs::path(argc > 4 ? argv[4] : fs::temp_directory_path().string()) /
                          ("quillmar-slow-link-" + std::to_string(::getpid()));
    fs::create_directories(work / "data");
    fs::create_directories(work / "Downloads");

    const std::uint32_t connections = mode == "eight" ? 8 : 2;
    if (mode == "eight") {
        rate = 1000;
    }
    constexpr std::int64_t kHighLimit = 128 * 1024;

    quillmar::test::TestServer server;
    server.serve_generated("/slow.bin", 16 << 20, 7);
    if (mode != "limit") {
        server.add_fault("/slow.bin", {.throttle_bytes_per_second = rate});
    }

    auto opened = open_manager((work / "data").string(), (work / "Downloads").string());
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    Settings settings = snapshot_settings(manager);
    settings.max_connections = connections;
    if (mode == "above" || mode == "eight") {
        settings.limit_speed = true;
        settings.speed_limit = kHighLimit;
    }
    (void)update_settings(manager, settings);

    DownloadRecord record;
    record.url = server.url("/slow.bin");
    record.file_name = "slow.bin";
    record.save_dir = (work / "Downloads").string();
    record.status = DownloadStatus::queued;
    record.speed_limit = mode == "limit" ? static_cast<std::int64_t>(2 * rate) : 0;
    const auto id = enter_new_download(manager, record, {});
    if (!id) {
        std::fprintf(stderr, "%s\n", id.error().engine_error_text().c_str());
        return 1;
    }
    double real = static_cast<double>(connections * rate);
    if (mode == "below") {
        // Set once the connections have started on their first blocks.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        (void)set_speed_limit(manager, *id, static_cast<std::int64_t>(rate));
        real = static_cast<double>(rate);
    }
    // The limit set on the running download has to fill the shown speed's window first.
    const Phase first = watch(manager, *id, phase_seconds, real, mode == "below" ? 6.0 : 0.0);
    (void)pause_download(manager, *id);
    const bool paused = wait_stopped(manager, *id);
    (void)resume_download(manager, *id);
    const Phase second = watch(manager, *id, phase_seconds, real);
    (void)pause_download(manager, *id);
    wait_stopped(manager, *id);

    std::printf("%s: %u connections of %llu B/s, real %.0f B/s, %.0f s a run\n", mode.c_str(),
                connections, static_cast<unsigned long long>(rate), real, phase_seconds);
    print("before the pause", first);
    print("after the resume", second);
    opened->runtime->shutdown();
    fs::remove_all(work);
    return paused ? 0 : 1;
}
