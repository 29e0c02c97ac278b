#pragma once
// The mark of the web on a finished download: where the file came from, as the extended
// attributes `user.xdg.origin.url` and `user.xdg.referrer.url` (the freedesktop convention that
// file managers and browsers on Linux use).
//
// This is the raw setter: which links qualify (http/https only, credentials removed) is the
// caller's rule. A file system without user extended attributes gives an error value (ENOTSUP,
// EPERM...), which callers are expected to ignore.
//
// Thread affinity: any thread (short blocking file-system calls).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmar::platform {

inline constexpr std::string_view origin_url_attribute = "user.xdg.origin.url";
inline constexpr std::string_view referrer_url_attribute = "user.xdg.referrer.url";

// Replaces the mark of `file`: each given link is written to its attribute; an attribute whose
// link is absent is removed, so no stale mark of an earlier download stays. The first failure
// is returned (the attributes are then left as far as they got).
std::expected<void, std::system_error> write_mark_of_web(
    const std::filesystem::path& file, const std::optional<std::string>& origin_url,
    const std::optional<std::string>& referrer_url);
// The same on the file open at `fd` (a descriptor reached through the file's held folder, so
// that no link on the way is followed).
std::expected<void, std::system_error> write_mark_of_web(
    int fd, const std::optional<std::string>& origin_url,
    const std::optional<std::string>& referrer_url);

// The value of one extended attribute of `file` (for tests and diagnostics); ENODATA when absent.
std::expected<std::string, std::system_error> read_extended_attribute(
    const std::filesystem::path& file, std::string_view name);

}  // namespace quillmar::platform
