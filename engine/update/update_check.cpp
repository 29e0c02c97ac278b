/*
 * Fetches the feed from base_url + "/quillmar/latest.json" with the given client, sorts the HTTP
 * status, reads at most 1 MiB of body, parses it as a feed and compares its release with
 * kEngineVersion. Transport, status, size and parse failures become Error values, while a 404
 * means no update.
 */
#include "engine/update/update_check.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/download_error.hpp"

#ifndef QUILLMAR_UPDATE_HOST
// Used when the build defines no update host.
#define QUILLMAR_UPDATE_HOST "updates.quillmar.app"
#endif

namespace quillmar::engine {

std::string_view update_host() {
    return QUILLMAR_UPDATE_HOST;
}

asio::awaitable<Result<std::optional<UpdateInfo>>> check_for_update(core::HttpClient client,
                                                                    UpdateCheckOptions options) {
    core::HttpRequest request;
    request.url = options.base_url + "/quillmar/latest.json";
    request.headers.append("cache-control", "no-cache");
    auto response = co_await client.get(std::move(request));
    if (!response) {
        co_return std::unexpected(Error(response.error().to_string()));
    }
    const std::uint16_t status = response->status();
    // Checked before the success range, so a missing feed means no update rather than an error.
    if (status == 404) {
        co_return std::nullopt;
    }
    if (status < 200 || status > 299) {
        std::string_view reason = core::http_reason_phrase(status);
        if (reason.empty()) {
            reason = "<unknown status code>";
        }
        co_return std::unexpected(Error(options.host + " answered HTTP " + std::to_string(status) +
                                        " " + std::string(reason)));
    }
    // The feed is a few hundred bytes; a larger body is refused before it fills memory.
    constexpr std::uint64_t max_feed_bytes = std::uint64_t{1} << 20;
    // The limit comes with the error to return when it is exceeded; a body of exactly 2^20 bytes
    // still passes.
    auto body = co_await response->read_to_end(
        max_feed_bytes, core::DownloadError::tool("the update feed is larger than 1 MiB"));
    if (!body) {
        co_return std::unexpected(Error(body.error().to_string()));
    }
    auto feed = read_update_feed(std::string_view(body->data(), body->size()));
    if (!feed) {
        co_return std::unexpected(std::move(feed.error()));
    }
    // kEngineVersion is a constant that parses, so current holds a value.
    const auto current = parse_version(kEngineVersion);
    // The product page is the site's "/quillmar/" folder, beside the feed.
    co_return newer_release(*feed, *current, options.base_url + "/quillmar/");
}

}  // namespace quillmar::engine
