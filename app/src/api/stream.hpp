#pragma once
// A stream of items that the engine pushes to one receive port (the download list after each
// change, incoming requests, power actions, tool-installation progress). Items that arrive
// before anyone listens are kept and handed over, in order, once a listener subscribes (of a
// stream whose items replace each other, only the newest waiting item is kept). An error
// or panic reply ends the stream after the listener has seen it; the close message ends it
// without error. Ending or cancelling closes the port, so the engine's next post to it fails and
// its pump stops. UI thread only.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <variant>

#include "app/src/api/api_error.hpp"
#include "app/src/api/ports.hpp"
#include "app/src/api/reply.hpp"

namespace quillmar::ui {

namespace detail {

class StreamCore {
  public:
    virtual ~StreamCore() = default;
    virtual void cancel() = 0;
};

// Queues `work` onto the UI thread's event loop.
void queueOnUiThread(std::function<void()> work);

}  // namespace detail

// The listener's handle. Dropping it does not cancel; cancel() does, and so does the end of the
// listener's context object.
class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::weak_ptr<detail::StreamCore> stream) : stream_(std::move(stream)) {}

    void cancel() {
        if (auto stream = stream_.lock()) {
            stream->cancel();
        }
        stream_.reset();
    }
    bool isActive() const { return !stream_.expired(); }

  private:
    std::weak_ptr<detail::StreamCore> stream_;
};

template <class T>
class Stream {
  public:
    // The item is the listener's to keep (a listener may take `const T&` as well).
    using ItemFn = std::function<void(T&& item)>;
    using ErrorFn = std::function<void(const ApiError& error)>;
    using DoneFn = std::function<void()>;

    // A stream on a freshly opened port; `canFail` says whether its error replies carry an
    // engine error text. With `newestItem`, each item replaces the one before: items that
    // wait for the UI thread or for a listener are dropped when a newer one arrives.
    static Stream open(bool canFail, PortDelivery delivery = PortDelivery::every) {
        Stream stream;
        stream.state_ = std::make_shared<State>(canFail);
        stream.state_->newestOnly = delivery == PortDelivery::newestItem;
        auto keep = stream.state_;
        PreparedItems prepared;
        if (delivery == PortDelivery::newestItem) {
            // Such items are large (the whole download list): they are decoded where the
            // engine posts them, and the UI thread takes the result.
            prepared.prepare = [canFail](std::span<const std::uint8_t> bytes) {
                return std::shared_ptr<void>(
                    std::make_shared<ApiResult<T>>(decodeReply<T>(bytes, canFail)));
            };
            prepared.take = [keep](std::int64_t, std::shared_ptr<void> item) {
                keep->take(std::move(*static_cast<ApiResult<T>*>(item.get())));
            };
        }
        // The port's handlers keep the state alive for as long as the port is open.
        stream.state_->port = PortRegistry::instance().open(
            [keep](std::int64_t, std::span<const std::uint8_t> bytes) { keep->receive(bytes); },
            delivery, std::move(prepared));
        return stream;
    }

    // A stream that fails at once with `error` (for instance: the binding is not initialised).
    static Stream failed(ApiError error) {
        Stream stream;
        stream.state_ = std::make_shared<State>(true);
        stream.state_->ended = true;
        stream.state_->pending.emplace_back(std::move(error));
        stream.state_->pending.emplace_back(Done{});
        return stream;
    }

    // The port number the engine posts to, or 0 for a failed stream.
    std::int64_t port() const { return state_ ? state_->port : 0; }

    // One listener per stream. Callbacks run on the UI thread and stop when `context` is
    // destroyed (the stream then cancels itself).
    Subscription listen(QObject* context, ItemFn onItem, ErrorFn onError = {}, DoneFn onDone = {}) {
        if (!state_ || state_->listening) {
            return {};
        }
        state_->listening = true;
        state_->hasContext = context != nullptr;
        state_->context = context;
        state_->onItem = std::move(onItem);
        state_->onError = std::move(onError);
        state_->onDone = std::move(onDone);
        state_->scheduleFlush();
        return Subscription(state_);
    }

  private:
    struct Done {};
    using Event = std::variant<T, ApiError, Done>;

    struct State final : detail::StreamCore, std::enable_shared_from_this<State> {
        explicit State(bool fails) : canFail(fails) {}

        void receive(std::span<const std::uint8_t> bytes) {
            if (!ended) {
                take(decodeReply<T>(bytes, canFail));
            }
        }

        void take(ApiResult<T>&& item) {
            if (ended) {
                return;
            }
            if (item) {
                push(Event(std::in_place_index<0>, std::move(*item)));
                return;
            }
            end();
            if (item.error().kind != ApiErrorKind::closeStream) {
                push(Event(std::in_place_index<1>, std::move(item.error())));
            }
            push(Event(std::in_place_index<2>));
        }

        void push(Event event) {
            if (newestOnly && event.index() == 0 && !pending.empty() &&
                pending.back().index() == 0) {
                pending.back() = std::move(event);
                return;
            }
            pending.push_back(std::move(event));
            // Kept in order behind items still waiting for a queued hand-over.
            if (listening && !flushQueued) {
                flush();
            }
        }

        void scheduleFlush() {
            if (pending.empty() || flushQueued) {
                return;
            }
            flushQueued = true;
            // Holds the stream until the hand-over: a listener may keep nothing but its
            // subscription.
            auto self = this->shared_from_this();
            detail::queueOnUiThread([self] {
                self->flushQueued = false;
                self->flush();
            });
        }

        void flush() {
            while (!pending.empty() && !cancelled) {
                if (hasContext && context.isNull()) {
                    cancel();
                    return;
                }
                Event event = std::move(pending.front());
                pending.pop_front();
                // The state must outlive a callback that drops the last stream handle.
                auto self = this->shared_from_this();
                if (event.index() == 0) {
                    if (onItem) {
                        onItem(std::move(std::get<0>(event)));
                    }
                } else if (event.index() == 1) {
                    if (onError) {
                        onError(std::get<1>(event));
                    }
                } else {
                    auto done = std::move(onDone);
                    release();
                    if (done) {
                        done();
                    }
                }
            }
        }

        void end() {
            if (!ended) {
                ended = true;
                if (port != 0) {
                    PortRegistry::instance().close(port);
                }
            }
        }

        void release() {
            onItem = nullptr;
            onError = nullptr;
            onDone = nullptr;
        }

        void cancel() override {
            cancelled = true;
            pending.clear();
            release();
            end();
        }

        const bool canFail;
        bool newestOnly = false;
        std::int64_t port = 0;
        bool ended = false;
        bool cancelled = false;
        bool listening = false;
        bool flushQueued = false;
        bool hasContext = false;
        QPointer<QObject> context;
        std::deque<Event> pending;
        ItemFn onItem;
        ErrorFn onError;
        DoneFn onDone;
    };

    std::shared_ptr<State> state_;
};

}  // namespace quillmar::ui
