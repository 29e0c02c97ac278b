#pragma once
// The start-with-session entry: an XDG autostart file, quillmar.desktop in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), that starts the running program
// with "--tray" when the user logs in. Written or removed when the setting changes; never read
// back.
//
// Blocking file work on the calling thread; any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::platform {

// The entry's file.
std::expected<std::filesystem::path, std::string> startup_entry_path();

// The desktop entry that starts `program` with "--tray": Exec="<program>" --tray, quoted and
// escaped as the desktop-entry format asks.
std::string startup_entry_text(std::string_view program);

// On: writes the entry for the running program, replacing whole whatever is at its name (a link
// is not followed). Missing folders are made private (0700); an autostart folder of another user
// is refused (EACCES). Off: removes it when it is a regular file of this user; a missing entry
// or folder is no error, anything else at its name is left and named in the error. Both reach
// the folder by the walk of private_files.hpp: a link on the way that another user could have
// put there is refused ("a link on the way belongs to another user, ..."), so the person's own
// folders it may point at are neither written nor emptied. The error text is the system's
// ("<description> (os error N)").
std::expected<void, std::string> set_startup_entry(bool on);

}  // namespace quillmar::platform
