// A minimal HLS download process for the tests that watch what reaches the disk: downloads the
// playlist LINK into FOLDER as NAME with N connections and exits 0 when complete, 1 otherwise.
#include <cstdio>
#include <cstdlib>

#include "core/async/runtime.hpp"
#include "core/async/watch.hpp"
#include "core/hls/hls_download.hpp"

using namespace quillmar::core;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: hls_fetch_child LINK FOLDER CONNECTIONS NAME\n");
        return 2;
    }
    auto client = build_http_client(std::nullopt);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
        return 1;
    }
    DownloadOptions options;
    options.connections = std::strtoull(argv[3], nullptr, 10);
    Runtime runtime;
    auto [sender, receiver] = Watch<DownloadProgress>::channel(DownloadProgress{});
    auto outcome = runtime.block_on(hls::hls_download(argv[1], argv[2], std::string(argv[4]),
                                                      std::move(options), std::move(*client),
                                                      CancellationToken(), std::move(sender), {}));
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().to_string().c_str());
        return 1;
    }
    return std::holds_alternative<Completed>(*outcome) ? 0 : 1;
}
