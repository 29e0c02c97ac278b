/*
 * Gives each engine API function a constant Call object named in camelCase, so a caller writes
 * api::pauseDownload(id) in place of api::call<fn::pause_download>(id). The objects are empty.
 * Calling one runs Call's operator(), which picks the return shape from the function's mode: an
 * ApiResult for sync, a QFuture for task and job, and a Stream for stream, with QString converted
 * to and from UTF-8 on the way. Before initialisation each call yields the not-initialised error
 * in that same shape.
 */
#pragma once
// The engine API calls under the names the UI uses: one per engine API function, named as the
// function in camelCase, each the function's call<> (app/src/api/call.hpp): its parameters and
// result come from the function table. init_app is not here: EngineLib::init runs it.
// UI thread only.

#include "app/src/api/call.hpp"

namespace quillmar::ui::api {

// clang-format off
inline constexpr Call<fn::add_download> addDownload{};
inline constexpr Call<fn::add_downloads> addDownloads{};
inline constexpr Call<fn::app_version> appVersion{};
inline constexpr Call<fn::check_for_update> checkForUpdate{};
inline constexpr Call<fn::claim_single_instance> claimSingleInstance{};
inline constexpr Call<fn::file_checksum> fileChecksum{};
inline constexpr Call<fn::find_ffmpeg> findFfmpeg{};
inline constexpr Call<fn::forward_to_running_app> forwardToRunningApp{};
inline constexpr Call<fn::get_settings> getSettings{};
inline constexpr Call<fn::get_when_done> getWhenDone{};
inline constexpr Call<fn::init_manager> initManager{};
// A stream function, so CallParameters gives it an empty parameter list and its sink is the
// stream's own port. A refused second installation goes to the uncaught-error handler, and this
// stream then only gets its close message.
inline constexpr Call<fn::install_video_tools> installVideoTools{};
inline constexpr Call<fn::list_downloads> listDownloads{};
inline constexpr Call<fn::move_download> moveDownload{};
inline constexpr Call<fn::pause_download> pauseDownload{};
inline constexpr Call<fn::pause_downloads> pauseDownloads{};
inline constexpr Call<fn::perform_power_action> performPowerAction{};
inline constexpr Call<fn::power_action_default> powerActionDefault{};
inline constexpr Call<fn::probe_url> probeUrl{};
inline constexpr Call<fn::register_browser_integration> registerBrowserIntegration{};
inline constexpr Call<fn::remove_download> removeDownload{};
inline constexpr Call<fn::remove_downloads> removeDownloads{};
inline constexpr Call<fn::rename_download> renameDownload{};
inline constexpr Call<fn::respond_incoming> respondIncoming{};
inline constexpr Call<fn::restart_download> restartDownload{};
inline constexpr Call<fn::resume_download> resumeDownload{};
inline constexpr Call<fn::resume_downloads> resumeDownloads{};
inline constexpr Call<fn::schedule_default> scheduleDefault{};
inline constexpr Call<fn::set_download_url> setDownloadUrl{};
inline constexpr Call<fn::set_scheduled> setScheduled{};
inline constexpr Call<fn::set_scheduled_downloads> setScheduledDownloads{};
inline constexpr Call<fn::set_speed_limit> setSpeedLimit{};
inline constexpr Call<fn::set_speed_limits> setSpeedLimits{};
inline constexpr Call<fn::set_when_done> setWhenDone{};
inline constexpr Call<fn::settings_default> settingsDefault{};
inline constexpr Call<fn::shutdown> shutdown{};
inline constexpr Call<fn::start_schedule_now> startScheduleNow{};
inline constexpr Call<fn::update_settings> updateSettings{};
inline constexpr Call<fn::video_tools_info> videoToolsInfo{};
// This is the only function for which itemsReplaceEachOther holds. Each item is the whole download
// list, so its stream hands over only the newest item waiting for the UI thread.
inline constexpr Call<fn::watch_downloads> watchDownloads{};
// Delivers every item and drops none, since only watch_downloads is marked as replacing.
inline constexpr Call<fn::watch_incoming> watchIncoming{};
inline constexpr Call<fn::watch_power_actions> watchPowerActions{};
// clang-format on

}  // namespace quillmar::ui::api
