#include "core/download/part_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

namespace quillmar::core {

IoError file_io_error(std::string_view doing, const std::filesystem::path& path,
                      const std::error_code& error) {
    return IoError::from_error_code(error).with_context(fmt::format("{} {}", doing, path.string()));
}

std::expected<std::shared_ptr<PartFile>, DownloadError> open_part_file(
    const std::filesystem::path& path, bool truncate) {
    auto opened = PartFile::open(path, truncate);
    if (!opened) {
        return std::unexpected(file_error(truncate ? "creating" : "opening", path, opened.error()));
    }
    return std::make_shared<PartFile>(std::move(*opened));
}

std::expected<void, DownloadError> close_finished_part(PartFile& file) {
    if (auto intact = file.check_intact(); !intact)
        return std::unexpected(file_error("finishing", file.path(), intact.error()));
    if (auto synced = file.sync(); !synced)
        return std::unexpected(file_error("flushing", file.path(), synced.error()));
    if (auto closed = file.close(); !closed)
        return std::unexpected(file_error("closing", file.path(), closed.error()));
    return {};
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace quillmar::core
