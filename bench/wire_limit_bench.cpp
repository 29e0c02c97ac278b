// What a speed limit lets onto the wire: segmented downloads from loopback test servers that
// keep each connection's send buffer small and count the body bytes the kernel takes from them,
// so what the client's kernel takes beyond the limit shows at the server. Every case runs at
// once, each against a server of its own and with limiters of its own, for SECONDS; per case it
// prints the bytes at the server in the first second against the allowance (the limit's rate,
// once per download for own limits), counted from the first body byte it sent, and the total
// against rate x SECONDS, with the most connections open at once.
//
// Besides the plain cases: pause and resume (3 s running, 3 s paused, for 2 x SECONDS, own
// limit 50 KB/s, 8 connections, the total against the running time's allowance), and an own
// limit lowered from 1 MB/s to 50 KB/s after 5 s (what reached the server in the first second
// after). With --tools, aria2c and wget (when installed) run the single-download own-limit cases
// beside them against servers of their own.
//
//     quillmar-wire-limit-bench [SECONDS] [WORK_DIR] [--tools] [--only=TEXT]   (30 /tmp)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/watch.hpp"
#include "core/download/segmented_download.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/http/http_client.hpp"
#include "tests/support/test_server.hpp"

extern char** environ;

using namespace quillmar::core;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kSendBuffer = 4096;

enum class Kind { plain, pause_resume, lowered, aria2c, wget };

struct Case {
    std::string name;
    Kind kind = Kind::plain;
    std::uint64_t rate = 0;
    bool own = true;
    std::uint64_t connections = 1;
    std::uint64_t downloads = 1;

    // Filled in by the run.
    std::unique_ptr<quillmar::test::TestServer> server;
    SpeedLimiterHandle global;
    std::vector<SpeedLimiterHandle> owns;
    Clock::time_point started;
    Clock::time_point lowered_at;
    double running_seconds = 0;
};

std::string rate_text(std::uint64_t rate) {
    return rate >= 1000000 ? std::to_string(rate / 1000000) + " MB/s"
                           : std::to_string(rate / 1000) + " KB/s";
}

asio::awaitable<void> one_download(std::string url, fs::path folder, std::string name,
                                   DownloadOptions options, HttpClient client,
                                   CancellationToken token,
                                   std::shared_ptr<std::atomic<int>> left) {
    auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
    (void)co_await segmented_download(std::move(url), std::move(folder), std::move(name),
                                      std::move(options), std::move(client), std::move(token),
                                      std::move(tx));
    left->fetch_sub(1);
}

// Starts the case's downloads; the token stops them, `left` counts those still running.
void start_downloads(Runtime& rt, const HttpClient& client, Case& c, const fs::path& folder,
                     const CancellationToken& token, const std::shared_ptr<std::atomic<int>>& left,
                     bool fresh) {
    for (std::uint64_t d = 0; d < c.downloads; ++d) {
        // A download's own limiter is made as it starts (no burst saved up); the global one
        // lives on.
        c.owns[d] = SpeedLimiter::create(c.rate);
        DownloadOptions o;
        o.connections = c.connections;
        o.fresh = fresh;
        o.limiters = {c.own ? c.owns[d] : SpeedLimiter::create(0),
                      c.own ? SpeedLimiter::create(0) : c.global};
        left->fetch_add(1);
        const std::string name = "d" + std::to_string(d) + ".bin";
        rt.spawn(one_download(c.server->url("/" + name), folder, name, std::move(o), client, token,
                              left));
    }
}

void wait_ended(const std::shared_ptr<std::atomic<int>>& left) {
    while (left->load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void sleep_until(Clock::time_point t) {
    std::this_thread::sleep_until(t);
}

// Runs one of our cases for `seconds` (on its own thread).
void run_case(Runtime& rt, const HttpClient& client, Case& c, const fs::path& folder,
              double seconds) {
    fs::create_directories(folder);
    const auto span =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    c.started = Clock::now();
    if (c.kind == Kind::pause_resume) {
        // 3 s running, 3 s paused, for twice the time.
        bool fresh = true;
        for (auto at = c.started; at + std::chrono::seconds(3) <= c.started + 2 * span;
             at += std::chrono::seconds(6)) {
            sleep_until(at);
            CancellationToken token;
            auto left = std::make_shared<std::atomic<int>>(0);
            start_downloads(rt, client, c, folder, token, left, fresh);
            fresh = false;
            sleep_until(at + std::chrono::seconds(3));
            token.cancel();
            wait_ended(left);
            c.running_seconds += 3;
        }
        return;
    }
    CancellationToken token;
    auto left = std::make_shared<std::atomic<int>>(0);
    start_downloads(rt, client, c, folder, token, left, true);
    if (c.kind == Kind::lowered) {
        sleep_until(c.started + std::chrono::seconds(5));
        c.lowered_at = Clock::now();
        for (auto& own : c.owns) {
            own->set_rate(50000);
        }
    }
    sleep_until(c.started + span);
    token.cancel();
    wait_ended(left);
    c.running_seconds = seconds;
}

// Runs another program against the case's server for `seconds`, then stops it.
void run_tool(Case& c, const fs::path& folder, double seconds) {
    fs::create_directories(folder);
    const std::string url = c.server->url("/d0.bin");
    const std::string rate = std::to_string(c.rate);
    std::vector<std::string> args;
    if (c.kind == Kind::aria2c) {
        const std::string n = std::to_string(c.connections);
        args = {"aria2c",
                "-q",
                "--max-download-limit=" + rate,
                "-x",
                n,
                "-s",
                n,
                "-k",
                "1M",
                "--file-allocation=none",
                "--allow-overwrite=true",
                "-d",
                folder.string(),
                "-o",
                "d0.bin",
                url};
    } else {
        args = {"wget", "-q", "--limit-rate=" + rate, "-O", (folder / "d0.bin").string(), url};
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    c.started = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    c.running_seconds = seconds;
}

bool installed(const char* tool) {
    const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30.0;
    fs::path work = "/tmp";
    bool tools = false;
    std::string only;  // run the cases whose name holds this
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tools") {
            tools = true;
        } else if (arg.starts_with("--only=")) {
            only = arg.substr(7);
        } else if (positional++ == 0) {
            seconds = std::strtod(argv[i], nullptr);
        } else {
            work = arg;
        }
    }
    work /= "quillmar-wire-limit-" + std::to_string(::getpid());
    init_http_library();
    auto client = build_http_client(std::nullopt);
    if (!client) {
        std::fprintf(stderr, "no client: %s\n", client.error().to_string().c_str());
        return 1;
    }
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 8});

    std::vector<Case> cases;
    for (const std::uint64_t rate : {5000ULL, 50000ULL, 1000000ULL}) {
        for (const bool own : {true, false}) {
            for (const std::uint64_t connections : {1ULL, 8ULL}) {
                for (const std::uint64_t downloads : {1ULL, 3ULL, 10ULL}) {
                    Case c;
                    c.name = std::string(own ? "own " : "global ") + rate_text(rate) + ", " +
                             std::to_string(connections) + " conn, " + std::to_string(downloads) +
                             " dl";
                    c.rate = rate;
                    c.own = own;
                    c.connections = connections;
                    c.downloads = downloads;
                    cases.push_back(std::move(c));
                }
            }
        }
    }
    cases.push_back(Case{.name = "own 50 KB/s, 8 conn, pause/resume every 3 s",
                         .kind = Kind::pause_resume,
                         .rate = 50000,
                         .own = true,
                         .connections = 8});
    cases.push_back(Case{.name = "own 1 MB/s -> 50 KB/s at 5 s, 8 conn",
                         .kind = Kind::lowered,
                         .rate = 1000000,
                         .own = true,
                         .connections = 8});
    if (tools) {
        for (const std::uint64_t rate : {5000ULL, 50000ULL, 1000000ULL}) {
            if (installed("aria2c")) {
                for (const std::uint64_t connections : {1ULL, 8ULL}) {
                    cases.push_back(Case{.name = "aria2c own " + rate_text(rate) + ", " +
                                                 std::to_string(connections) + " conn, 1 dl",
                                         .kind = Kind::aria2c,
                                         .rate = rate,
                                         .connections = connections});
                }
            }
            if (installed("wget")) {
                cases.push_back(Case{.name = "wget own " + rate_text(rate) + ", 1 conn, 1 dl",
                                     .kind = Kind::wget,
                                     .rate = rate});
            }
        }
    }

    if (!only.empty()) {
        std::erase_if(cases, [&](const Case& c) { return c.name.find(only) == std::string::npos; });
    }
    for (auto& c : cases) {
        quillmar::test::TestServerOptions options;
        options.threads = 1;
        options.send_buffer = kSendBuffer;
        c.server = std::make_unique<quillmar::test::TestServer>(options);
        // Enough that no download ends within the run, and eight segments of the least size.
        const std::uint64_t size =
            std::max<std::uint64_t>(16 << 20, c.rate * static_cast<std::uint64_t>(seconds) * 2);
        for (std::uint64_t d = 0; d < c.downloads; ++d) {
            c.server->serve_generated("/d" + std::to_string(d) + ".bin", size, 100 + d);
            c.owns.push_back(SpeedLimiter::create(c.rate));
        }
        c.global = SpeedLimiter::create(c.rate);
    }
    // A global limiter lives long before a download starts: its burst is saved up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<std::thread> runners;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        runners.emplace_back([&, i] {
            auto& c = cases[i];
            const fs::path folder = work / std::to_string(i);
            if (c.kind == Kind::aria2c || c.kind == Kind::wget) {
                run_tool(c, folder, seconds);
            } else {
                run_case(rt, client.value(), c, folder, seconds);
            }
            fs::remove_all(folder);
        });
    }
    for (auto& t : runners) {
        t.join();
    }

    std::printf("send buffer %d B at the server; %.0f s a case; KiB = 1024 B\n", kSendBuffer,
                seconds);
    std::printf("%-48s %10s %10s %10s %12s %12s %8s %6s\n", "case", "1st s KiB", "allowed",
                "over KiB", "total KiB", "allowed", "total %", "conns");
    for (auto& c : cases) {
        const double per_run =
            static_cast<double>(c.rate) * static_cast<double>(c.own ? c.downloads : 1);
        // The first second from the first body byte the server sent (a start takes a moment).
        const auto pieces = c.server->sent_pieces();
        const auto began = pieces.empty() ? c.started : pieces.front().at;
        const auto first = c.server->bytes_sent_between(began, began + std::chrono::seconds(1));
        const auto total = c.server->bytes_sent_between(c.started, Clock::time_point::max());
        const double allowed_total = per_run * c.running_seconds;
        double first_allowed = per_run;
        std::uint64_t first_counted = first;
        if (c.kind == Kind::lowered) {
            // The first second after the limit was lowered, against the new rate.
            first_counted =
                c.server->bytes_sent_between(c.lowered_at, c.lowered_at + std::chrono::seconds(1));
            first_allowed = 50000;
        }
        std::printf("%-48s %10.1f %10.1f %10.1f %12.1f %12.1f %+7.0f%% %6zu\n", c.name.c_str(),
                    static_cast<double>(first_counted) / 1024, first_allowed / 1024,
                    (static_cast<double>(first_counted) - first_allowed) / 1024,
                    static_cast<double>(total) / 1024, allowed_total / 1024,
                    c.kind == Kind::lowered
                        ? 0.0
                        : (static_cast<double>(total) / allowed_total - 1.0) * 100.0,
                    c.server->peak_open_connections());
    }
    rt.shutdown();
    fs::remove_all(work);
    return 0;
}
