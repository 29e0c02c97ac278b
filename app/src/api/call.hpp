#pragma once
// call<Fn>: one engine API function called through the initialised binding (EngineLib). Its
// parameters, its result and how it returns come from the function's entry in the one function
// table: a synchronous function returns its result, a task or job a future completed on the UI
// thread, a stream function its stream at once. The wire's UTF-8 texts are Qt texts on this
// side, converted here. Called before EngineLib::init has completed, it fails with the
// not-initialised state error and sends nothing. UI thread only.

#include <QFuture>
#include <QString>

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/src/api/api_error.hpp"
#include "app/src/api/call_handler.hpp"
#include "app/src/api/engine_lib.hpp"
#include "app/src/api/records.hpp"
#include "app/src/api/stream.hpp"

namespace quillmar::ui {

namespace detail {

// The UI's type for a wire type: texts are QString, everything else is the wire's own type.
template <class T>
struct UiTypeOf {
    using type = T;
};
template <>
struct UiTypeOf<std::string> {
    using type = QString;
};
template <>
struct UiTypeOf<std::optional<std::string>> {
    using type = std::optional<QString>;
};
template <class T>
using UiType = typename UiTypeOf<T>::type;

template <class T>
const T& toWire(const T& value) {
    return value;
}
inline std::string toWire(const QString& text) {
    return utf8(text);
}
inline std::optional<std::string> toWire(const std::optional<QString>& text) {
    return utf8(text);
}

template <class T>
ApiResult<UiType<T>> fromWire(ApiResult<T>&& result) {
    if constexpr (std::is_same_v<UiType<T>, T>) {
        return std::move(result);
    } else {
        if (!result) {
            return std::unexpected(std::move(result.error()));
        }
        return qstr(*result);
    }
}

// A stream function's only wire argument, its sink, is the stream's own port: callers pass none.
template <class Fn>
using CallParameters =
    std::conditional_t<Fn::mode == wire::Mode::stream, std::tuple<>, typename Fn::Args>;

}  // namespace detail

template <class Fn, class Parameters = detail::CallParameters<Fn>>
struct Call;

template <class Fn, class... A>
struct Call<Fn, std::tuple<A...>> {
    using Success = detail::UiType<typename Fn::Success>;

    auto operator()(const detail::UiType<A>&... args) const {
        auto calls = EngineLib::instance().api();
        if constexpr (Fn::mode == wire::Mode::sync) {
            if (!calls) {
                return ApiResult<Success>(std::unexpected(std::move(calls.error())));
            }
            return detail::fromWire((*calls)->template sync<Fn>(detail::toWire(args)...));
        } else if constexpr (Fn::mode == wire::Mode::stream) {
            if (!calls) {
                return Stream<typename Fn::Item>::failed(std::move(calls.error()));
            }
            return (*calls)->template stream<Fn>();
        } else {
            if (!calls) {
                return readyFuture<Success>(std::unexpected(std::move(calls.error())));
            }
            auto reply = (*calls)->template async<Fn>(detail::toWire(args)...);
            if constexpr (std::is_same_v<Success, typename Fn::Success>) {
                return reply;
            } else {
                return reply.then([](ApiResult<typename Fn::Success> result) {
                    return detail::fromWire(std::move(result));
                });
            }
        }
    }
};

namespace api {

namespace fn = wire::fn;

// call<fn::pause_download>(id) and the like.
template <class Fn>
inline constexpr Call<Fn> call{};

}  // namespace api

}  // namespace quillmar::ui
