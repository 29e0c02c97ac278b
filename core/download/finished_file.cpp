#include "core/download/finished_file.hpp"

#include "base/atomic_write.hpp"
#include "base/utf8.hpp"
#include "core/async/runtime.hpp"
#include "core/download/final_name.hpp"

#include <system_error>

namespace quillmar::core {

std::expected<std::filesystem::path, DownloadError> place_finished_part(
    const std::filesystem::path& part_path, const std::filesystem::path& final_path,
    FinishedRecord record, const ClaimFileName& claim_name) {
    auto placed =
        move_to_final_name(part_path, final_path, record == FinishedRecord::Keep, claim_name);
    if (!placed)
        return placed;
    if (record == FinishedRecord::Remove) {
        std::error_code ignored;
        std::filesystem::remove(state_path_of(final_path), ignored);
    }
    // Until the folder is on the disk, a power cut can bring back the partial-data file and its
    // record beside a download the caller has recorded as completed.
    const auto folder = placed->parent_path();
    if (auto error = base::sync_folder(folder))
        return std::unexpected(file_error("flushing folder", folder, error));
    return placed;
}

asio::awaitable<std::expected<std::filesystem::path, DownloadError>> finish_part_file(
    PartFile& file, const std::filesystem::path& final_path, FinishedRecord record,
    const ClaimFileName& claim_name, ProgressSender& progress) {
    auto finished =
        co_await spawn_blocking([&]() -> std::expected<std::filesystem::path, DownloadError> {
            if (auto closed = close_finished_part(file); !closed)
                return std::unexpected(closed.error());
            return place_finished_part(file.path(), final_path, record, claim_name);
        });
    if (finished && *finished != final_path) {
        progress.send_modify([&](DownloadProgress& p) {
            p.file_name = base::utf8_lossy(finished->filename().native());
        });
    }
    co_return finished;
}

}  // namespace quillmar::core
