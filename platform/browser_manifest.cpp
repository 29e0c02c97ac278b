#include "platform/browser_manifest.hpp"

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "platform/private_files.hpp"

namespace quillmar::platform {

std::optional<std::string> host_manifest_text(std::string_view host_path) {
    if (!base::is_valid_utf8(host_path)) {
        return std::nullopt;
    }
    nlohmann::json manifest = {
        {"allowed_origins", nlohmann::json::array({"chrome-extension://" +
                                                   std::string(companion_extension_id) + "/"})},
        {"description", "Quillmar download manager"},
        {"name", std::string(host_name)},
        {"path", std::string(host_path)},
        {"type", "stdio"},
    };
    return manifest.dump(2);
}

std::error_code write_host_manifest(const std::filesystem::path& folder, std::string_view text) {
    // The browser starts the program the manifest names: whatever is at its name is replaced,
    // in one step, so a reader never sees a half-written manifest.
    auto written =
        platform::replace_file_in_own_folder(folder, std::string(host_name) + ".json", text, 0644);
    if (!written) {
        // Described as an errno value: a write that took nothing is an I/O error.
        return written.error() == base::FileErrc::write_stalled
                   ? std::make_error_code(std::errc::io_error)
                   : written.error();
    }
    return {};
}

}  // namespace quillmar::platform
