#include "engine/bridge/functions/system_manager.hpp"

#include <mutex>

#include "engine/files/unicode_text.hpp"
#include "engine/manager/link_probe.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/manager/video_tools.hpp"
#include "engine/runtime_api/manager_probe.hpp"
#include "engine/ytdlp/tool_paths.hpp"

namespace quillmar::engine::bridge {

namespace {

// The video tools' half of the link probe goes in before the manager can probe anything.
void install_video_site_probe() {
    static std::once_flag once;
    std::call_once(once, [] { set_video_site_probe(ytdlp::video_site_probe()); });
}

}  // namespace

Result<std::optional<std::string>> init_manager(std::string data_dir, std::string downloads_dir) {
    install_video_site_probe();
    return engine::init_manager(data_dir, downloads_dir);
}

Result<std::optional<std::string>> find_ffmpeg(std::string path) {
    const std::shared_ptr<Manager> manager = current_manager();
    // A typed location that names no file is answered as such, so the settings dialog says so,
    // although downloads pass over it for the tools folder and the search path.
    const auto found = manager && !ytdlp::ffmpeg_setting_ignored(path)
                           ? ytdlp::ffmpeg_location(manager->base_dir, path)
                           : ytdlp::locate_ffmpeg(path);
    if (!found) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(path_to_text(*found));
}

Result<api::VideoToolsInfo> video_tools_info() {
    const std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        return std::unexpected(Error(manager_not_initialized));
    }
    const Settings settings = snapshot_settings(*manager);
    return ytdlp::video_tools_info(manager->base_dir, settings.ffmpeg_path);
}

}  // namespace quillmar::engine::bridge
