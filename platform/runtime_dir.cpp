#include "platform/runtime_dir.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/named_mutex.hpp"
#include "platform/private_files.hpp"
#include "platform/user_dirs.hpp"

namespace quillmar::platform {

namespace {

constexpr std::string_view kFolderName = "tolvex.quillmar";
// Two starts at once wait for each other while one makes the short folder.
constexpr std::chrono::seconds kPointerWait{10};

std::system_error folder_error(int code, const std::filesystem::path& dir, std::string_view what) {
    return std::system_error(code, std::generic_category(),
                             fmt::format("runtime folder {} {}", dir.string(), what));
}

// The folder the link `pointer` leads to, made anew in /tmp (random name, 0700) when the link
// is missing or leads nowhere usable.
std::expected<std::filesystem::path, std::system_error> short_folder_through(
    const std::filesystem::path& pointer) {
    auto lock = NamedMutex::acquire(pointer.native() + ".lock", kPointerWait);
    if (!lock) {
        return std::unexpected(folder_error(lock.error().value(), pointer, "cannot be locked"));
    }
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(pointer, ec);
    if (!ec && target.is_absolute() && target.native().size() <= longest_runtime_dir &&
        check_private_dir(target, true)) {
        return target;
    }
    std::string made = fmt::format("/tmp/{}-{}-XXXXXX", kFolderName, ::geteuid());
    if (::mkdtemp(made.data()) == nullptr) {
        return std::unexpected(folder_error(errno, made, "cannot be created"));
    }
    // Replaced in one step, and only by a start holding the lock.
    const std::string fresh = pointer.native() + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(made.c_str(), fresh.c_str()) != 0 ||
        ::rename(fresh.c_str(), pointer.c_str()) != 0) {
        const int err = errno;
        ::rmdir(made.c_str());
        return std::unexpected(folder_error(err, pointer, "cannot be made"));
    }
    return std::filesystem::path(made);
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
        // "link/" would lead lstat through the link: the folder is the name without the slash.
        while (!dir.has_filename() && dir.has_relative_path()) {
            dir = dir.parent_path();
        }
        if (auto checked = check_private_dir(dir, false); !checked) {
            return std::unexpected(checked.error());
        }
        return dir;
    }

    auto cache = cache_home();
    if (!cache) {
        return std::unexpected(cache.error());
    }
    if (auto made = make_private_dirs(*cache); !made) {
        return std::unexpected(
            std::system_error(made.error().code(),
                              fmt::format("runtime folder {} cannot be created", cache->string())));
    }
    const std::filesystem::path dir = *cache / kFolderName;
    if (dir.native().size() > longest_runtime_dir) {
        return short_folder_through(dir);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(folder_error(errno, dir, "cannot be created"));
    }
    if (auto checked = check_private_dir(dir, true); !checked) {
        return std::unexpected(checked.error());
    }
    return dir;
}

}  // namespace quillmar::platform
