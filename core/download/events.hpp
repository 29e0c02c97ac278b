#pragma once
// Structured diagnostic events of the download core (level, target, message, fields). Nothing
// collects them unless a sink is installed (tests do); emitting costs one atomic read then.
// Any thread.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::core {

enum class EventLevel { Debug, Info, Warn };

inline constexpr std::string_view kTaskTarget = "quillmar_core::task";
inline constexpr std::string_view kHlsTarget = "quillmar_core::hls";

struct Event {
    EventLevel level = EventLevel::Info;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of field `name`, empty when absent.
    std::string field(std::string_view name) const;
};

using EventSink = std::function<void(const Event&)>;

// Installs (or, with an empty function, removes) the process-wide sink. Returns the old one.
EventSink set_event_sink(EventSink sink);
bool event_sink_installed();

// Emits an event; `fields` are built only when a sink is installed.
void emit_event(EventLevel level, std::string_view target, std::string_view message,
                const std::function<std::vector<std::pair<std::string, std::string>>()>& fields);
inline void emit_event(EventLevel level, std::string_view target, std::string_view message) {
    emit_event(level, target, message, {});
}

}  // namespace quillmar::core
