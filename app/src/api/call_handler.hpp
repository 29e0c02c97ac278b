#pragma once
// The mechanics of one call into the engine library, shared by every wrapper: encode the
// arguments into a buffer of the engine's allocator, call a dispatcher with the function id and
// turn the reply into a value, an error or a stream. Ids, modes, argument types and whether a
// function can fail come from the one API function table. UI thread only.

#include <QFuture>
#include <QPromise>

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "app/src/api/api_error.hpp"
#include "app/src/api/ports.hpp"
#include "app/src/api/reply.hpp"
#include "app/src/api/stream.hpp"
#include "engine/api/codec.hpp"
#include "engine/api/functions.hpp"
#include "engine/bridge/quillmar_bridge.h"

namespace quillmar::ui {

// The engine library's exports, looked up by name when the library is opened.
struct EngineExports {
    bridge_content_hash_fn contentHash = nullptr;
    bridge_dispatch_sync_fn dispatchSync = nullptr;
    bridge_dispatch_async_fn dispatchAsync = nullptr;
    bridge_buffer_new_fn bufferNew = nullptr;
    bridge_buffer_resize_fn bufferResize = nullptr;
    bridge_buffer_free_fn bufferFree = nullptr;
    bridge_free_sync_result_fn freeSyncResult = nullptr;
    bridge_store_post_object_fn storePostObject = nullptr;
    bridge_init_ui_api_fn initUiApi = nullptr;
    bridge_create_shutdown_callback_fn createShutdownCallback = nullptr;
};

// Streams whose every item is the whole state and replaces the one before (the download list):
// only the newest item waiting for the UI thread is worth handing over.
// The record a function's engine error carries after its text, or void.
template <class Fn>
struct ErrorDetailOf {
    using type = void;
};
template <wire::HasErrorDetail Fn>
struct ErrorDetailOf<Fn> {
    using type = typename Fn::ErrorDetail;
};

template <class Fn>
inline constexpr bool itemsReplaceEachOther = std::is_same_v<Fn, wire::fn::watch_downloads>;

template <class T>
QFuture<ApiResult<T>> readyFuture(ApiResult<T> result) {
    QPromise<ApiResult<T>> promise;
    promise.start();
    promise.addResult(std::move(result));
    promise.finish();
    return promise.future();
}

class CallHandler {
  public:
    explicit CallHandler(const EngineExports& exports) : exports_(exports) {}

    template <class Fn, class... A>
    ApiResult<typename Fn::Success> sync(A&&... args) {
        static_assert(Fn::mode == wire::Mode::sync);
        using S = typename Fn::Success;
        try {
            QuillmarSyncResult result = dispatchSync(Fn::id, encode<Fn>(std::forward<A>(args)...));
            // Released after decoding, whatever the outcome.
            SyncResultGuard guard{exports_.freeSyncResult, result};
            const std::size_t length = result.data == nullptr || result.length < 0
                                           ? 0
                                           : static_cast<std::size_t>(result.length);
            return decodeReply<S, typename ErrorDetailOf<Fn>::type>(
                std::span<const std::uint8_t>(result.data, length), Fn::fails);
        } catch (const std::exception& e) {
            return apiError(ApiErrorKind::panic, QString::fromUtf8(e.what()));
        }
    }

    // Task and job functions: the reply arrives on a one-shot port and completes the future on
    // the UI thread. There is no time-out: a reply that never comes leaves it pending.
    template <class Fn, class... A>
    QFuture<ApiResult<typename Fn::Success>> async(A&&... args) {
        static_assert(Fn::mode == wire::Mode::task || Fn::mode == wire::Mode::job ||
                      Fn::mode == wire::Mode::stream);
        using S = typename Fn::Success;
        try {
            auto promise = std::make_shared<QPromise<ApiResult<S>>>();
            promise->start();
            QFuture<ApiResult<S>> future = promise->future();
            const std::int64_t port = PortRegistry::instance().open(
                [promise](std::int64_t self, std::span<const std::uint8_t> bytes) {
                    PortRegistry::instance().close(self);
                    promise->addResult(
                        decodeReply<S, typename ErrorDetailOf<Fn>::type>(bytes, Fn::fails));
                    promise->finish();
                });
            try {
                dispatchAsync(Fn::id, port, encode<Fn>(std::forward<A>(args)...));
            } catch (...) {
                PortRegistry::instance().close(port);
                throw;
            }
            return future;
        } catch (const std::exception& e) {
            return readyFuture<S>(apiError(ApiErrorKind::panic, QString::fromUtf8(e.what())));
        }
    }

    // A stream function: opens the stream's port, then calls the function with the port's
    // number as its sink. The call's own reply is awaited by nobody: an error there (such as the
    // refusal of a second tool installation, whose stream then only gets its close message)
    // goes to the handler of uncaught errors.
    template <class Fn>
    Stream<typename Fn::Item> stream() {
        static_assert(Fn::mode == wire::Mode::stream);
        auto stream = Stream<typename Fn::Item>::open(
            Fn::fails, itemsReplaceEachOther<Fn> ? PortDelivery::newestItem : PortDelivery::every);
        try {
            const std::int64_t replyPort = PortRegistry::instance().open(
                [](std::int64_t self, std::span<const std::uint8_t> bytes) {
                    PortRegistry::instance().close(self);
                    if (auto reply = decodeReply<void>(bytes, Fn::fails); !reply) {
                        reportUncaught(reply.error());
                    }
                });
            try {
                dispatchAsync(Fn::id, replyPort, encode<Fn>(std::to_string(stream.port())));
            } catch (...) {
                PortRegistry::instance().close(replyPort);
                throw;
            }
        } catch (const std::exception& e) {
            PortRegistry::instance().close(stream.port());
            return Stream<typename Fn::Item>::failed(
                ApiError{ApiErrorKind::panic, QString::fromUtf8(e.what()), {}});
        }
        return stream;
    }

  private:
    struct SyncResultGuard {
        bridge_free_sync_result_fn free;
        QuillmarSyncResult result;
        ~SyncResultGuard() { free(result); }
    };

    // An argument buffer: the engine's allocation and how many bytes of it hold arguments.
    struct Buffer {
        std::uint8_t* data;
        std::int32_t bufferLength;
        std::int32_t dataLength;
    };

    template <class Fn, class... A>
    Buffer encode(A&&... args) {
        wire::Writer out;
        wire::encode_arguments(out, typename Fn::Args(std::forward<A>(args)...));
        return toEngineBuffer(out.bytes());
    }

    Buffer toEngineBuffer(std::span<const std::uint8_t> bytes);
    QuillmarSyncResult dispatchSync(std::int32_t id, Buffer buffer);
    void dispatchAsync(std::int32_t id, std::int64_t port, Buffer buffer);

    EngineExports exports_;
};

}  // namespace quillmar::ui
