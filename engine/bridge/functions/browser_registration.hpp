#pragma once
// Registers the browser host with the browsers of the user: the native-messaging manifest in
// the data folder's "native-messaging", and a copy in the NativeMessagingHosts folder of each
// Chromium-family browser whose configuration folder exists.
//
// Synchronous API function on the UI's thread: file work only.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/api/records.hpp"
#include "engine/runtime_api/error.hpp"

namespace quillmar::engine::bridge {

// The browser host's name: the manifest's "name" and file name (with ".json").
inline constexpr std::string_view host_name = "tolvex.quillmar";
// The host program, beside the desktop program.
inline constexpr std::string_view host_program_name = "quillmar-host";
// The companion browser extension allowed to talk to the host.
inline constexpr std::string_view companion_extension_id = "hkbpjdamofnlgicpeakjbnhfomclpdgi";

// Where a registration looks and writes.
struct RegistrationPlaces {
    // The running desktop program, or why it cannot be found.
    std::expected<std::filesystem::path, std::error_code> program;
    // The engine's data folder (holds "native-messaging").
    std::filesystem::path base_dir;
    // The user's configuration folder (~/.config), where the browsers keep theirs; empty when
    // unknown (then no browser counts as installed).
    std::filesystem::path config_home;
};

// The manifest's text: pretty JSON, two-space indentation, keys in sorted order, no final line
// feed. Nothing when `host_path` is not valid UTF-8.
std::optional<std::string> host_manifest_text(std::string_view host_path);

// Registers for the running program, the manager's data folder and the user's config folder.
Result<api::BrowserIntegration> register_browser_integration();

// The registration itself. Never fails: every problem is in the result's `error`.
api::BrowserIntegration register_browser_hosts(const RegistrationPlaces& places);

}  // namespace quillmar::engine::bridge
