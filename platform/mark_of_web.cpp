/*
 * Sets or removes two extended attributes that record where a download came from, by path or by
 * descriptor, and reads any attribute back. A value sets the attribute and nullopt removes it;
 * removing one that is absent counts as success. write_mark_of_web writes the origin first and
 * stops at its first error, so the origin can be written while the referrer fails.
 */
#include "platform/mark_of_web.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <vector>

namespace quillmar::platform {

namespace {

// The message says "setting" for removals too.
std::system_error xattr_error(int err, std::string_view name, const std::filesystem::path& file) {
    return std::system_error(err, std::generic_category(),
                             "setting " + std::string(name) + " on " + file.string());
}

std::expected<void, std::system_error> put(const std::filesystem::path& file, std::string_view name,
                                           const std::optional<std::string>& value) {
    const std::string attr(name);
    if (value) {
        if (::setxattr(file.c_str(), attr.c_str(), value->data(), value->size(), 0) != 0) {
            return std::unexpected(xattr_error(errno, name, file));
        }
        return {};
    }
    // ENODATA means the attribute was never there, which is the state that removal asks for.
    if (::removexattr(file.c_str(), attr.c_str()) != 0 && errno != ENODATA) {
        return std::unexpected(xattr_error(errno, name, file));
    }
    return {};
}

std::expected<void, std::system_error> put_fd(int fd, std::string_view name,
                                              const std::optional<std::string>& value) {
    const std::string attr(name);
    // Only a label for error messages; it is never opened as a path.
    const std::filesystem::path shown = "descriptor " + std::to_string(fd);
    if (value) {
        if (::fsetxattr(fd, attr.c_str(), value->data(), value->size(), 0) != 0) {
            return std::unexpected(xattr_error(errno, name, shown));
        }
        return {};
    }
    if (::fremovexattr(fd, attr.c_str()) != 0 && errno != ENODATA) {
        return std::unexpected(xattr_error(errno, name, shown));
    }
    return {};
}

}  // namespace

std::expected<void, std::system_error> write_mark_of_web(
    int fd, const std::optional<std::string>& origin_url,
    const std::optional<std::string>& referrer_url) {
    if (auto r = put_fd(fd, origin_url_attribute, origin_url); !r) {
        return r;
    }
    // Reached only when the origin step succeeded.
    return put_fd(fd, referrer_url_attribute, referrer_url);
}

std::expected<void, std::system_error> write_mark_of_web(
    const std::filesystem::path& file, const std::optional<std::string>& origin_url,
    const std::optional<std::string>& referrer_url) {
    if (auto r = put(file, origin_url_attribute, origin_url); !r) {
        return r;
    }
    return put(file, referrer_url_attribute, referrer_url);
}

std::expected<std::string, std::system_error> read_extended_attribute(
    const std::filesystem::path& file, std::string_view name) {
    const std::string attr(name);
    for (;;) {
        // A null buffer asks only for the value's current size.
        const ssize_t size = ::getxattr(file.c_str(), attr.c_str(), nullptr, 0);
        if (size < 0) {
            return std::unexpected(std::system_error(errno, std::generic_category(),
                                                     "reading " + attr + " of " + file.string()));
        }
        // A size of 0 gives an empty string, and the second getxattr reads nothing.
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::getxattr(file.c_str(), attr.c_str(), value.data(), value.size());
        // ERANGE means the value grew after the size query, so the loop asks for the size again.
        if (got < 0 && errno == ERANGE) {
            continue;  // it grew in between
        }
        if (got < 0) {
            return std::unexpected(std::system_error(errno, std::generic_category(),
                                                     "reading " + attr + " of " + file.string()));
        }
        // Trims the buffer in case the value shrank between the two calls.
        value.resize(static_cast<std::size_t>(got));
        return value;
    }
}

}  // namespace quillmar::platform
