#include "core/download/part_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace quillmar::core {

std::expected<std::shared_ptr<PartFile>, DownloadError> open_part_file(
    const std::filesystem::path& path, bool truncate) {
    auto opened = PartFile::open(path, truncate);
    if (!opened) {
        return std::unexpected(DownloadError::io_code(opened.error()));
    }
    return std::make_shared<PartFile>(std::move(*opened));
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, DownloadError> rename_replacing(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(DownloadError::io_errno(errno));
    }
    return {};
}

}  // namespace quillmar::core
