#include "engine/manager/checksum.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"
#include "core/async/runtime.hpp"
#include "engine/files/move_files.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/file_jobs.hpp"
#include "engine/manager/manager.hpp"

namespace quillmar::engine {
namespace {

constexpr std::size_t kReadSize = 1024 * 1024;

Error errno_error(int code) {
    return Error(os_error_text(std::error_code(code, std::generic_category())));
}

}  // namespace

std::expected<std::string, Error> hash_file_blocking(const std::filesystem::path& path,
                                                     ChecksumKind kind) {
    const auto file = base::open_to_read(path);
    if (!file) {
        return std::unexpected(
            Error(os_error_text(file.error())).context("opening " + path_to_text(path)));
    }
    Digest digest(kind);
    std::vector<std::byte> buffer(kReadSize);
    for (;;) {
        const ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno_error(errno));
        }
        if (n == 0) {
            break;
        }
        digest.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    std::string hex = digest.finish_hex();
    if (hex.empty()) {
        return std::unexpected(Error("the digest could not be computed"));
    }
    return hex;
}

asio::awaitable<Result<std::string>> file_checksum(std::shared_ptr<Manager> manager,
                                                   std::int64_t id, ChecksumKind kind) {
    std::filesystem::path path;
    std::vector<std::string> folder;
    {
        auto st = manager->state.lock();
        const auto it = st->records.find(id);
        if (it == st->records.end()) {
            co_return std::unexpected(no_download(id));
        }
        if (it->second.status != DownloadStatus::completed) {
            co_return std::unexpected(Error("the download has not finished"));
        }
        path = join_path(it->second.save_dir, it->second.file_name);
        folder.push_back(it->second.save_dir);
    }
    auto job = [path = std::move(path), kind] {
        return hash_file_blocking(path, kind);
    };
    try {
        co_return co_await run_file_job(*manager, folder, std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(Error(e.what()));
    }
}

}  // namespace quillmar::engine
