#include "platform/runtime_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmar::platform {

namespace {

std::system_error folder_error(int code, const std::filesystem::path& dir, std::string_view what) {
    return std::system_error(code, std::generic_category(),
                             fmt::format("runtime folder {} {}", dir.string(), what));
}

}  // namespace

std::expected<void, std::system_error> check_private_dir(const std::filesystem::path& dir,
                                                         bool private_only) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return std::unexpected(folder_error(errno, dir, "cannot be read"));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(folder_error(ENOTDIR, dir, "is not a directory"));
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(folder_error(EACCES, dir, "belongs to another user"));
    }
    const mode_t forbidden = private_only ? mode_t{S_IRWXG | S_IRWXO} : mode_t{S_IWGRP | S_IWOTH};
    if ((st.st_mode & forbidden) != 0) {
        return std::unexpected(folder_error(EACCES, dir, "is open to other users"));
    }
    return {};
}

std::expected<std::filesystem::path, std::system_error> runtime_dir() {
    // An empty or relative value is to be ignored, as the base-directory rules say.
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        std::filesystem::path dir = std::filesystem::path(xdg).lexically_normal();
        if (auto checked = check_private_dir(dir, false); !checked) {
            return std::unexpected(checked.error());
        }
        return dir;
    }

    std::filesystem::path dir = fmt::format("/tmp/tolvex.quillmar-{}", ::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(folder_error(errno, dir, "cannot be created"));
    }
    // An existing folder may have been made by someone else first: the checks refuse it then.
    if (auto checked = check_private_dir(dir, true); !checked) {
        return std::unexpected(checked.error());
    }
    return dir;
}

}  // namespace quillmar::platform
