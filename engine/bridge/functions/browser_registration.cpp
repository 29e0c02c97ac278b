#include "engine/bridge/functions/browser_registration.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/runtime_api/manager_probe.hpp"
#include "platform/browser_manifest.hpp"
#include "platform/user_dirs.hpp"

namespace quillmar::engine::bridge {

namespace {

namespace fs = std::filesystem;

struct Browser {
    std::string_view name;
    // The browser's own folder under the user's configuration folder; present = installed.
    std::string_view config_folder;
};

constexpr std::array<Browser, 4> browsers = {{
    {"Chrome", "google-chrome"},
    {"Edge", "microsoft-edge"},
    {"Brave", "BraveSoftware/Brave-Browser"},
    {"Chromium", "chromium"},
}};

// The program's own file errors (a link on the way another user could have put there) read
// as themselves, not as the errno that shares their number.
std::string os_text(const std::error_code& error) {
    return base::os_error_text(error);
}

}  // namespace

api::BrowserIntegration register_browser_hosts(const RegistrationPlaces& places) {
    api::BrowserIntegration result;
    result.extension_id = std::string(companion_extension_id);

    if (!places.program) {
        result.error = "cannot locate the app: " + os_text(places.program.error());
        return result;
    }
    const fs::path host = places.program->parent_path() / host_program_name;
    result.host_path = path_to_text(host);
    std::error_code error;
    if (!fs::exists(host, error)) {
        result.error = std::string(host_program_name) + " is missing next to the app";
        return result;
    }

    // The manifest names the host by its path; a path that is not valid UTF-8 cannot be
    // written into it. That is a registration problem, not a reason to stop the program.
    const std::optional<std::string> manifest = platform::host_manifest_text(host.native());
    if (!manifest) {
        result.error = "cannot write the host manifest: path contains invalid UTF-8 characters";
        return result;
    }
    if (auto failed =
            platform::write_host_manifest(places.base_dir / "native-messaging", *manifest)) {
        result.error = "cannot write the host manifest: " + os_text(failed);
        return result;
    }

    std::vector<std::string> failures;
    for (const Browser& browser : browsers) {
        if (places.config_home.empty()) {
            break;
        }
        const fs::path own_folder = places.config_home / browser.config_folder;
        if (!fs::is_directory(own_folder, error)) {
            continue;  // not installed
        }
        if (auto failed =
                platform::write_host_manifest(own_folder / "NativeMessagingHosts", *manifest)) {
            failures.push_back(std::string(browser.name) + ": " + os_text(failed));
        } else {
            result.browsers.emplace_back(browser.name);
        }
    }

    if (!failures.empty()) {
        std::string joined;
        for (const std::string& failure : failures) {
            joined += joined.empty() ? failure : "; " + failure;
        }
        result.error = std::move(joined);
    } else if (result.browsers.empty()) {
        result.error = "no Chrome, Edge, Brave or Chromium found";
    }
    return result;
}

Result<api::BrowserIntegration> register_browser_integration() {
    const std::shared_ptr<Manager> manager = current_manager();
    if (!manager) {
        return std::unexpected(Error(manager_not_initialized));
    }
    RegistrationPlaces places;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        places.program = std::unexpected(error);
    } else {
        places.program = program;
    }
    places.base_dir = manager->base_dir;
    if (auto config = platform::config_home()) {
        places.config_home = *config;
    }
    return register_browser_hosts(places);
}

}  // namespace quillmar::engine::bridge
