#include "platform/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace quillmar::platform {

std::expected<void, std::system_error> restrict_to_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(
            std::system_error(errno, std::generic_category(), "reading " + path.string()));
    }
    if ((st.st_mode & 077) == 0) {
        return {};
    }
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
        return std::unexpected(
            std::system_error(errno, std::generic_category(), "protecting " + path.string()));
    }
    return {};
}

}  // namespace quillmar::platform
