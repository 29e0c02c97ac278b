#pragma once
// Call-stack capture for engine errors and panics. The switch is the environment variable
// QUILLMAR_BACKTRACE ("0" turns capture off, any other value on), read once at the first
// capture in the process. When it is not set, capture is off unless `init_app` asked for it
// before that first capture. Any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::engine {

inline constexpr const char* backtrace_switch = "QUILLMAR_BACKTRACE";

// A captured call stack: raw return addresses, symbolised only when rendered.
class Backtrace {
  public:
    // Captures the calling thread's stack when capture is on; otherwise a disabled one.
    static Backtrace capture();

    bool enabled() const { return !frames_.empty(); }
    // Several lines, "   0: symbol" per frame; empty when disabled.
    std::string render() const;
    // One line, for panic texts: "Backtrace [{ fn: "symbol" }, ...]" or "<disabled>".
    std::string render_one_line() const;

  private:
    std::vector<void*> frames_;
};

bool backtrace_capture_enabled();

// What `init_app` does to the switch: when the environment does not define it, capture is
// turned on for the process. A process flag stands in for writing the environment, which is
// not safe once other threads read it.
void enable_backtrace_by_default();

// The panic hook: once installed, every panic records the panicking thread's call stack in that
// thread's slot, replacing an older one; the panic report takes it from there, once.
void install_panic_hook();
bool panic_hook_installed();
void record_panic_backtrace();
bool panic_backtrace_recorded();
std::optional<Backtrace> take_panic_backtrace();

}  // namespace quillmar::engine
