/*
 * Builds the engine error's texts. one_line joins the message and causes with ": ", and
 * format_engine_error lays out the message, an indented "Caused by:" list and the rendered stack.
 * context pushes the old message to the front of the causes, so they stay outermost first, and the
 * innermost error's backtrace is kept.
 */
#include "engine/runtime_api/error.hpp"

#include "base/ascii.hpp"

#include <string_view>

namespace quillmar::engine {
namespace {

// Appends `text` with `indent` in front of every line after its first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    while (true) {
        auto end = text.find('\n', start);
        // When no newline remains, npos as the length takes the rest of the text.
        out.append(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return;
        }
        out.push_back('\n');
        out.append(indent);
        start = end + 1;
    }
}

}  // namespace

Error::Error(std::string message)
    : message_(std::move(message)), backtrace_(Backtrace::capture()) {}

Error Error::without_backtrace(std::string message) {
    Error error(std::move(message));
    // Replaces the trace the constructor captured with an empty one, so enabled() is false and no
    // stack is rendered.
    error.backtrace_ = Backtrace();
    return error;
}

Error Error::context(std::string outer) && {
    causes_.insert(causes_.begin(), std::move(message_));
    message_ = std::move(outer);
    return std::move(*this);
}

Error Error::about_setting(std::string field) && {
    setting_ = std::move(field);
    return std::move(*this);
}

Error Error::context(std::string outer) const& {
    // Copies the error and wraps the copy through the rvalue overload, leaving this error
    // unchanged.
    return Error(*this).context(std::move(outer));
}

std::string Error::one_line() const {
    std::string text = message_;
    for (const auto& cause : causes_) {
        text += ": " + cause;
    }
    return text;
}

std::string Error::engine_error_text() const {
    return format_engine_error(message_, causes_,
                               backtrace_.enabled() ? backtrace_.render() : std::string());
}

std::string format_engine_error(const std::string& message, const std::vector<std::string>& causes,
                                const std::string& backtrace_text) {
    std::string out = message;
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        // A single cause is indented four spaces with no index. Several causes get indices
        // right-aligned to width 5, e.g. "    0: first", and their later lines are indented seven
        // spaces so they line up under the text.
        const bool single = causes.size() == 1;
        for (std::size_t i = 0; i < causes.size(); ++i) {
            out.push_back('\n');
            if (single) {
                out += "    ";
                append_indented(out, causes[i], "    ");
            } else {
                std::string index = std::to_string(i);
                out += std::string(index.size() < 5 ? 5 - index.size() : 0, ' ') + index + ": ";
                append_indented(out, causes[i], "       ");
            }
        }
    }
    std::string_view stack = base::ascii_trim_end(backtrace_text);
    if (!stack.empty()) {
        out += "\n\n";
        constexpr std::string_view heading = "stack backtrace:";
        // A stack text that already begins with "stack backtrace:" only has its first letter
        // capitalised, so the heading is not doubled.
        if (stack.starts_with(heading)) {
            out += 'S';
            out.append(stack.substr(1));
        } else {
            out += "Stack backtrace:\n";
            out.append(stack);
        }
    }
    return out;
}

}  // namespace quillmar::engine
