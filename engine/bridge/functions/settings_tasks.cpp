// probe_url, file_checksum and check_for_update: each hands its work to the manager's runtime
// and awaits it; a work task that ends without a result becomes the runtime's task text.

#include "engine/bridge/functions/settings_tasks.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "core/async/runtime.hpp"
#include "engine/bridge/functions/settings_functions.hpp"
#include "engine/manager/checksum.hpp"
#include "engine/manager/link_probe.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/manager/video_tools.hpp"
#include "engine/runtime_api/engine_task.hpp"
#include "engine/runtime_api/manager_probe.hpp"

namespace quillmar::engine::bridge {

namespace {

std::mutex options_mutex;
std::optional<UpdateCheckOptions> update_options;

UpdateCheckOptions current_update_options() {
    std::lock_guard lock(options_mutex);
    return update_options ? *update_options : UpdateCheckOptions{};
}

std::once_flag video_probe_installed;

}  // namespace

void set_update_check_options(std::optional<UpdateCheckOptions> options) {
    std::lock_guard lock(options_mutex);
    update_options = std::move(options);
}

void ensure_video_site_probe() {
    std::call_once(video_probe_installed, [] { set_video_site_probe(ytdlp::video_site_probe()); });
}

// The work of each call is a named object, never a temporary inside the co_await expression:
// g++ 12 destroys such temporaries twice, which would drop the manager reference twice.

asio::awaitable<Result<api::UrlInfo>> probe_url(std::string url,
                                                std::vector<api::HttpHeader> headers,
                                                std::optional<std::string> file_name) {
    auto manager = current_manager();
    if (!manager) {
        co_return std::unexpected(Error(manager_not_initialized));
    }
    ensure_video_site_probe();
    auto runtime = manager->runtime.make_strand();
    auto work = [manager = std::move(manager), url = std::move(url), headers = std::move(headers),
                 file_name = std::move(file_name)]() mutable {
        return engine::probe_url(std::move(manager), std::move(url), std::move(headers),
                                 std::move(file_name));
    };
    auto outcome = co_await await_engine_task<api::UrlInfo>(std::move(runtime), std::move(work));
    co_return outcome;
}

asio::awaitable<Result<std::string>> file_checksum(std::int64_t id, api::ChecksumKind kind) {
    auto manager = current_manager();
    if (!manager) {
        co_return std::unexpected(Error(manager_not_initialized));
    }
    auto runtime = manager->runtime.make_strand();
    auto work = [manager = std::move(manager), id, kind]() mutable {
        return engine::file_checksum(std::move(manager), id, kind);
    };
    auto outcome = co_await await_engine_task<std::string>(std::move(runtime), std::move(work));
    co_return outcome;
}

asio::awaitable<Result<std::optional<api::UpdateInfo>>> check_for_update() {
    auto manager = current_manager();
    if (!manager) {
        co_return std::unexpected(Error(manager_not_initialized));
    }
    // The client of this moment: a settings change that replaces it while the check runs does
    // not reach the check.
    core::HttpClient client = manager->client.copy();
    auto runtime = manager->runtime.make_strand();
    manager.reset();
    auto work = [client = std::move(client), options = current_update_options()]() mutable {
        return engine::check_for_update(std::move(client), std::move(options));
    };
    auto outcome = co_await await_engine_task<std::optional<api::UpdateInfo>>(std::move(runtime),
                                                                              std::move(work));
    co_return outcome;
}

}  // namespace quillmar::engine::bridge
