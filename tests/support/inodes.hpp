#pragma once
// Finding a file by its inode, for tests and benches that check where another user's file went.
//
// Blocking (metadata calls); any thread.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace quillmar::test {

// The inode at `path`, a link itself rather than what it leads to; none when nothing is there.
inline std::optional<ino_t> inode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st.st_ino;
}

// Whether any name in `folder`, or below it, has `inode`.
inline bool holds_inode(const std::filesystem::path& folder, ino_t inode) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (inode_of(entry.path()) == inode) {
            return true;
        }
    }
    return false;
}

}  // namespace quillmar::test
