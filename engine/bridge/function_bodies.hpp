#pragma once
// Where each API function's body is wired in: one specialisation per function, e.g.
//     template <> struct Topic<api::fn::pause_download> {
//         static constexpr HandlerFor<api::fn::pause_download> function = &pause_download; };
// Handler shapes by mode:
//     sync and job: Result<Success> (Args...)
//     task:         asio::awaitable<Result<Success>> (Args...), usually via await_engine_task
//     stream:       Result<void> (EventSink)
// The frame makes the manager check before calling a function that needs the manager, unless the
// specialisation says `static constexpr bool checks_manager_itself = true;` (a stream that keeps
// its sink when there is no manager yet).

#include <asio/awaitable.hpp>

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "engine/runtime_api/error.hpp"
#include "engine/runtime_api/event_sink.hpp"
#include "engine/api/functions.hpp"
#include "engine/bridge/frame_functions.hpp"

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

// The primary template is the null entry: the dispatchers refuse to compile without a body.
template <class Fn>
struct Topic {
    static constexpr std::nullptr_t function = nullptr;
};

template <class Fn>
inline constexpr bool topic_built = !std::is_null_pointer_v<decltype(Topic<Fn>::function)>;

template <class Fn>
inline constexpr bool frame_checks_manager = Fn::uses_manager && !requires {
    requires Topic<Fn>::checks_manager_itself;
};

// clang-format off
template <> struct Topic<api::fn::init_app> {
    static constexpr HandlerFor<api::fn::init_app> function = &init_app; };
template <> struct Topic<api::fn::app_version> {
    static constexpr HandlerFor<api::fn::app_version> function = &app_version; };
template <> struct Topic<api::fn::power_action_default> {
    static constexpr HandlerFor<api::fn::power_action_default> function = &power_action_default; };
template <> struct Topic<api::fn::schedule_default> {
    static constexpr HandlerFor<api::fn::schedule_default> function = &schedule_default; };
template <> struct Topic<api::fn::settings_default> {
    static constexpr HandlerFor<api::fn::settings_default> function = &settings_default; };
// clang-format on

}  // namespace quillmar::engine::bridge

// The manager's topic functions, one header per group; each holds its own Topic specialisations.
#if __has_include("engine/bridge/topics/download_topics.hpp")
#include "engine/bridge/topics/download_topics.hpp"
#endif
#if __has_include("engine/bridge/topics/settings_topics.hpp")
#include "engine/bridge/topics/settings_topics.hpp"
#endif
#if __has_include("engine/bridge/topics/browser_topics.hpp")
#include "engine/bridge/topics/browser_topics.hpp"
#endif
