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
#include "platform/browser_manifest.hpp"

namespace quillmar::engine::bridge {

// The manifest's name and the allowed extension are the platform writer's.
using platform::companion_extension_id;
using platform::host_name;
// The host program, beside the desktop program.
inline constexpr std::string_view host_program_name = "quillmar-host";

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

using platform::host_manifest_text;

// Registers for the running program, the manager's data folder and the user's config folder.
Result<api::BrowserIntegration> register_browser_integration();

// The registration itself. Never fails: every problem is in the result's `error`.
api::BrowserIntegration register_browser_hosts(const RegistrationPlaces& places);

}  // namespace quillmar::engine::bridge
