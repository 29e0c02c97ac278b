#include "engine/bridge/panic.hpp"

#include <cstdio>

#include "engine/api/codec.hpp"
#include "engine/runtime_api/backtrace.hpp"

namespace quillmar::engine::bridge {

std::string panic_text(std::exception_ptr panic) {
    std::string text;
    try {
        std::rethrow_exception(panic);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = panic_without_message;
    }
    std::fprintf(stderr, "quillmar_bridge: panicked: %s\n", text.c_str());
    // Panics raised by the engine's own code record their stack where they are raised; for any
    // other exception the catching frame is the closest point left.
    if (panic_hook_installed() && !panic_backtrace_recorded()) {
        record_panic_backtrace();
    }
    if (auto trace = take_panic_backtrace()) {
        text += trace->render_one_line();
    }
    return text;
}

std::vector<std::uint8_t> panic_message(std::exception_ptr panic) {
    return api::text_message(api::ReplyAction::panic, panic_text(std::move(panic)));
}

}  // namespace quillmar::engine::bridge
