/*
 * Resolves the user's home, XDG base folders and Downloads folder from the environment at each
 * call. A variable counts only when it holds an absolute path. Otherwise the base folders fall
 * back to fixed paths under home_dir(), which itself falls back to the user database. Errors from
 * home_dir pass unchanged through under_home, data_dir and config_dir, while downloads_dir turns
 * them into nullopt.
 */
#include "platform/user_dirs.hpp"

#include "platform/child_process.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillmar::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // Absolute means only that the first character is '/'; nothing is checked on disk.
    if (!value || value[0] != '/') {
        return std::nullopt;  // unset, empty or relative values are ignored by convention
    }
    return std::filesystem::path(value);
}

std::expected<std::filesystem::path, std::system_error> under_home(const char* env_name,
                                                                   const char* default_rel) {
    if (auto p = absolute_env(env_name)) {
        return *p;
    }
    auto home = home_dir();
    if (!home) {
        return std::unexpected(home.error());
    }
    return *home / default_rel;
}

}  // namespace

std::expected<std::filesystem::path, std::system_error> home_dir() {
    if (auto p = absolute_env("HOME")) {
        return *p;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit; then, or on 0, a 16384-byte buffer is used.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // getpwuid_r reports failure through its return value. A missing entry (rc 0, found null) or a
    // home that is not absolute becomes ENOENT.
    if (rc != 0 || !found || !pw.pw_dir || pw.pw_dir[0] != '/') {
        return std::unexpected(std::system_error(rc != 0 ? rc : ENOENT, std::generic_category(),
                                                 "finding the home folder"));
    }
    return std::filesystem::path(pw.pw_dir);
}

std::expected<std::filesystem::path, std::system_error> data_home() {
    return under_home("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::system_error> config_home() {
    return under_home("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::system_error> cache_home() {
    return under_home("XDG_CACHE_HOME", ".cache");
}

std::expected<std::filesystem::path, std::system_error> data_dir(std::string_view company,
                                                                 std::string_view product) {
    auto base = data_home();
    if (!base) {
        return base;
    }
    return *base / company / product;
}

std::expected<std::filesystem::path, std::system_error> config_dir(std::string_view company,
                                                                   std::string_view product) {
    auto base = config_home();
    if (!base) {
        return base;
    }
    return *base / company / product;
}

std::optional<std::filesystem::path> downloads_dir() {
    if (auto p = absolute_env("XDG_DOWNLOAD_DIR")) {
        return p;
    }
    auto home = home_dir();
    if (!home) {
        return std::nullopt;
    }
    ChildOptions options;
    options.argv = {"xdg-user-dir", "DOWNLOAD"};
    // The child gets the HOME resolved here, so its answer can be compared with that folder.
    options.extra_env = {{"HOME", home->string()}};
    // A run that fails or does not report success falls through to ~/Downloads.
    if (auto run = run_to_completion(options, std::chrono::seconds(5));
        run && run->status.success()) {
        std::string out = run->stdout_text;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
            out.pop_back();
        }
        if (!out.empty() && out.front() == '/') {
            const std::filesystem::path dir(out);
            // Both comparisons are needed because lexically_normal keeps a trailing slash. With
            // home /home/u, a printed "/home/u/" differs from /home/u but equals (/home/u / "")
            // normalized.
            if (dir.lexically_normal() != home->lexically_normal() &&
                dir.lexically_normal() != (*home / "").lexically_normal()) {
                return dir;
            }
        }
    }
    return *home / "Downloads";
}

}  // namespace quillmar::platform
