/*
 * Replaces a file by creating an unguessable temporary beside the target, writing it and fsyncing
 * it, then closing it to catch late write errors. The temporary is then renamed over the target
 * and the folder is fsynced so the rename itself is on the disk. Creation retries on a name clash,
 * up to 100 times. Any failure up to and including the rename unlinks the temporary.
 */
#include "base/atomic_write.hpp"

#include "base/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace quillmar::base {

namespace {

namespace fs = std::filesystem;

// O_EXCL makes open fail with EEXIST on an existing name instead of reusing the file; O_NOFOLLOW
// refuses a symbolic link at the path.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
constexpr int kUniqueAttempts = 100;
constexpr std::size_t kMostRandom = 32;

fs::path unique_temporary(const fs::path& target, const AtomicWriteOptions& options) {
    std::string name = options.temporary_prefix;
    std::string suffix = options.temporary_suffix;
    if (name.empty()) {
        // With default options, the target "/d/list.json" gets a temporary like "/d/.list.json."
        // plus 16 random letters plus ".tmp". A given suffix is used as it is.
        name = "." + target.filename().string() + ".";
        if (suffix.empty())
            suffix = ".tmp";
    }
    name += random_name_part(std::min(options.random_length, kMostRandom));
    name += suffix;
    return target.parent_path() / name;
}

struct Created {
    Fd fd;
    fs::path path;
};

std::expected<Created, std::error_code> create_temporary(const fs::path& target,
                                                         const AtomicWriteOptions& options) {
    for (int attempt = 0;; ++attempt) {
        fs::path path = unique_temporary(target, options);
        auto fd = open_file(path, kCreateFlags, options.mode);
        if (fd)
            return Created{std::move(*fd), std::move(path)};
        // Only a name clash triggers a retry; after the 100th clash, that EEXIST is returned.
        if (fd.error() != std::errc::file_exists || attempt + 1 == kUniqueAttempts)
            return std::unexpected(fd.error());
    }
}

}  // namespace

std::error_code sync_folder(const fs::path& folder) {
    // A bare file name has an empty parent path, so it syncs ".".
    auto fd = open_file(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
    if (!fd)
        return fd.error();
    if (::fsync(fd->get()) != 0 && errno != EINVAL)
        return errno_code(errno);
    return {};
}

std::string random_name_part(std::size_t length) {
    static constexpr std::string_view kAlphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::array<unsigned char, kMostRandom> bytes{};
    length = std::min(length, bytes.size());
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t got = ::getrandom(bytes.data() + filled, length - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (got < 0 && errno != EINTR)
            std::abort();  // the kernel's random source is there since Linux 3.17
    }
    std::string out;
    out.reserve(length);
    // 248 is the largest multiple of 62 below 256: no letter is likelier than another.
    for (std::size_t at = 0; at < length; ++at) {
        unsigned char byte = bytes[at];
        // Bytes 248 to 255 are drawn again, so each of the 62 symbols comes from exactly four byte
        // values. A failed draw sets 255, which forces another try.
        while (byte >= 248) {
            if (::getrandom(&byte, 1, 0) != 1)
                byte = 255;
        }
        out += kAlphabet[byte % kAlphabet.size()];
    }
    return out;
}

std::expected<void, std::error_code> write_file_atomically(const fs::path& target,
                                                           std::string_view data,
                                                           const AtomicWriteOptions& options) {
    auto created = create_temporary(target, options);
    if (!created)
        return std::unexpected(created.error());
    auto fail = [&](std::error_code error) -> std::unexpected<std::error_code> {
        // Closes the descriptor before unlinking the temporary.
        created->fd.reset();
        ::unlink(created->path.c_str());
        return std::unexpected(error);
    };
    if (auto written = write_all(created->fd.get(), data); !written)
        return fail(written.error());
    if (::fsync(created->fd.get()) != 0)
        return fail(errno_code(errno));
    if (const int error = created->fd.close(); error != 0)
        return fail(errno_code(error));
    if (::rename(created->path.c_str(), target.c_str()) != 0)
        return fail(errno_code(errno));
    // The rename has already replaced the content, so nothing is unlinked here; only the error is
    // returned.
    if (auto error = sync_folder(target.parent_path()))
        return std::unexpected(error);
    return {};
}

}  // namespace quillmar::base
