/*
 * Captures raw return addresses with execinfo's backtrace and turns them into demangled names only
 * when a trace is rendered, either as indexed lines or as one bracketed line. Whether capture
 * happens at all is fixed at the first capture, from the environment switch or, failing that, from
 * the default that enable_backtrace_by_default sets. Once installed as the codec's decode-failure
 * hook, the panic hook stores each thread's latest trace in a thread-local slot that
 * take_panic_backtrace empties.
 */
#include "engine/runtime_api/backtrace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/api/codec.hpp"

namespace quillmar::engine {
namespace {

std::atomic<bool> default_on{false};
std::atomic<bool> hook_installed{false};
thread_local std::optional<Backtrace> recorded;

bool decide_capture() {
    if (const char* value = std::getenv(backtrace_switch)) {
        // Any set value except exactly "0" turns capture on, so "00" or "false" also count as on.
        return std::strcmp(value, "0") != 0;
    }
    return default_on.load();
}

// "module(mangled+0x1f) [0xaddr]" -> "demangled" when the symbol is known, else the whole text.
std::string symbol_name(const char* raw) {
    std::string text(raw);
    auto open = text.find('(');
    auto plus = text.find('+', open == std::string::npos ? 0 : open);
    // Falls back to the raw text when there is no '(', no '+' after it, or nothing between them,
    // as in "module(+0x1f)" for an address with no symbol.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
        return text;
    }
    std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        std::string name(demangled);
        std::free(demangled);
        return name;
    }
    // On failure the demangler yields null, which std::free accepts, and the undecorated name,
    // e.g. a C symbol such as "main", is returned as is.
    std::free(demangled);
    return mangled;
}

std::vector<std::string> symbolise(const std::vector<void*>& frames) {
    std::vector<std::string> names;
    // backtrace_symbols returns one malloc'd block holding every string, so the single free below
    // releases them all; null makes the trace render as empty.
    char** symbols = ::backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
    if (symbols == nullptr) {
        return names;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        names.push_back(symbol_name(symbols[i]));
    }
    std::free(symbols);
    return names;
}

}  // namespace

bool backtrace_capture_enabled() {
    // Decided once, at the first capture, like the platform switch it stands for.
    static const bool enabled = decide_capture();
    return enabled;
}

void enable_backtrace_by_default() {
    default_on.store(true);
}

Backtrace Backtrace::capture() {
    Backtrace trace;
    // A disabled trace has no frames, which is exactly what enabled() tests.
    if (!backtrace_capture_enabled()) {
        return trace;
    }
    void* frames[128];
    // At most 128 frames are kept; deeper stacks lose their outermost callers.
    int count = ::backtrace(frames, 128);
    // Frame 0 is this function itself.
    for (int i = 1; i < count; ++i) {
        trace.frames_.push_back(frames[i]);
    }
    return trace;
}

std::string Backtrace::render() const {
    std::string text;
    auto names = symbolise(frames_);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string index = std::to_string(i);
        // Right-aligns the index to width 4: frame 7 gives "   7: name" and frame 123 gives " 123:
        // name".
        text += std::string(index.size() < 4 ? 4 - index.size() : 0, ' ') + index + ": " +
                names[i] + "\n";
    }
    return text;
}

std::string Backtrace::render_one_line() const {
    if (!enabled()) {
        return "<disabled>";
    }
    std::string text = "Backtrace [";
    auto names = symbolise(frames_);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two frames named a and b give Backtrace [{ fn: "a" }, { fn: "b" }].
        text += (i == 0 ? "{ fn: \"" : ", { fn: \"") + names[i] + "\" }";
    }
    return text + "]";
}

void install_panic_hook() {
    // The flag is set before the hook is registered, so the hook records from its first call.
    hook_installed.store(true);
    api::set_decode_failure_hook(&record_panic_backtrace);
}

bool panic_hook_installed() {
    return hook_installed.load();
}

void record_panic_backtrace() {
    // Without the flag a call records nothing, so calls made before install_panic_hook leave the
    // slot empty.
    if (hook_installed.load()) {
        recorded = Backtrace::capture();
    }
}

bool panic_backtrace_recorded() {
    return recorded.has_value();
}

std::optional<Backtrace> take_panic_backtrace() {
    // Moving leaves the optional engaged with a moved-from trace, so reset() is needed for
    // panic_backtrace_recorded to report false afterwards.
    std::optional<Backtrace> trace = std::move(recorded);
    recorded.reset();
    return trace;
}

}  // namespace quillmar::engine
