// A minimal download process for the crash tests: downloads URL into FOLDER with N connections
// (under NAME when given, as the engine passes a download's name) and exits 0 when complete, 1
// on failure. The tests kill it with SIGKILL part-way.
#include "core/async/runtime.hpp"
#include "core/download/segmented_download.hpp"

#include <cstdio>
#include <cstdlib>

using namespace quillmar::core;

namespace {
asio::awaitable<DownloadResult> fetch(std::string url, std::filesystem::path folder,
                                      std::optional<std::string> name, std::uint64_t connections,
                                      ProgressSender progress) {
    DownloadOptions options;
    options.connections = connections;
    auto client = build_http_client(std::nullopt);
    co_return co_await segmented_download(std::move(url), std::move(folder), std::move(name),
                                          std::move(options), std::move(*client),
                                          CancellationToken(), std::move(progress));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: fetch_child URL FOLDER CONNECTIONS [NAME]\n");
        return 2;
    }
    std::optional<std::string> name;
    if (argc == 5) {
        name = argv[4];
    }
    Runtime rt;
    auto [tx, rx] = Watch<DownloadProgress>::channel(DownloadProgress{});
    auto result = rt.block_on(fetch(argv[1], argv[2], std::move(name),
                                    std::strtoull(argv[3], nullptr, 10), std::move(tx)));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
        return 1;
    }
    return std::holds_alternative<Completed>(*result) ? 0 : 1;
}
