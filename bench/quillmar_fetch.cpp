// quillmar-fetch: a command-line driver of the download core, for measurements.
//
//   quillmar-fetch URL FOLDER [--connections N] [--limit BYTES_PER_S] [--name NAME]
//                             [--proxy TEXT] [--ca-file PEM] [--hls]
//
// --hls takes URL as an HLS playlist and runs the HLS driver instead of the segmented one.
//
// SIGINT or SIGTERM stops the download and keeps its progress (a second run resumes it). At the
// end one JSON line goes to standard output:
//   {"file":..., "bytes":..., "seconds":..., "connections":..., "outcome":...}
// and with --hls also "held": the most bytes of segment bodies held in memory at once.
// Exit status: 0 completed, 2 stopped, 1 failed or bad arguments.

#include "core/async/runtime.hpp"
#include "core/download/segmented_download.hpp"
#include "core/hls/hls_download.hpp"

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
    std::optional<std::string> name;
    std::optional<std::string> proxy;
    std::optional<std::string> ca_file;
    bool hls = false;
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
        if (arg == "--hls") {
            args.hls = true;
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
            "[--name NAME] [--proxy TEXT] [--ca-file PEM] [--hls]";
        return std::nullopt;
    }
    args.url = positional[0];
    args.folder = positional[1];
    return args;
}

asio::awaitable<DownloadResult> fetch(Arguments args, HttpClient client, CancellationToken token,
                                      ProgressSender progress, std::uint64_t* held) {
    DownloadOptions options;
    options.connections = args.connections;
    options.limiters = {SpeedLimiter::create(args.limit), SpeedLimiter::create(0)};
    if (args.hls) {
        co_return co_await hls::hls_download(
            std::move(args.url), std::move(args.folder), std::move(args.name), std::move(options),
            std::move(client), std::move(token), std::move(progress),
            hls::HlsMemory{.peak_held = held});
    }
    co_return co_await segmented_download(std::move(args.url), std::move(args.folder),
                                          std::move(args.name), std::move(options),
                                          std::move(client), std::move(token), std::move(progress));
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
    {
        Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 4});
        auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
        result = rt.block_on(fetch(*args, *client, token, std::move(tx), &held));
        last = rx.borrow();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();

    nlohmann::ordered_json line;
    std::string outcome = "failed";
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
    if (!result) {
        line["error"] = result.error().to_string();
    }
    std::printf("%s\n",
                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    if (outcome == "completed")
        return 0;
    return outcome == "stopped" ? 2 : 1;
}
