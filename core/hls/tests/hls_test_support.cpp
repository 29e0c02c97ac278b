#include "hls_test_support.hpp"

#include <stdexcept>

#include "core/async/watch.hpp"
#include "core/hls/hls_download.hpp"

namespace quillmar::core::hls::test {

std::filesystem::path fixtures() {
    const std::filesystem::path folder = QUILLMAR_HLS_FIXTURES;
    if (!std::filesystem::exists(folder / "done")) {
        throw std::runtime_error("HLS fixtures missing: run the test core_hls_fixtures first");
    }
    return folder;
}

HttpClient test_client() {
    auto client = build_http_client(std::nullopt);
    if (!client)
        throw std::runtime_error(client.error().to_string());
    return *client;
}

Run run_hls_download(Runtime& runtime, RunArgs args) {
    auto [sender, receiver] = Watch<DownloadProgress>::channel(DownloadProgress{});
    auto outcome = runtime.block_on(hls_download(std::move(args.link), std::move(args.folder),
                                                 std::move(args.file_name), std::move(args.options),
                                                 test_client(), std::move(args.token),
                                                 std::move(sender), args.memory));
    return Run{std::move(outcome), receiver.borrow()};
}

}  // namespace quillmar::core::hls::test
