// What the download list shows under a shared limit: a manager runs DOWNLOADS downloads of
// CONNECTIONS connections each from the loopback test server under a global limit of RATE
// bytes a second, and reads the list every 100 ms for SECONDS, as the window would. From 10 s
// on (the first figures have settled by then) it prints:
//
//   - the mean of the figures added up, against the limit and against the true total (the bytes
//     the downloads took in that time), and how often the sum read more than the limit + 10 %;
//   - per download, its mean figure against its true rate (the worst and the mean error);
//   - the highest single figure against its download's true rate.
//
// Then it halves the limit and reads how far the sum is from the new limit 2.5 s and 5 s later.
//
//     quillmar-shared-figures-bench [RATE] [DOWNLOADS] [CONNECTIONS] [SECONDS] [WORK_DIR]
//                                   (defaults: 1000000 10 8 30 /tmp)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/manager/control.hpp"
#include "engine/manager/open_manager.hpp"
#include "tests/support/test_server.hpp"

using namespace quillmar::engine;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Reading {
    double at = 0;                                              // seconds since the start
    std::map<std::int64_t, std::pair<double, double>> figures;  // id: downloaded, speed
};

Reading read_list(Manager& manager, Clock::time_point started) {
    Reading r;
    r.at = std::chrono::duration<double>(Clock::now() - started).count();
    for (const auto& item : snapshot_downloads(manager)) {
        r.figures[item.id] = {static_cast<double>(item.downloaded),
                              static_cast<double>(item.speed)};
    }
    return r;
}

double sum_of_speeds(const Reading& r) {
    double sum = 0;
    for (const auto& [id, f] : r.figures) {
        sum += f.second;
    }
    return sum;
}

double sum_of_bytes(const Reading& r) {
    double sum = 0;
    for (const auto& [id, f] : r.figures) {
        sum += f.first;
    }
    return sum;
}

// Reads the list every 100 ms until `until` seconds after `started`.
std::vector<Reading> watch(Manager& manager, Clock::time_point started, double until) {
    std::vector<Reading> readings;
    for (auto next = Clock::now();; next += std::chrono::milliseconds(100)) {
        std::this_thread::sleep_until(next);
        readings.push_back(read_list(manager, started));
        if (readings.back().at >= until) {
            return readings;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t rate = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int downloads = argc > 2 ? std::atoi(argv[2]) : 10;
    const std::uint32_t connections =
        argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 8;
    const double seconds = argc > 4 ? std::strtod(argv[4], nullptr) : 30.0;
    const fs::path work = fs::path(argc > 5 ? argv[5] : fs::temp_directory_path().string()) /
                          ("quillmar-shared-figures-" + std::to_string(::getpid()));
    fs::create_directories(work / "data");
    fs::create_directories(work / "Downloads");
    constexpr double kSettled = 10.0;

    quillmar::test::TestServer server(quillmar::test::TestServerOptions{.threads = 4});
    // Never finished within the run.
    const std::uint64_t size = std::max<std::uint64_t>(
        64 << 20, static_cast<std::uint64_t>(static_cast<double>(rate) * (seconds + 10)));
    for (int d = 0; d < downloads; ++d) {
        server.serve_generated("/f" + std::to_string(d) + ".bin", size, 10 + d);
    }

    auto opened = open_manager((work / "data").string(), (work / "Downloads").string());
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().engine_error_text().c_str());
        return 1;
    }
    Manager& manager = *opened->manager;
    Settings settings = snapshot_settings(manager);
    settings.max_connections = connections;
    settings.max_parallel = static_cast<std::uint32_t>(downloads);
    settings.limit_speed = true;
    settings.speed_limit = static_cast<std::int64_t>(rate);
    (void)update_settings(manager, settings);

    const auto started = Clock::now();
    for (int d = 0; d < downloads; ++d) {
        DownloadRecord record;
        const std::string name = "f" + std::to_string(d) + ".bin";
        record.url = server.url("/" + name);
        record.file_name = name;
        record.save_dir = (work / "Downloads").string();
        record.status = DownloadStatus::queued;
        if (auto id = enter_new_download(manager, record, {}); !id) {
            std::fprintf(stderr, "%s\n", id.error().engine_error_text().c_str());
            return 1;
        }
    }
    const auto readings = watch(manager, started, seconds);

    // From the first reading at or after kSettled to the last.
    const auto first = std::find_if(readings.begin(), readings.end(),
                                    [&](const Reading& r) { return r.at >= kSettled; });
    if (first == readings.end() || first + 1 >= readings.end()) {
        std::fprintf(stderr, "the run is too short\n");
        return 1;
    }
    const Reading& last = readings.back();
    const double span = last.at - first->at;
    const double true_total = (sum_of_bytes(last) - sum_of_bytes(*first)) / span;
    double sum_mean = 0;
    int over = 0;
    int count = 0;
    std::map<std::int64_t, double> figure_sums;
    for (auto r = first; r != readings.end(); ++r) {
        const double sum = sum_of_speeds(*r);
        sum_mean += sum;
        over += sum > 1.10 * static_cast<double>(rate) ? 1 : 0;
        ++count;
        for (const auto& [id, f] : r->figures) {
            figure_sums[id] += f.second;
        }
    }
    sum_mean /= count;
    double worst_error = 0;
    double mean_error = 0;
    double highest = 0;
    for (const auto& [id, f] : last.figures) {
        const auto before = first->figures.find(id);
        if (before == first->figures.end()) {
            continue;
        }
        const double truth = (f.first - before->second.first) / span;
        const double error = std::abs(figure_sums[id] / count - truth) / truth;
        worst_error = std::max(worst_error, error);
        mean_error += error / static_cast<double>(last.figures.size());
        for (auto r = first; r != readings.end(); ++r) {
            if (const auto seen = r->figures.find(id); seen != r->figures.end()) {
                highest = std::max(highest, seen->second.second / truth);
            }
        }
    }

    // The limit halved: the sum of the figures 2.5 s and 5 s later, against the new limit and
    // against what the downloads took in the second before.
    const std::uint64_t halved = rate / 2;
    settings.speed_limit = static_cast<std::int64_t>(halved);
    (void)update_settings(manager, settings);
    const double changed_at = std::chrono::duration<double>(Clock::now() - started).count();
    const auto after = watch(manager, started, changed_at + 5.05);
    const auto at = [&](double offset) {
        return std::find_if(after.begin(), after.end(),
                            [&](const Reading& r) { return r.at >= changed_at + offset; });
    };
    const auto follow = [&](double offset) {
        const auto now = at(offset);
        const auto second_before = at(offset - 1.0);
        const double truth =
            (sum_of_bytes(*now) - sum_of_bytes(*second_before)) / (now->at - second_before->at);
        return std::pair{sum_of_speeds(*now) / static_cast<double>(halved),
                         sum_of_speeds(*now) / truth};
    };
    if (std::getenv("FIGURES_TRACE")) {
        for (double t = 1.0; t <= 5.0; t += 0.5) {
            const auto [l, tr] = follow(t);
            std::printf("  +%.1f s: %.3f x limit, %.3f x true\n", t, l, tr);
        }
    }
    const auto [after_2_5, true_2_5] = follow(2.5);
    const auto [after_5, true_5] = follow(5.0);

    std::printf("global %llu B/s, %d downloads x %u connections, figures from %.0f s to %.0f s\n",
                static_cast<unsigned long long>(rate), downloads, connections, kSettled, seconds);
    std::printf(
        "sum of figures (mean): %.0f B/s = %.3f x the limit, %.3f x the true total "
        "(%.0f B/s)\n",
        sum_mean, sum_mean / static_cast<double>(rate), sum_mean / true_total, true_total);
    std::printf("readings whose sum is over the limit + 10 %%: %d of %d\n", over, count);
    std::printf("per download, mean figure against true rate: worst error %.1f %%, mean %.1f %%\n",
                worst_error * 100, mean_error * 100);
    std::printf("highest single figure: %.2f x its download's true rate\n", highest);
    std::printf(
        "limit halved to %llu B/s: sum at 2.5 s %.3f x the new limit, %.3f x the last "
        "second's true total; at 5 s %.3f x, %.3f x\n",
        static_cast<unsigned long long>(halved), after_2_5, true_2_5, after_5, true_5);
    opened->runtime->shutdown();
    fs::remove_all(work);
    return 0;
}
