#pragma once
// Each API function of the table bound to its body, one line per function in id order. The
// shape a body must have follows from its table entry (checked where the dispatchers use it):
//     sync and job: Result<Success> (Args...)
//     task:         asio::awaitable<Result<Success>> (Args...), usually via await_engine_task
//     stream:       Result<void> (EventSink)
// The frame makes the manager check before calling a function that needs the manager, unless
// the function is marked in checks_manager_itself (a stream that keeps its sink when there is
// no manager yet). Only the dispatchers include this file.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "engine/api/functions.hpp"
#include "engine/bridge/frame_functions.hpp"
#include "engine/bridge/functions/browser_registration.hpp"
#include "engine/bridge/functions/browser_requests.hpp"
#include "engine/bridge/functions/download_functions.hpp"
#include "engine/bridge/functions/settings_functions.hpp"
#include "engine/bridge/functions/system_instance.hpp"
#include "engine/bridge/functions/system_manager.hpp"
#include "engine/bridge/functions/system_power.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/runtime_api/event_sink.hpp"

namespace quillmar::engine::bridge {

template <class Fn, class Args = typename Fn::Args>
struct Handler;

template <class Fn, class... A>
struct Handler<Fn, std::tuple<A...>> {
    using Success = typename Fn::Success;
    using type = std::conditional_t<
        Fn::mode == api::Mode::task, asio::awaitable<Result<Success>> (*)(A...),
        std::conditional_t<Fn::mode == api::Mode::stream, Result<void> (*)(EventSink),
                           Result<Success> (*)(A...)>>;
};

template <class Fn>
using HandlerFor = typename Handler<Fn>::type;

// The body of each function; nothing for a function that has none, which the dispatchers
// refuse to compile.
template <class Fn>
inline constexpr std::nullptr_t body = nullptr;

template <class Fn>
inline constexpr bool checks_manager_itself = false;

template <class Fn>
inline constexpr bool frame_checks_manager = Fn::uses_manager && !checks_manager_itself<Fn>;

namespace fn = api::fn;

// clang-format off
template <> inline constexpr auto body<fn::add_download> = &add_download;
template <> inline constexpr auto body<fn::add_downloads> = &add_downloads;
template <> inline constexpr auto body<fn::app_version> = &app_version;
template <> inline constexpr auto body<fn::check_for_update> = &check_for_update;
template <> inline constexpr auto body<fn::claim_single_instance> = &claim_single_instance;
template <> inline constexpr auto body<fn::file_checksum> = &file_checksum;
template <> inline constexpr auto body<fn::find_ffmpeg> = &find_ffmpeg;
template <> inline constexpr auto body<fn::forward_to_running_app> = &forward_to_running_app;
template <> inline constexpr auto body<fn::get_settings> = &get_settings;
template <> inline constexpr auto body<fn::get_when_done> = &get_when_done;
template <> inline constexpr auto body<fn::init_app> = &init_app;
template <> inline constexpr auto body<fn::init_manager> = &init_manager;
template <> inline constexpr auto body<fn::install_video_tools> = &install_video_tools;
template <> inline constexpr auto body<fn::list_downloads> = &list_downloads;
template <> inline constexpr auto body<fn::move_download> = &move_download;
template <> inline constexpr auto body<fn::pause_download> = &pause_download;
template <> inline constexpr auto body<fn::pause_downloads> = &pause_downloads;
template <> inline constexpr auto body<fn::perform_power_action> = &perform_power_action;
template <> inline constexpr auto body<fn::power_action_default> = &power_action_default;
template <> inline constexpr auto body<fn::probe_url> = &probe_url;
template <> inline constexpr auto body<fn::register_browser_integration> = &register_browser_integration;
template <> inline constexpr auto body<fn::remove_download> = &remove_download;
template <> inline constexpr auto body<fn::remove_downloads> = &remove_downloads;
template <> inline constexpr auto body<fn::rename_download> = &rename_download;
template <> inline constexpr auto body<fn::respond_incoming> = &respond_incoming;
template <> inline constexpr auto body<fn::restart_download> = &restart_download;
template <> inline constexpr auto body<fn::resume_download> = &resume_download;
template <> inline constexpr auto body<fn::resume_downloads> = &resume_downloads;
template <> inline constexpr auto body<fn::schedule_default> = &schedule_default;
template <> inline constexpr auto body<fn::set_download_url> = &set_download_url;
template <> inline constexpr auto body<fn::set_scheduled> = &set_scheduled;
template <> inline constexpr auto body<fn::set_scheduled_downloads> = &set_scheduled_downloads;
template <> inline constexpr auto body<fn::set_speed_limit> = &set_speed_limit;
template <> inline constexpr auto body<fn::set_speed_limits> = &set_speed_limits;
template <> inline constexpr auto body<fn::set_when_done> = &set_when_done;
template <> inline constexpr auto body<fn::settings_default> = &settings_default;
template <> inline constexpr auto body<fn::shutdown> = &shutdown;
template <> inline constexpr auto body<fn::start_schedule_now> = &start_schedule_now;
template <> inline constexpr auto body<fn::update_settings> = &update_settings;
template <> inline constexpr auto body<fn::video_tools_info> = &video_tools_info;
template <> inline constexpr auto body<fn::watch_downloads> = &watch_downloads;
template <> inline constexpr auto body<fn::watch_incoming> = &watch_incoming;
template <> inline constexpr auto body<fn::watch_power_actions> = &watch_power_actions;
// clang-format on

// The UI's incoming stream waits in its slot for the manager; its body checks after that.
template <>
inline constexpr bool checks_manager_itself<fn::watch_incoming> = true;

// The body bound to Fn, of exactly the shape its table entry asks for.
template <class Fn>
constexpr HandlerFor<Fn> body_of() {
    static_assert(!std::is_null_pointer_v<std::remove_cv_t<decltype(body<Fn>)>>,
                  "every API function has a body in the engine library");
    static_assert(std::is_same_v<std::remove_cv_t<decltype(body<Fn>)>, HandlerFor<Fn>>,
                  "a body's parameters and result are those of its table entry");
    return body<Fn>;
}

}  // namespace quillmar::engine::bridge
