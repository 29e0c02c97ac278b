#include "engine/bridge/functions/system_power.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/ascii.hpp"
#include "ipc/io_error.hpp"
#include "platform/child_process.hpp"

namespace quillmar::engine::bridge {

namespace {

// systemctl returns once the system has taken the request (after the wake-up, for a sleep).
constexpr std::chrono::hours longest_wait{1};

// The most of a program's error output a message carries.
constexpr std::size_t longest_words = 300;

struct RunOutcome {
    bool started = false;
    std::string failure;  // the system's error, or the exit status; empty on success
    std::string words;    // what the program said on its error output, on one line
};

// The program's error output on one line: its lines joined by a space, blank ones left out.
std::string one_line_words(std::string_view text) {
    std::string words;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = base::ascii_trim(text.substr(0, end));
        if (!line.empty()) {
            words += words.empty() ? "" : " ";
            words += line;
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    if (words.size() > longest_words) {
        words.resize(longest_words);
        words += "…";
    }
    return words;
}

RunOutcome run(const std::vector<std::string>& argv) {
    platform::ChildOptions options;
    options.argv = argv;
    auto done = platform::run_to_completion(std::move(options), longest_wait);
    if (!done) {
        return {false, ipc::os_error_description(done.error().code().value()), {}};
    }
    if (done->status.success()) {
        return {true, {}, {}};
    }
    return {true, exit_status_text(done->status.code, done->status.signal),
            one_line_words(done->stderr_text)};
}

}  // namespace

std::string exit_status_text(int code, int signal) {
    if (signal != 0) {
        return "signal: " + std::to_string(signal);
    }
    return "exit code: " + std::to_string(code);
}

Result<void> perform_power_action(api::PowerAction action) {
    return perform_power_action_with(action, PowerCommands{});
}

Result<void> perform_power_action_with(api::PowerAction action, const PowerCommands& commands) {
    switch (action) {
        case api::PowerAction::nothing:
        case api::PowerAction::exit_app:
            return {};
        case api::PowerAction::sleep: {
            const RunOutcome outcome = run(commands.sleep);
            if (!outcome.failure.empty()) {
                // The program's own words say why ("not supported", "access denied").
                return std::unexpected(
                    Error("the system refused to sleep: " +
                          (outcome.words.empty() ? outcome.failure
                                                 : outcome.words + " (" + outcome.failure + ")")));
            }
            return {};
        }
        case api::PowerAction::shut_down: {
            const RunOutcome outcome = run(commands.shut_down);
            if (!outcome.started) {
                return std::unexpected(Error(outcome.failure));
            }
            if (!outcome.failure.empty()) {
                const std::string program =
                    std::filesystem::path(commands.shut_down.front()).filename().string();
                return std::unexpected(
                    Error(program + " failed (" + outcome.failure + ")" +
                          (outcome.words.empty() ? std::string() : ": " + outcome.words)));
            }
            return {};
        }
    }
    return {};
}

}  // namespace quillmar::engine::bridge
