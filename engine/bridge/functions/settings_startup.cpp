/*
 * Keeps a desktop-entry file in the autostart folder under the user's config home that starts the
 * running program with `--tray`, or removes it. startup_entry_path gives the file's place,
 * startup_entry_text builds its content with the program path quoted for the Exec key, and
 * set_startup_entry either unlinks the file or creates the folder and writes the entry. The write
 * goes to a temporary beside the target that is then renamed over it. Every failure comes back as
 * the system's error text rather than an error code.
 */
#include "engine/bridge/functions/settings_startup.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "engine/files/move_files.hpp"
#include "platform/user_dirs.hpp"

namespace quillmar::engine::bridge {

namespace fs = std::filesystem;

namespace {

// One fixed name, so switching on overwrites the same file and switching off removes exactly that
// file.
constexpr std::string_view kEntryName = "quillmar.desktop";

std::string errno_text(int error) {
    return os_error_text(std::error_code(error, std::generic_category()));
}

// Inside a quoted Exec argument `"`, `` ` ``, `$` and `\` take a backslash; then the
// string-value escapes of the file format apply to the whole value (so a backslash is doubled
// once more), and `%` is written `%%` because it starts a field code.
std::string quoted_exec_argument(std::string_view argument) {
    // For `a$b%c` the first pass gives `a\$b%c` and the second gives `"a\\$b%%c"`, since the added
    // backslash is doubled along with the rest.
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

std::expected<void, std::string> write_whole_file(const fs::path& target, const std::string& text) {
    // A hidden name in the same folder keeps the later rename on one filesystem; the pid keeps two
    // processes from writing the same temporary.
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." +
                                                       std::to_string(::getpid()) + ".tmp");
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        return std::unexpected(errno_text(errno));
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // errno is saved straight after each call because fclose may overwrite the value fwrite left.
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    const int close_error = errno;
    // The temporary is removed on any failure, so a failed write leaves no stray file and does not
    // touch the old entry.
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        return std::unexpected(errno_text(!written ? write_error : close_error));
    }
    // Replaced in one step, so a crash never leaves a half-written entry behind.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Saved before unlink, which may change errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(errno_text(error));
    }
    return {};
}

}  // namespace

std::expected<fs::path, std::string> startup_entry_path() {
    auto config = platform::config_home();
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
    // Only the program path is quoted; `--tray` follows as a separate, literal argument.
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
        // A missing file (ENOENT) or a missing folder on the path (ENOTDIR) already means off, so
        // switching off twice still succeeds.
        if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
            return std::unexpected(errno_text(errno));
        }
        return {};
    }
    // An existing folder is not an error here.
    fs::create_directories(path->parent_path(), ec);
    if (ec) {
        return std::unexpected(os_error_text(ec));
    }
    // Resolves to the executable that is actually running, so the entry starts this binary
    // whatever path it was launched by.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(os_error_text(ec));
    }
    return write_whole_file(*path, startup_entry_text(program.string()));
}

}  // namespace quillmar::engine::bridge
