#pragma once
// The API functions of the browser hand-off and of the system: the incoming stream and its
// answers, the instance lock and the forward to a running program, the manager slot, the tool
// look-ups, the power actions and the browser registration.

#include "engine/bridge/topics/browser_registration.hpp"
#include "engine/bridge/topics/browser_requests.hpp"
#include "engine/bridge/topics/system_instance.hpp"
#include "engine/bridge/topics/system_manager.hpp"
#include "engine/bridge/topics/system_power.hpp"

namespace quillmar::engine::bridge {

// clang-format off
template <> struct Topic<api::fn::watch_incoming> {
    static constexpr HandlerFor<api::fn::watch_incoming> function = &watch_incoming;
    // The UI's stream waits in its slot for the manager; the body checks for it after that.
    static constexpr bool checks_manager_itself = true; };
template <> struct Topic<api::fn::respond_incoming> {
    static constexpr HandlerFor<api::fn::respond_incoming> function = &respond_incoming; };
template <> struct Topic<api::fn::claim_single_instance> {
    static constexpr HandlerFor<api::fn::claim_single_instance> function = &claim_single_instance; };
template <> struct Topic<api::fn::forward_to_running_app> {
    static constexpr HandlerFor<api::fn::forward_to_running_app> function = &forward_to_running_app; };
template <> struct Topic<api::fn::init_manager> {
    static constexpr HandlerFor<api::fn::init_manager> function = &init_manager; };
template <> struct Topic<api::fn::find_ffmpeg> {
    static constexpr HandlerFor<api::fn::find_ffmpeg> function = &find_ffmpeg; };
template <> struct Topic<api::fn::video_tools_info> {
    static constexpr HandlerFor<api::fn::video_tools_info> function = &video_tools_info; };
template <> struct Topic<api::fn::perform_power_action> {
    static constexpr HandlerFor<api::fn::perform_power_action> function = &perform_power_action; };
template <> struct Topic<api::fn::register_browser_integration> {
    static constexpr HandlerFor<api::fn::register_browser_integration> function =
        &register_browser_integration; };
// clang-format on

}  // namespace quillmar::engine::bridge
