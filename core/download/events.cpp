/*
 * Keeps one process-wide sink behind a mutex, plus an atomic flag that lets emit_event return
 * after one relaxed read when no sink is installed. set_event_sink swaps pointer and flag together
 * under the lock. emit_event copies the shared pointer under that lock and calls the sink outside
 * it, so a sink replaced meanwhile stays alive through its call.
 */
#include "core/download/events.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace quillmar::core {

namespace {
std::mutex sink_mutex;
std::shared_ptr<EventSink> current_sink;
std::atomic<bool> sink_present{false};
}  // namespace

std::string Event::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (n == name)
            return v;
    }
    return {};
}

EventSink set_event_sink(EventSink sink) {
    std::lock_guard lock(sink_mutex);
    auto old = current_sink ? *current_sink : EventSink{};
    if (sink) {
        current_sink = std::make_shared<EventSink>(std::move(sink));
        sink_present = true;
    } else {
        current_sink.reset();
        sink_present = false;
    }
    return old;
}

bool event_sink_installed() {
    return sink_present.load(std::memory_order_relaxed);
}

void emit_event(EventLevel level, std::string_view target, std::string_view message,
                const std::function<std::vector<std::pair<std::string, std::string>>()>& fields) {
    if (!sink_present.load(std::memory_order_relaxed)) {
        return;
    }
    std::shared_ptr<EventSink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = current_sink;
    }
    // The relaxed flag can lag the lock, so the pointer copied under the lock decides.
    if (!sink) {
        return;
    }
    Event event{level, std::string(target), std::string(message), {}};
    if (fields) {
        event.fields = fields();
    }
    (*sink)(event);
}

}  // namespace quillmar::core
