/*
 * Builds the per-user names through which one user's processes find each other: the socket path
 * and the lock files of the named mutexes, both placed in the per-user runtime folder. Each name
 * builder reads the user part from the environment again on every call. claim_instance_mutex
 * resolves the runtime folder, forms the lock file path, clamps the timeout, and treats a
 * timed-out wait as "another holds it" rather than an error. acquire_instance_mutex folds both
 * outcomes into an empty optional.
 */
#include "ipc/names.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cstdlib>

#include "ipc/json_reader.hpp"
#include "platform/runtime_dir.hpp"

namespace quillmar::ipc {

namespace {

constexpr std::string_view name_prefix = "tolvex.quillmar.";

// Unset or non-UTF-8 variables give nothing, so the caller falls back to the next variable. An
// empty but valid value is still returned and wins.
std::optional<std::string_view> usable_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !json::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string_view(value);
}

}  // namespace

std::string ipc_user_suffix() {
    std::string_view user = "user";
    if (auto username = usable_env("USERNAME")) {
        user = *username;
    } else if (auto user_env = usable_env("USER")) {
        user = *user_env;
    }
    std::string part;
    // Each byte is looked at on its own: "Jörg" has 'ö' as lead byte 0xC3 (one "_") and
    // continuation byte 0xB6 (none), giving "J_rg"; "client.test" gives "client_test".
    for (const char ch : user) {
        const auto c = static_cast<unsigned char>(ch);
        if (base::is_ascii_alnum(ch)) {
            part += ch;
        } else if ((c & 0xC0) != 0x80) {
            // One "_" per character: continuation bytes of a multi-byte character add none.
            part += '_';
        }
    }
    return part;
}

std::string ipc_pipe_name() {
    return std::string(name_prefix) + ipc_user_suffix();
}

std::expected<std::filesystem::path, std::system_error> ipc_pipe_path() {
    auto dir = platform::runtime_dir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    return *dir / ipc_pipe_name();
}

std::string ipc_mutex_name(std::string_view suffix) {
    std::string name(name_prefix);
    name += ipc_user_suffix();
    name += '.';
    name += suffix;
    return name;
}

// Negative timeouts count as zero, and duration_cast truncates, so 1.9 ms waits 1 ms.
std::chrono::milliseconds mutex_wait_millis(std::chrono::nanoseconds timeout) {
    // Below the value that means "wait for ever".
    constexpr std::chrono::milliseconds longest{0xFFFFFFFE};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(timeout, std::chrono::nanoseconds{0}));
    return std::min(wait, longest);
}

std::optional<platform::NamedMutex> acquire_instance_mutex(std::string_view suffix,
                                                           std::chrono::nanoseconds timeout) {
    auto claimed = claim_instance_mutex(suffix, timeout);
    if (!claimed) {
        return std::nullopt;
    }
    return std::move(*claimed);
}

std::expected<std::optional<platform::NamedMutex>, std::system_error> claim_instance_mutex(
    std::string_view suffix, std::chrono::nanoseconds timeout) {
    auto dir = platform::runtime_dir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    // The lock file sits in the same runtime folder as the socket, e.g.
    // "tolvex.quillmar.<user>.instance.lock".
    const std::filesystem::path lock_file = *dir / (ipc_mutex_name(suffix) + ".lock");
    auto owned = platform::NamedMutex::acquire(lock_file, mutex_wait_millis(timeout));
    if (owned) {
        return std::move(*owned);
    }
    // Only a timed-out wait means the mutex is held elsewhere; every other failure is wrapped with
    // the lock file's path.
    if (owned.error() == std::errc::timed_out) {
        return std::nullopt;  // another holds it
    }
    return std::unexpected(
        std::system_error(owned.error(), "lock file " + lock_file.string() + " cannot be used"));
}

}  // namespace quillmar::ipc
