#include "platform/folder_lock.hpp"

#include <fcntl.h>

#include "base/file_io.hpp"

namespace quillmar::platform {

namespace {

std::system_error folder_error(const std::error_code& code, const std::filesystem::path& path,
                               std::string_view what) {
    return std::system_error(code, path.string() + " " + std::string(what));
}

}  // namespace

std::expected<FolderClaim, std::system_error> claim_folder(const std::filesystem::path& lock_file,
                                                           std::string_view note) {
    const std::filesystem::path folder = lock_file.parent_path();
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) {
        return std::unexpected(folder_error(made, folder, "cannot be created"));
    }
    auto lock = NamedMutex::try_acquire(lock_file);
    if (!lock && lock.error() != std::errc::timed_out) {
        return std::unexpected(folder_error(lock.error(), lock_file, "cannot be locked"));
    }
    FolderClaim claim;
    if (!lock) {
        // A holder that has not written its line yet leaves it empty: no harm, it is a hint.
        if (auto file = base::open_file(lock_file, O_RDONLY | O_NOFOLLOW)) {
            if (auto text = base::read_all(file->get())) {
                claim.holder = std::move(*text);
            }
        }
        return claim;
    }
    // The text goes in through a descriptor of its own: the lock stays with the one that holds it.
    auto file = base::open_file(lock_file, O_WRONLY | O_TRUNC | O_NOFOLLOW);
    if (!file) {
        return std::unexpected(folder_error(file.error(), lock_file, "cannot be written"));
    }
    if (auto written = base::write_all(file->get(), note); !written) {
        return std::unexpected(folder_error(written.error(), lock_file, "cannot be written"));
    }
    claim.lock = std::move(*lock);
    return claim;
}

}  // namespace quillmar::platform
