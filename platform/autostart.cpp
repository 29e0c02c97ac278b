#include "platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file_io.hpp"
#include "base/held_folder.hpp"
#include "base/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/user_dirs.hpp"

namespace quillmar::platform {

namespace fs = std::filesystem;
using base::os_error_text;

namespace {

constexpr std::string_view kEntryName = "quillmar.desktop";

std::string errno_text(int error) {
    return os_error_text(std::error_code(error, std::generic_category()));
}

// Inside a quoted Exec argument `"`, `` ` ``, `$` and `\` take a backslash; then the
// string-value escapes of the file format apply to the whole value (so a backslash is doubled
// once more), and `%` is written `%%` because it starts a field code.
std::string quoted_exec_argument(std::string_view argument) {
    std::string quoted;
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    std::string value = "\"";
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            case '%':
                value += "%%";
                break;
            default:
                value.push_back(c);
        }
    }
    return value + "\"";
}

// Removes the entry at `path` when it is the program's: a regular file of this user in the
// autostart folder reached by the walk. Something else at its name is not ours to delete.
std::expected<void, std::string> remove_entry(const fs::path& path) {
    auto folder = base::HeldFolder::open(path.parent_path());
    if (!folder) {
        const std::error_code error = folder.error();
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
            return {};
        }
        return std::unexpected(os_error_text(error));
    }
    const std::string name(kEntryName);
    struct stat st {};
    if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(errno_text(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return std::unexpected(path.string() + ": " +
                               os_error_text(make_error_code(base::FileErrc::not_own_file)));
    }
    if (::unlinkat(folder->fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(errno_text(errno));
    }
    return {};
}

}  // namespace

std::expected<fs::path, std::string> startup_entry_path() {
    auto config = config_home();
    if (!config) {
        return std::unexpected(os_error_text(config.error().code()));
    }
    return *config / "autostart" / kEntryName;
}

std::string startup_entry_text(std::string_view program) {
    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quillmar\n"
        "Exec=";
    text += quoted_exec_argument(program);
    text +=
        " --tray\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return text;
}

std::expected<void, std::string> set_startup_entry(bool on) {
    auto path = startup_entry_path();
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    std::error_code ec;
    if (!on) {
        return remove_entry(*path);
    }
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(os_error_text(ec));
    }
    // The session runs whatever is found at this name as the user: it is written anew even when
    // an entry is there (another's, or a link put in its place), and in one step, so a crash
    // never leaves a half-written entry behind.
    if (auto written = replace_file_in_own_folder(path->parent_path(), std::string(kEntryName),
                                                  startup_entry_text(program.string()), 0644);
        !written) {
        return std::unexpected(os_error_text(written.error()));
    }
    return {};
}

}  // namespace quillmar::platform
