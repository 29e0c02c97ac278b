#pragma once
// Shared pieces of the HLS integration tests: the ffmpeg fixtures, and one download run on a
// small runtime with its last published progress.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/async/cancellation.hpp"
#include "core/async/runtime.hpp"
#include "core/download/download_types.hpp"
#include "core/hls/aes128.hpp"
#include "core/hls/hls_download.hpp"
#include "core/http/http_client.hpp"

namespace quillmar::core::hls::test {

// The folder with the streams made by make_hls_fixtures.sh.
std::filesystem::path fixtures();

struct Run {
    std::expected<DownloadOutcome, DownloadError> outcome;
    DownloadProgress progress;  // the last value published

    bool completed() const { return outcome && std::holds_alternative<Completed>(*outcome); }
    bool stopped() const { return outcome && std::holds_alternative<Stopped>(*outcome); }
    std::string error() const { return outcome ? std::string() : outcome.error().to_string(); }
};

struct RunArgs {
    std::string link;
    std::filesystem::path folder;
    std::optional<std::string> file_name;
    DownloadOptions options;
    CancellationToken token;
    HlsMemory memory;
};

Run run_hls_download(Runtime& runtime, RunArgs args);

HttpClient test_client();

// AES-128-CBC with PKCS#7 padding, as a packager makes it.
std::string encrypt(const std::string& plain, const AesKey& key, const AesIv& iv);

}  // namespace quillmar::core::hls::test
