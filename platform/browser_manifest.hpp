#pragma once
// The browser host's native-messaging manifest: its text and the writing of one copy.
//
// Blocking file work on the calling thread; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmar::platform {

// The browser host's name: the manifest's "name" and file name (with ".json").
inline constexpr std::string_view host_name = "tolvex.quillmar";
// The companion browser extension allowed to talk to the host.
inline constexpr std::string_view companion_extension_id = "hkbpjdamofnlgicpeakjbnhfomclpdgi";

// The manifest's text: pretty JSON, two-space indentation, keys in sorted order, no final line
// feed. Nothing when `host_path` is not valid UTF-8.
std::optional<std::string> host_manifest_text(std::string_view host_path);

// Writes the manifest `text` into `folder` (created with its parents, each private) as
// "<host_name>.json", replacing whole whatever is at that name (a link is not followed). A
// folder of another user is refused (EACCES). A write that took nothing is reported as an I/O
// error.
std::error_code write_host_manifest(const std::filesystem::path& folder, std::string_view text);

}  // namespace quillmar::platform
