// quillmar-fetch: a command-line driver of the download core, for measurements.
//
//   quillmar-fetch URL FOLDER [--connections N] [--limit BYTES_PER_S] [--name NAME]
//                             [--proxy TEXT] [--ca-file PEM] [--hls] [--probe] [--parallel N]
//                             [--global BYTES_PER_S] [--lift-after SECONDS]
//
// --hls takes URL as an HLS playlist and runs the HLS driver instead of the segmented one.
// --probe (with --hls) only reads the playlist as the add dialog's probe does, and reports its
// segment count. --parallel N (with --hls) runs N downloads of URL at once, drawing on one
// memory pool as the engine's downloads do; file names get "-1" to "-N" before the extension.
// --limit is each download's own limit; --global one limit that all downloads of the run share.
// --lift-after lifts both that many seconds after the start.
//
// SIGINT or SIGTERM stops the download and keeps its progress (a second run resumes it). At the
// end one JSON line goes to standard output:
//   {"file":..., "bytes":..., "seconds":..., "connections":..., "outcome":..., "descriptors":...}
// and with --hls also "held": the most bytes of segment bodies held in memory at once.
// Exit status: 0 completed, 2 stopped, 1 failed or bad arguments.

#include "core/async/runtime.hpp"
#include "core/download/segmented_download.hpp"
#include "core/hls/hls_download.hpp"
#include "core/hls/hls_names.hpp"
#include "core/hls/memory_pool.hpp"
#include "core/hls/playlist_loading.hpp"

#include <pthread.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace quillmar::core;

namespace {

struct Arguments {
    std::string url;
    std::string folder;
    std::uint64_t connections = 8;
    std::uint64_t limit = 0;
    std::uint64_t global = 0;
    std::uint64_t lift_after = 0;  // seconds; 0: never
    std::optional<std::string> name;
    std::optional<std::string> proxy;
    std::optional<std::string> ca_file;
    bool hls = false;
    bool probe = false;
    std::uint64_t parallel = 1;
};

std::optional<std::uint64_t> number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(text);
}

// Options are a table so that more can be added without touching the parser.
std::optional<Arguments> parse(int argc, char** argv, std::string& problem) {
    Arguments args;
    using Setter = std::function<bool(Arguments&, const std::string&)>;
    const std::map<std::string, Setter> options = {
        {"--connections",
         [](Arguments& a, const std::string& v) {
             auto n = number(v);
             a.connections = n.value_or(0);
             return n.has_value();
         }},
        {"--limit",
         [](Arguments& a, const std::string& v) {
             auto n = number(v);
             a.limit = n.value_or(0);
             return n.has_value();
         }},
        {"--global",
         [](Arguments& a, const std::string& v) {
             auto n = number(v);
             a.global = n.value_or(0);
             return n.has_value();
         }},
        {"--lift-after",
         [](Arguments& a, const std::string& v) {
             auto n = number(v);
             a.lift_after = n.value_or(0);
             return n.has_value();
         }},
        {"--parallel",
         [](Arguments& a, const std::string& v) {
             auto n = number(v);
             a.parallel = n.value_or(0);
             return n.has_value() && *n > 0;
         }},
        {"--name",
         [](Arguments& a, const std::string& v) {
             a.name = v;
             return true;
         }},
        {"--proxy",
         [](Arguments& a, const std::string& v) {
             a.proxy = v;
             return true;
         }},
        {"--ca-file",
         [](Arguments& a, const std::string& v) {
             a.ca_file = v;
             return true;
         }},
    };
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hls" || arg == "--probe") {
            (arg == "--hls" ? args.hls : args.probe) = true;
            continue;
        }
        if (arg.starts_with("--")) {
            const auto it = options.find(arg);
            if (it == options.end() || i + 1 >= argc) {
                problem = "unknown option or missing value: " + arg;
                return std::nullopt;
            }
            if (!it->second(args, argv[++i])) {
                problem = "bad value for " + arg;
                return std::nullopt;
            }
            continue;
        }
        positional.push_back(arg);
    }
    if (positional.size() != 2) {
        problem =
            "usage: quillmar-fetch URL FOLDER [--connections N] [--limit BYTES_PER_S] "
            "[--name NAME] [--proxy TEXT] [--ca-file PEM] [--hls] [--probe] [--parallel N] "
            "[--global BYTES_PER_S] [--lift-after SECONDS]";
        return std::nullopt;
    }
    args.url = positional[0];
    args.folder = positional[1];
    return args;
}

// "video.ts" with copy 2 of 10: "video-2.ts".
std::optional<std::string> copy_name(const std::optional<std::string>& name, std::uint64_t copy,
                                     std::uint64_t copies) {
    if (copies == 1 || !name)
        return name;
    const auto dot = name->rfind('.');
    const std::string suffix = "-" + std::to_string(copy);
    if (dot == std::string::npos || dot == 0)
        return *name + suffix;
    return name->substr(0, dot) + suffix + name->substr(dot);
}

asio::awaitable<DownloadResult> fetch(Arguments args, HttpClient client, CancellationToken token,
                                      ProgressSender progress, hls::HlsMemory memory,
                                      SpeedLimiterHandle own, SpeedLimiterHandle global) {
    DownloadOptions options;
    options.connections = args.connections;
    options.limiters = {std::move(own), std::move(global)};
    if (args.hls) {
        co_return co_await hls::hls_download(
            std::move(args.url), std::move(args.folder), std::move(args.name), std::move(options),
            std::move(client), std::move(token), std::move(progress), std::move(memory));
    }
    co_return co_await segmented_download(std::move(args.url), std::move(args.folder),
                                          std::move(args.name), std::move(options),
                                          std::move(client), std::move(token), std::move(progress));
}

// What the add dialog's probe does with an HLS link: the media playlist, checked, its name
// and its duration. The segment count, or the error.
asio::awaitable<std::expected<std::uint64_t, DownloadError>> probe(Arguments args,
                                                                   HttpClient client) {
    auto resolved = co_await hls::resolve_hls_playlist(client, args.url, HeaderMap{});
    if (!resolved)
        co_return std::unexpected(std::move(resolved.error()));
    const auto& media = resolved->media;
    if (auto checked = hls::check_hls_downloadable(media); !checked)
        co_return std::unexpected(std::move(checked.error()));
    double duration = 0.0;
    for (std::size_t i = 0; i < media.segments.size(); ++i) duration += media.segments.duration(i);
    (void)hls::hls_output_file_name(args.url, args.name, hls::hls_output_extension(media));
    co_return duration >= 0.0 ? media.segments.size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string problem;
    auto args = parse(argc, argv, problem);
    if (!args) {
        std::fprintf(stderr, "quillmar-fetch: %s\n", problem.c_str());
        return 1;
    }
    HttpClientOptions client_options;
    if (args->ca_file) {
        client_options.ca_file = *args->ca_file;
    }
    auto client = build_http_client(args->proxy, client_options);
    if (!client) {
        std::fprintf(stderr, "quillmar-fetch: %s\n", client.error().to_string().c_str());
        return 1;
    }

    // Signals go to one waiting thread only; every other thread starts with them blocked.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    CancellationToken token;
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal != SIGUSR1) {
            token.cancel();
        }
    });

    const auto start = std::chrono::steady_clock::now();
    DownloadResult result = std::unexpected(DownloadError::internal("not run"));
    DownloadProgress last;
    std::uint64_t held = 0;
    std::optional<std::uint64_t> segments;
    {
        Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 4});
        if (args->probe) {
            auto probed = rt.block_on(probe(*args, *client));
            if (probed)
                segments = *probed;
            else
                result = std::unexpected(std::move(probed.error()));
        } else {
            // One pool for every download of the run, as the engine has one.
            const auto pool = std::make_shared<hls::HlsMemoryPool>();
            const auto global = SpeedLimiter::create(args->global);
            std::vector<SpeedLimiterHandle> owns;
            for (std::uint64_t i = 0; i < args->parallel; ++i) {
                owns.push_back(SpeedLimiter::create(args->limit));
            }
            std::thread lifter;
            CancellationToken lifted;
            if (args->lift_after > 0) {
                lifter = std::thread([&] {
                    const auto at = start + std::chrono::seconds(args->lift_after);
                    while (std::chrono::steady_clock::now() < at && !lifted.is_cancelled()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    if (lifted.is_cancelled()) {
                        return;
                    }
                    std::fprintf(
                        stderr, "lifted at %.3f s\n",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count());
                    global->set_rate(0);
                    for (const auto& own : owns) own->set_rate(0);
                });
            }
            std::vector<DownloadResult> results(args->parallel, result);
            std::vector<std::thread> others;
            std::vector<std::uint64_t> helds(args->parallel, 0);
            auto run = [&](std::uint64_t i) {
                auto copy = *args;
                copy.name = copy_name(args->name, i + 1, args->parallel);
                auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
                results[i] = rt.block_on(fetch(std::move(copy), *client, token, std::move(tx),
                                               hls::HlsMemory{.peak_held = &helds[i], .pool = pool},
                                               owns[i], global));
                if (i == 0)
                    last = rx.borrow();
            };
            for (std::uint64_t i = 1; i < args->parallel; ++i) others.emplace_back(run, i);
            run(0);
            for (auto& other : others) other.join();
            lifted.cancel();
            if (lifter.joinable()) {
                lifter.join();
            }
            result = results[0];
            for (const auto& other : results) {
                if (!other || !std::holds_alternative<Completed>(*other)) {
                    result = other;
                    break;
                }
            }
            held = args->parallel == 1 ? helds[0] : pool->peak_held();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();

    nlohmann::ordered_json line;
    std::string outcome = segments ? "probed" : "failed";
    std::string file = last.file_name.value_or("");
    if (result && std::holds_alternative<Completed>(*result)) {
        outcome = "completed";
        file = std::get<Completed>(*result).path.string();
    } else if (result) {
        outcome = "stopped";
    }
    line["file"] = file;
    std::error_code ec;
    const auto size = outcome == "completed" ? std::filesystem::file_size(file, ec) : 0;
    line["bytes"] = outcome == "completed" && !ec ? size : last.downloaded;
    line["seconds"] = seconds;
    line["connections"] = args->connections;
    line["outcome"] = outcome;
    if (args->hls) {
        line["held"] = held;
    }
    if (segments) {
        line["segments"] = *segments;
    }
    if (!result && !segments) {
        line["error"] = result.error().to_string();
    }
    // What the run left open once it was over (its runtime gone, the client still held).
    std::size_t descriptors = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        ++descriptors;
    }
    line["descriptors"] = descriptors > 0 ? descriptors - 1 : 0;  // less the listing's own
    std::printf("%s\n",
                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    if (outcome == "completed" || outcome == "probed")
        return 0;
    return outcome == "stopped" ? 2 : 1;
}
