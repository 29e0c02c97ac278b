// What a speed limit lets into the process: a segmented download from the loopback test server
// under a limit of RATE bytes a second, with 1 and with 8 connections, the limit set as the
// download's own and as the global one. For each case it prints the body bytes the HTTP client
// took from its sockets in the first SECONDS, and then over four resumes of 3 s each (every one a
// new run on the kept partial file), beside what the limit allows (rate x time + one burst of
// a quarter second, at least 16 KiB, per run).
//
//     quillmar-limit-intake-bench [RATE] [SECONDS] [WORK_DIR]   (defaults: 5000 6 /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/async/runtime.hpp"
#include "core/async/watch.hpp"
#include "core/download/segmented_download.hpp"
#include "core/download/speed_limiter.hpp"
#include "core/http/curl_multi.hpp"
#include "core/http/http_client.hpp"
#include "tests/support/test_server.hpp"

using namespace quillmar::core;

namespace {

struct Case {
    const char* name;
    std::uint64_t connections;
    bool own;  // the download's own limiter, else the global one
};

// Runs the download for `seconds` and stops it; the bytes taken meanwhile.
std::uint64_t run_for(Runtime& rt, const HttpClient& client, const std::string& url,
                      const std::filesystem::path& folder, const Case& c,
                      const SpeedLimiterHandle& limiter, double seconds, bool fresh) {
    DownloadOptions o;
    o.connections = c.connections;
    o.fresh = fresh;
    o.limiters = c.own ? std::vector{limiter, SpeedLimiter::create(0)}
                       : std::vector{SpeedLimiter::create(0), limiter};
    auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
    CancellationToken token;
    const auto before = http_detail::body_bytes_taken();
    auto done = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
        return rt.block_on(segmented_download(url, folder, std::string("limited.bin"), o, client,
                                              token, std::move(tx)));
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto taken = http_detail::body_bytes_taken() - before;
    token.cancel();
    (void)done.get();
    return taken;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t rate = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 6.0;
    const std::filesystem::path work = argc > 3 ? argv[3] : "/tmp";
    init_http_library();
    quillmar::test::TestServer server;
    // Large enough that eight connections each get a segment of their own.
    server.serve_generated("/limited.bin", 64 << 20, 5);
    auto client = build_http_client(std::nullopt);
    if (!client) {
        std::fprintf(stderr, "no client: %s\n", client.error().to_string().c_str());
        return 1;
    }
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 2});
    const double burst = std::max(0.25 * static_cast<double>(rate), 16384.0);
    std::printf("limit %llu B/s, burst %.0f B\n", static_cast<unsigned long long>(rate), burst);
    const Case cases[] = {{"1 connection, own limit", 1, true},
                          {"1 connection, global limit", 1, false},
                          {"8 connections, own limit", 8, true},
                          {"8 connections, global limit", 8, false}};
    for (const auto& c : cases) {
        const auto folder = work / "quillmar-limit-intake";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // A global limiter lives long before a download starts: its burst is saved up.
        auto limiter = SpeedLimiter::create(rate);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto first = run_for(rt, client.value(), server.url("/limited.bin"), folder, c,
                                   limiter, seconds, true);
        std::uint64_t resumed = 0;
        for (int round = 0; round < 4; ++round) {
            resumed += run_for(rt, client.value(), server.url("/limited.bin"), folder, c, limiter,
                               3.0, false);
        }
        std::printf(
            "%-28s first %.0f s: %9llu B (allowed %8.0f)   4 resumes of 3 s: %9llu B "
            "(allowed %8.0f)\n",
            c.name, seconds, static_cast<unsigned long long>(first),
            static_cast<double>(rate) * seconds + burst, static_cast<unsigned long long>(resumed),
            4 * (static_cast<double>(rate) * 3.0 + burst));
        std::fflush(stdout);
        std::filesystem::remove_all(folder);
    }
    return 0;
}
