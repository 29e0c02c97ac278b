/*
 * Adapts the manager to the video tools by copying what they need out of the Manager and handing
 * it to the manager-free ytdlp probe and installer. That means the base folder, a settings
 * snapshot, a copy of the client and the runtime. The probe runs inline as a coroutine of the
 * caller. The installer is spawned on the manager's runtime once try_begin_tools_installation
 * admits it. video_site_probe packs the site test and the probe as callables for the manager's
 * link probe.
 */
#include "engine/manager/video_tools.hpp"

#include <filesystem>
#include <string_view>

#include "core/async/runtime.hpp"
#include "engine/files/placement.hpp"
#include "engine/manager/manager.hpp"
#include "engine/ytdlp/loopback_pages.hpp"
#include "engine/ytdlp/self_update.hpp"
#include "engine/ytdlp/video_links.hpp"

namespace quillmar::engine::ytdlp {

namespace fs = std::filesystem;

namespace {

// The installer with what it needs taken from the manager once it starts.
asio::awaitable<void> manager_tools_installer(std::shared_ptr<Manager> manager,
                                              ToolProgressSink sink, InstallerOptions options) {
    // The manager is read only when the spawned task starts running, so the settings snapshot
    // reflects the settings at that moment, not at the install_video_tools call.
    InstallerInputs inputs{
        .client = manager->client.copy(),
        .base = manager->base_dir,
        .ffmpeg_path = snapshot_settings(*manager).ffmpeg_path,
    };
    co_await video_tools_installer(std::move(inputs), std::move(sink), std::move(options));
}

}  // namespace

asio::awaitable<Result<api::UrlInfo>> ytdlp_probe(std::shared_ptr<Manager> manager,
                                                  std::string link,
                                                  std::optional<std::string> cookie) {
    // One snapshot feeds the proxy, the ffmpeg path and the video save folder, so all three come
    // from the same settings state even if settings change later.
    const Settings settings = snapshot_settings(*manager);
    ProbeContext context{
        .base = manager->base_dir,
        .proxy = settings.proxy,
        .ffmpeg_path = settings.ffmpeg_path,
        .save_dir = category_save_dir(settings, api::Category::video),
        .start_self_update =
            [runtime = &manager->runtime](fs::path base) {
                // Only a pointer to the runtime is captured, so the self-update is spawned
                // detached there and the probe does not wait for it; the pointer is valid only
                // while the Manager lives.
                runtime->spawn(ytdlp_self_update(std::move(base)));
            },
    };
    co_return co_await ytdlp_probe(std::move(context), std::move(link), std::move(cookie));
}

VideoSiteProbe video_site_probe() {
    return VideoSiteProbe{
        .is_video_site =
            [](std::string_view link) {
                // A link counts when video_site_of recognises it or when it is a loopback video
                // page.
                return video_site_of(link).has_value() || is_loopback_video_page(link);
            },
        .probe =
            [](std::shared_ptr<Manager> manager, std::string link,
               std::optional<std::string> cookie) {
                return ytdlp_probe(std::move(manager), std::move(link), std::move(cookie));
            },
    };
}

Result<void> install_video_tools(std::shared_ptr<Manager> manager, ToolProgressSink sink,
                                 InstallerOptions options) {
    // Checked before anything is spawned, so a second call while an install runs fails at once
    // instead of starting a parallel one.
    if (!try_begin_tools_installation()) {
        return std::unexpected(Error("the tools are already being installed"));
    }
    // Taken into a local before the call, so the runtime is reached while manager still points at
    // the Manager; the next line moves manager into the installer coroutine.
    core::Runtime& runtime = manager->runtime;
    runtime.spawn(manager_tools_installer(std::move(manager), std::move(sink), std::move(options)));
    // Success only means the installer was spawned; its outcome is not awaited here.
    return {};
}

}  // namespace quillmar::engine::ytdlp
