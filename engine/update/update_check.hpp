#pragma once
// Asks the update site whether a release newer than this engine exists.
//
// A task on the engine runtime with its own copy of the client; takes no lock of the manager.
// Several checks may run at once.
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/http/http_client.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/update/update_feed.hpp"

namespace quillmar::engine {

// The update site, fixed at build time (CMake cache variable QUILLMAR_UPDATE_HOST).
std::string_view update_host();

struct UpdateCheckOptions {
    // The host named in error texts.
    std::string host{update_host()};
    // Scheme and authority of the feed and the product page; only tests point it elsewhere
    // (a loopback TLS server whose CA the test's client trusts).
    std::string base_url = "https://" + std::string(update_host());
};

// GET <base>/quillmar/latest.json with "Cache-Control: no-cache". None when the feed names no
// newer release (HTTP 404, no release, a version that is not one, or not newer). Errors: the
// HTTP client's text; "<host> answered HTTP <code> <reason>" for any other status outside
// 200-299; the JSON reader's text for a body that is not a feed.
asio::awaitable<Result<std::optional<UpdateInfo>>> check_for_update(
    core::HttpClient client, UpdateCheckOptions options = {});

}  // namespace quillmar::engine
