/*
 * Numbers tasks from a process-wide atomic counter and builds the failure and cancellation texts
 * that await_engine_task returns.
 */
#include "engine/runtime_api/engine_task.hpp"

#include "base/json_quote.hpp"

#include <atomic>

namespace quillmar::engine {
namespace {
std::atomic<std::uint64_t> task_counter{0};
}  // namespace

std::uint64_t next_task_number() {
    // fetch_add returns the old value, so the first task is 1 and numbers only repeat if the
    // counter wraps.
    return task_counter.fetch_add(1) + 1;
}

std::string quoted(const std::string& text) {
    return base::message_quote(text);
}

std::string task_panicked_text(std::uint64_t number, const std::optional<std::string>& message) {
    std::string text = "task " + std::to_string(number) + " panicked";
    if (message) {
        text += " with message " + quoted(*message);
    }
    return text;
}

std::string task_cancelled_text(std::uint64_t number) {
    return "task " + std::to_string(number) + " was cancelled";
}

}  // namespace quillmar::engine
