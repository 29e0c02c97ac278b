/*
 * Path form of rename_no_replace_at, where both paths are resolved against the current working
 * directory through AT_FDCWD.
 */
#include "base/rename_no_replace.hpp"

#include "base/held_folder.hpp"

#include <fcntl.h>

namespace quillmar::base {

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
    return rename_no_replace_at(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

}  // namespace quillmar::base
