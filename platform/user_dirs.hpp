#pragma once
// The user's folders, following the XDG base-directory conventions: the data folder (where
// quillmar.db, tools and native-messaging live), the Downloads folder, and the configuration
// folder that keeps the data-protection key.
//
// Reads the environment (and may run xdg-user-dir) at each call: any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace quillmar::platform {

inline constexpr std::string_view company_name = "tolvex";
inline constexpr std::string_view product_name = "Quillmar";

// $HOME when it is an absolute path, else the home folder of the user database entry.
std::expected<std::filesystem::path, std::system_error> home_dir();

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::expected<std::filesystem::path, std::system_error> data_home();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::expected<std::filesystem::path, std::system_error> config_home();
// $XDG_CACHE_HOME when absolute, else ~/.cache.
std::expected<std::filesystem::path, std::system_error> cache_home();

// data_home()/<company>/<product>, e.g. ~/.local/share/tolvex/Quillmar. Not created here.
std::expected<std::filesystem::path, std::system_error> data_dir(
    std::string_view company = company_name, std::string_view product = product_name);
// config_home()/<company>/<product>, e.g. ~/.config/tolvex/Quillmar. Not created here.
std::expected<std::filesystem::path, std::system_error> config_dir(
    std::string_view company = company_name, std::string_view product = product_name);

// The user's Downloads folder: $XDG_DOWNLOAD_DIR when absolute; else what `xdg-user-dir DOWNLOAD`
// prints, when that program exists and names a folder other than the home folder itself (it
// prints $HOME when no Downloads folder is configured); else ~/Downloads. nullopt when no home
// folder is known; the caller then uses "Downloads" inside the data folder.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace quillmar::platform
