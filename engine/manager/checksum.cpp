/*
 * Computes the digest of a completed download's saved file without holding the state lock during
 * disk work. file_checksum copies the folder, name and finished mark under the lock, then hands a
 * job to run_file_job that calls hash_saved_file_blocking. That function holds the folder, opens
 * the name without following links, checks through fstat that the open descriptor is the saved
 * file, and only then streams it through a Digest.
 */
#include "engine/manager/checksum.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"
#include "base/held_folder.hpp"
#include "core/async/runtime.hpp"
#include "engine/files/file_identity.hpp"
#include "engine/files/move_files.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/file_jobs.hpp"
#include "engine/manager/manager.hpp"

namespace quillmar::engine {
namespace {

// One buffer of this size is allocated per hash and reused for every read.
constexpr std::size_t kReadSize = 1024 * 1024;

Error errno_error(int code) {
    return Error(os_error_text(std::error_code(code, std::generic_category())));
}

// Reads until read returns 0, retrying on EINTR; a 2.5 MiB file takes reads of 1, 1 and 0.5 MiB,
// then one returning 0 that ends the loop.
std::expected<std::string, Error> hash_open_file_blocking(int fd, ChecksumKind kind) {
    Digest digest(kind);
    std::vector<std::byte> buffer(kReadSize);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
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
    // An empty hex string from finish_hex is taken as a failed digest, not as a result.
    if (hex.empty()) {
        return std::unexpected(Error("the digest could not be computed"));
    }
    return hex;
}

}  // namespace

std::expected<std::string, Error> hash_saved_file_blocking(const std::string& folder,
                                                           const std::string& name,
                                                           const std::optional<FileMark>& mark,
                                                           ChecksumKind kind) {
    const std::filesystem::path path = join_path(folder, name);
    // A link on the way that another user may have put there, or one at the name, leads to a
    // file that is not the download's: the same refusal as a file of another owner.
    const auto refused = [&](const std::error_code& ec) -> std::unexpected<Error> {
        // A socket at the name cannot be opened at all (ENXIO).
        if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory ||
            ec == std::errc::no_such_device_or_address || ec == base::FileErrc::unsafe_link) {
            return std::unexpected(not_the_saved_file(path));
        }
        return std::unexpected(Error(os_error_text(ec)).context("opening " + path_to_text(path)));
    };
    // An empty folder means the current directory, so the name is opened relative to ".".
    const auto held = base::HeldFolder::open(folder.empty() ? std::filesystem::path(".")
                                                            : std::filesystem::path(folder));
    if (!held) {
        return refused(held.error());
    }
    // O_NONBLOCK: a FIFO at the name must not hold the job until a writer comes.
    const auto file =
        base::open_file_at(held->fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!file) {
        return refused(file.error());
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) {
        return std::unexpected(errno_error(errno));
    }
    // The descriptor checked is the one read: a file put at the name afterwards is not hashed.
    if (!is_saved_file(info, mark, held->fd())) {
        return std::unexpected(not_the_saved_file(path));
    }
    return hash_open_file_blocking(file->get(), kind);
}

asio::awaitable<Result<std::string>> file_checksum(std::shared_ptr<Manager> manager,
                                                   std::int64_t id, ChecksumKind kind) {
    std::string folder;
    std::string name;
    std::optional<FileMark> mark;
    {
        // Only the lookup and copies happen under the lock; it is released before any file is
        // touched.
        auto st = manager->state.lock();
        const auto it = st->records.find(id);
        if (it == st->records.end()) {
            co_return std::unexpected(no_download(id));
        }
        if (it->second.status != DownloadStatus::completed) {
            co_return std::unexpected(Error("the download has not finished"));
        }
        folder = it->second.save_dir;
        name = it->second.file_name;
        if (const auto* extra = st->find_state(id)) {
            // Without extra state the mark stays empty and is passed to is_saved_file as such.
            mark = extra->finished_mark;
        }
    }
    // Built before the lambda's init-capture moves `folder` out; it names the folder the job works
    // in.
    const std::vector<std::string> folders{folder};
    auto job = [folder = std::move(folder), name = std::move(name), mark, kind] {
        return hash_saved_file_blocking(folder, name, mark, kind);
    };
    // An exception from the file job becomes an Error with its text, so callers only see a Result.
    try {
        co_return co_await run_file_job(*manager, folders, std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(Error(e.what()));
    }
}

}  // namespace quillmar::engine
