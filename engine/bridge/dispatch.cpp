/*
 * Bridges calls from the UI, which arrive as a function id plus an argument buffer, to the
 * engine's function bodies. dispatch_sync runs sync functions on the calling thread and returns
 * the reply bytes. dispatch_async starts task functions as coroutines on the runtime's io context,
 * job functions on its pool, and stream functions on its pool with an EventSink; each posts its
 * final reply to the reply port. Two compile-time tables built from api::AllFunctions map ids to
 * runners. Arguments are decoded before any work is scheduled, and every exception becomes a panic
 * reply instead of crossing the noexcept entry points.
 */
#include "engine/bridge/dispatch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/codec.hpp"
#include "engine/bridge/function_bodies.hpp"
#include "engine/bridge/messaging.hpp"
#include "engine/bridge/panic.hpp"
#include "engine/bridge/runtime.hpp"
#include "engine/runtime_api/manager_probe.hpp"

namespace quillmar::engine::bridge {
namespace {

using api::Mode;
using Message = std::vector<std::uint8_t>;

// The argument buffer handed over by the UI: released as soon as decoding is over, or when this
// holder goes away, whichever comes first.
class ArgumentBuffer {
  public:
    // Takes a buffer whose allocated length may exceed the length of the data in it. The reader
    // spans the whole allocation, while decode and decode_sink check the end against data_length.
    ArgumentBuffer(std::uint8_t* data, std::int32_t buffer_length, std::int32_t data_length)
        : data_(data), buffer_length_(buffer_length), data_length_(data_length) {}
    ArgumentBuffer(const ArgumentBuffer&) = delete;
    ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;
    ~ArgumentBuffer() { release(); }

    // Nulls the pointer and zeroes the length after freeing, so the destructor's later call passes
    // null and zero instead of the buffer already freed.
    void release() {
        buffer_free(data_, buffer_length_);
        data_ = nullptr;
        buffer_length_ = 0;
    }

    api::Reader reader() const {
        // A null pointer or a negative length gives an empty span, so any read fails as end of
        // data.
        const std::size_t length =
            data_ == nullptr || buffer_length_ < 0 ? 0 : static_cast<std::size_t>(buffer_length_);
        return api::Reader(std::span<const std::uint8_t>(data_, length));
    }

    // Reads the arguments in table order, checks that they end exactly at the data length and
    // releases the buffer.
    template <class Tuple>
    Tuple decode() {
        api::Reader in = reader();
        // If decoding or the end check throws, release is skipped here; the dispatcher's catch or
        // this holder's destructor frees the buffer instead.
        Tuple args = api::decode_arguments<Tuple>(in);
        in.expect_end(data_length_);
        release();
        return args;
    }

    // A stream's only argument, the sink: its port text becomes the stream's EventSink.
    EventSink decode_sink() {
        api::Reader in = reader();
        std::string text = api::decode<std::string>(in);
        // parse_port accepts only signed decimal text, so a malformed port throws before any sink
        // exists.
        EventSink sink(api::parse_port(text), &post_message);
        // A failure from here on drops the sink again, which closes the stream's port.
        in.expect_end(data_length_);
        release();
        return sink;
    }

  private:
    std::uint8_t* data_;
    std::int32_t buffer_length_;
    std::int32_t data_length_;
};

template <class Fn>
using SuccessOf = typename Fn::Success;

// The record that follows the text of a function's error reply, taken from the error.
template <class Detail>
Detail error_detail(const Error& error);

template <>
api::SettingsRefusal error_detail(const Error& error) {
    return api::SettingsRefusal{error.setting()};
}

// On failure the reply is the error text, followed by the encoded detail record when the function
// declares an ErrorDetail. For update_settings, for example, that detail is the SettingsRefusal
// naming the refused field. On success a void result becomes the bare success byte and any other
// result becomes the encoded value.
template <class Fn>
Message reply_from(Result<SuccessOf<Fn>>&& outcome) {
    if (!outcome) {
        Message message =
            api::text_message(api::ReplyAction::error, outcome.error().engine_error_text());
        if constexpr (api::HasErrorDetail<Fn>) {
            api::Writer out;
            api::encode(out, error_detail<typename Fn::ErrorDetail>(outcome.error()));
            const std::vector<std::uint8_t> detail = std::move(out).take();
            message.insert(message.end(), detail.begin(), detail.end());
        }
        return message;
    }
    if constexpr (std::is_void_v<SuccessOf<Fn>>) {
        return api::unit_success_message();
    } else {
        return api::success_message(*outcome);
    }
}

template <class Fn>
Result<SuccessOf<Fn>> refusal(const char* text) {
    return std::unexpected(Error(text));
}

// Sync and job mode: the manager check, then the function on this thread.
template <class Fn>
Result<SuccessOf<Fn>> call_function(typename Fn::Args&& args) {
    // Functions that use the manager are refused with manager_not_initialized before their body
    // runs. std::apply then spreads the decoded tuple into the body's parameters.
    if constexpr (Fn::uses_manager) {
        if (!manager_initialized()) {
            return refusal<Fn>(manager_not_initialized);
        }
    }
    return std::apply(body_of<Fn>(), std::move(args));
}

template <class Fn>
asio::awaitable<Result<SuccessOf<Fn>>> call_task(typename Fn::Args args) {
    if constexpr (Fn::uses_manager) {
        if (!manager_initialized()) {
            co_return refusal<Fn>(manager_not_initialized);
        }
    }
    // The body's awaitable runs on the same executor as this coroutine; its Result passes through
    // unchanged.
    co_return co_await std::apply(body_of<Fn>(), std::move(args));
}

// A stream that cannot start lets go of its sink first, so its port gets the close message.
template <class Fn>
Result<void> call_stream(EventSink sink) {
    if constexpr (frame_checks_manager<Fn>) {
        if (!manager_initialized()) {
            sink.release();
            return std::unexpected(Error(manager_not_initialized));
        }
    }
    // The body receives the sink by move, and its returned Result becomes the stream's final reply
    // on the reply port.
    return body_of<Fn>()(std::move(sink));
}

void post_reply(std::int64_t port, Message message) noexcept {
    try {
        post_message(port, std::move(message), MessageKind::reply);
    } catch (...) {
        // Out of memory while posting: the reply is lost, nothing else can be done.
    }
}

void post_panic(std::int64_t port, std::exception_ptr panic) noexcept {
    try {
        // panic_message can itself throw; that exception is swallowed here so the function keeps
        // its noexcept promise.
        post_reply(port, panic_message(std::move(panic)));
    } catch (...) {
    }
}

template <class Fn>
Message run_sync(ArgumentBuffer& buffer) {
    // Decoding frees the argument buffer before the body runs, so a long-running function does not
    // hold the buffer.
    auto args = buffer.decode<typename Fn::Args>();
    return reply_from<Fn>(call_function<Fn>(std::move(args)));
}

template <class Fn>
asio::awaitable<void> run_task(std::int64_t port, typename Fn::Args args) {
    // Exceptions from the body and from building the reply are both captured. Either way, exactly
    // one message is posted to the port: the reply or the panic.
    Message message;
    std::exception_ptr panic;
    try {
        message = reply_from<Fn>(co_await call_task<Fn>(std::move(args)));
    } catch (...) {
        panic = std::current_exception();
    }
    if (panic) {
        post_panic(port, panic);
    } else {
        post_reply(port, std::move(message));
    }
}

template <class Fn>
void start_async(std::int64_t port, ArgumentBuffer& buffer) {
    BridgeRuntime& runtime = bridge_runtime();
    // In every mode the arguments or sink are decoded on the calling thread and moved into the
    // scheduled work, so the buffer is never touched after this function returns. A decode error
    // here is reported through dispatch_async's catch.
    if constexpr (Fn::mode == Mode::task) {
        auto args = buffer.decode<typename Fn::Args>();
        asio::co_spawn(runtime.io(), run_task<Fn>(port, std::move(args)), asio::detached);
    } else if constexpr (Fn::mode == Mode::job) {
        auto args = buffer.decode<typename Fn::Args>();
        runtime.pool().submit([port, args = std::move(args)]() mutable {
            try {
                post_reply(port, reply_from<Fn>(call_function<Fn>(std::move(args))));
            } catch (...) {
                post_panic(port, std::current_exception());
            }
        });
    } else {
        EventSink sink = buffer.decode_sink();
        runtime.pool().submit([port, sink = std::move(sink)]() mutable {
            try {
                post_reply(port, reply_from<Fn>(call_stream<Fn>(std::move(sink))));
            } catch (...) {
                post_panic(port, std::current_exception());
            }
        });
    }
}

using SyncRunner = Message (*)(ArgumentBuffer&);
using AsyncRunner = void (*)(std::int64_t, ArgumentBuffer&);

template <class F>
constexpr SyncRunner sync_runner() {
    if constexpr (F::mode == Mode::sync) {
        return &run_sync<F>;
    } else {
        return nullptr;
    }
}

template <class F>
constexpr AsyncRunner async_runner() {
    if constexpr (F::mode != Mode::sync) {
        return &start_async<F>;
    } else {
        return nullptr;
    }
}

// The leading nullptr shifts every entry by one, so the first function in AllFunctions lands at
// index 1 and index 0 is never valid.
template <class... F>
constexpr std::array<SyncRunner, sizeof...(F) + 1> make_sync_table(std::tuple<F...>*) {
    return {nullptr, sync_runner<F>()...};
}

template <class... F>
constexpr std::array<AsyncRunner, sizeof...(F) + 1> make_async_table(std::tuple<F...>*) {
    return {nullptr, async_runner<F>()...};
}

// Indexed by function id; index 0 and the ids of the other dispatcher hold nullptr.
constexpr auto sync_runners = make_sync_table(static_cast<api::AllFunctions*>(nullptr));
constexpr auto async_runners = make_async_table(static_cast<api::AllFunctions*>(nullptr));

template <class Table>
auto runner_for(const Table& table, std::int32_t function_id, const char* dispatcher) {
    // Negative ids, id 0, ids past the table, and ids handled by the other dispatcher all end up
    // here. For instance, stream id 13 sent to dispatch_sync raises "function id 13 is not a
    // synchronous API function", which then becomes a panic reply.
    if (function_id < 1 || function_id >= static_cast<std::int32_t>(table.size()) ||
        table[static_cast<std::size_t>(function_id)] == nullptr) {
        throw std::invalid_argument("function id " + std::to_string(function_id) + " is not a " +
                                    dispatcher + " API function");
    }
    return table[static_cast<std::size_t>(function_id)];
}

}  // namespace

QuillmarSyncResult dispatch_sync(std::int32_t function_id, std::uint8_t* buffer,
                                 std::int32_t buffer_length, std::int32_t data_length) noexcept {
    try {
        ArgumentBuffer arguments(buffer, buffer_length, data_length);
        Message message;
        try {
            SyncRunner run = runner_for(sync_runners, function_id, "synchronous");
            // bridge_runtime() is reached before the function runs, so if it throws, the call ends
            // as a panic reply without running the function.
            bridge_runtime();
            message = run(arguments);
        } catch (...) {
            // The buffer is freed before the panic message is built, because decoding may have
            // failed before its own release.
            arguments.release();
            message = panic_message(std::current_exception());
        }
        return to_sync_result(message);
    } catch (...) {
        // Even the panic report failed: the empty result.
        return {nullptr, 0};
    }
}

void dispatch_async(std::int32_t function_id, std::int64_t reply_port, std::uint8_t* buffer,
                    std::int32_t buffer_length, std::int32_t data_length) noexcept {
    try {
        ArgumentBuffer arguments(buffer, buffer_length, data_length);
        try {
            AsyncRunner start = runner_for(async_runners, function_id, "asynchronous");
            // Only the start happens on this thread; the reply, or a panic from the scheduled
            // work, arrives later on reply_port.
            start(reply_port, arguments);
        } catch (...) {
            arguments.release();
            // An unknown id or a decode failure is reported on the same reply port as an ordinary
            // reply would be.
            post_panic(reply_port, std::current_exception());
        }
    } catch (...) {
    }
}

}  // namespace quillmar::engine::bridge
