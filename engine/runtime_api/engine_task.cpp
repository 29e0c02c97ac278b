#include "engine/runtime_api/engine_task.hpp"

#include <atomic>
#include <cstdio>

namespace quillmar::engine {
namespace {
std::atomic<std::uint64_t> task_counter{0};
}  // namespace

std::uint64_t next_task_number() {
    return task_counter.fetch_add(1) + 1;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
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
