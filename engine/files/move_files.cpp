#include "engine/files/move_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/atomic_write.hpp"
#include "base/fd.hpp"
#include "base/file_io.hpp"
#include "base/rename_no_replace.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 1> kWholeFile{""};
constexpr std::array<std::string_view, 2> kSideFiles{".qmpart", ".qmstate"};
constexpr std::size_t kCopyChunk = 1 << 20;

Error io_error(const std::error_code& ec) {
    return Error(os_error_text(ec));
}

std::error_code last_error() {
    return base::errno_code(errno);
}

std::span<const std::string_view> suffixes_of(const FileMove& move) {
    if (move.whole_file) {
        return kWholeFile;
    }
    return kSideFiles;
}

// The three names of one of the move's files.
struct FilePaths {
    fs::path from;
    fs::path to;
    fs::path temporary;  // empty for a move without copies
};

FilePaths paths_of(const FileMove& move, std::string_view suffix) {
    FilePaths paths{
        .from = with_appended_extension(join_path(move.from_dir, move.from_name), suffix),
        .to = with_appended_extension(join_path(move.to_dir, move.to_name), suffix),
        .temporary = {}};
    if (!move.token.empty()) {
        // Short, whatever the length of the name; hidden from folder listings.
        paths.temporary = join_path(move.to_dir, ".qmcopy-" + move.token + std::string(suffix));
    }
    return paths;
}

// lstat; ENOENT is "absent", any other failure an error.
std::expected<std::optional<struct stat>, std::error_code> look_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        return st;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return std::nullopt;
    }
    return std::unexpected(last_error());
}

// `copy` is a whole copy of `original` as a move makes it: another regular file of the same
// length and modification time (to the second, with room for a coarse clock: some file
// systems keep only whole or even seconds).
bool is_copy_of(const struct stat& copy, const struct stat& original) {
    if (!S_ISREG(copy.st_mode) || !S_ISREG(original.st_mode)) {
        return false;
    }
    if (copy.st_dev == original.st_dev && copy.st_ino == original.st_ino) {
        return false;  // one file under two spellings
    }
    const auto seconds = copy.st_mtim.tv_sec - original.st_mtim.tv_sec;
    return copy.st_size == original.st_size && seconds >= -2 && seconds <= 2;
}

// Deletes a file; absent is fine. False on any other failure.
bool remove_if_there(const fs::path& path) {
    return path.empty() || ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Copies the bytes of `in` from `begin` to `end` into `out` at the same offsets, every short
// read and write continued.
std::expected<void, std::error_code> copy_range(int in, int out, std::uint64_t begin,
                                                std::uint64_t end, std::vector<char>& buffer) {
    while (begin < end) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - begin));
        const ssize_t got = ::pread(in, buffer.data(), want, static_cast<off_t>(begin));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (got == 0) {
            // The file became shorter while it was copied.
            return std::unexpected(base::errno_code(EIO));
        }
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (auto written = base::write_all_at(out, chunk, begin); !written) {
            return written;
        }
        begin += static_cast<std::uint64_t>(got);
    }
    return {};
}

// Copies `in` (of `size` bytes) into `out`, leaving the source's holes unwritten.
std::expected<void, std::error_code> copy_data(int in, int out, std::uint64_t size) {
    std::vector<char> buffer(kCopyChunk);
    std::uint64_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break;  // only a hole up to the end
            }
            if (errno != EINVAL && errno != EOPNOTSUPP) {
                return std::unexpected(last_error());
            }
            data = static_cast<off_t>(at);  // holes are not reported here: all of it is data
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            hole = static_cast<off_t>(size);
        }
        const auto end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        if (auto copied = copy_range(in, out, static_cast<std::uint64_t>(data), end, buffer);
            !copied) {
            return copied;
        }
        at = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(data) + 1);
    }
    if (::ftruncate(out, static_cast<off_t>(size)) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

// Copies `from` to the temporary name, checks and flushes the copy, then gives it the final
// name without replacing anything. The source stays. On failure the temporary file goes.
std::expected<void, Error> copy_into_place(const FilePaths& paths) {
    const auto failed = [&](const std::error_code& ec) -> std::expected<void, Error> {
        (void)remove_if_there(paths.temporary);
        if (ec == std::errc::file_exists) {
            return std::unexpected(Error(path_to_text(paths.to) + " already exists"));
        }
        return std::unexpected(io_error(ec).context("copying to " + path_to_text(paths.to)));
    };
    auto in = base::open_to_read(paths.from);
    if (!in) {
        return std::unexpected(
            io_error(in.error()).context("copying to " + path_to_text(paths.to)));
    }
    struct stat source {};
    if (::fstat(in->get(), &source) != 0) {
        return failed(last_error());
    }
    if (!S_ISREG(source.st_mode)) {
        return failed(base::errno_code(EISDIR));
    }
    // Created for this copy alone: a file of that name from anywhere else makes it fail.
    auto out = base::open_file(paths.temporary, O_WRONLY | O_CREAT | O_EXCL,
                               static_cast<unsigned>(source.st_mode & 07777));
    if (!out) {
        return std::unexpected(
            io_error(out.error()).context("copying to " + path_to_text(paths.to)));
    }
    const auto size = static_cast<std::uint64_t>(source.st_size);
    if (auto copied = copy_data(in->get(), out->get(), size); !copied) {
        return failed(copied.error());
    }
    struct stat made {};
    if (::fstat(out->get(), &made) != 0) {
        return failed(last_error());
    }
    if (made.st_size != source.st_size) {
        return failed(base::errno_code(EIO));
    }
    // The copy keeps the time of the original, as a rename would (and recovery tells its own
    // copies by it).
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(out->get(), times) != 0) {
        return failed(last_error());
    }
    if (::fsync(out->get()) != 0) {
        return failed(last_error());
    }
    if (const int error = out->close(); error != 0) {
        return failed(base::errno_code(error));
    }
    if (auto renamed = base::rename_no_replace(paths.temporary, paths.to); !renamed) {
        return failed(renamed.error());
    }
    (void)base::sync_folder(paths.to.parent_path());
    return {};
}

// Brings one file to its new name: renamed, or copied where the rename cannot go.
std::expected<Placed, Error> place_file(const FilePaths& paths) {
    // The check before is for the text; the rename itself never replaces a file that took the
    // name meanwhile.
    if (name_taken(paths.to)) {
        return std::unexpected(Error(path_to_text(paths.to) + " already exists"));
    }
    const auto renamed = base::rename_no_replace(paths.from, paths.to);
    if (renamed) {
        // On the disk before the caller records the new place and drops its journal entry.
        (void)base::sync_folder(paths.to.parent_path());
        if (paths.from.parent_path() != paths.to.parent_path()) {
            (void)base::sync_folder(paths.from.parent_path());
        }
        return Placed::renamed;
    }
    if (renamed.error() == std::errc::file_exists) {
        return std::unexpected(Error(path_to_text(paths.to) + " already exists"));
    }
    // Usually EXDEV: the folders are on different file systems.
    if (auto copied = copy_into_place(paths); !copied) {
        return std::unexpected(std::move(copied.error()));
    }
    return Placed::copied;
}

// Puts one file back (see undo_file_move); `how` is how it was placed, when known.
std::expected<void, Error> undo_file(const FilePaths& paths, std::optional<Placed> how) {
    const auto failed = [&](const fs::path& path, const std::error_code& ec) {
        return std::unexpected(io_error(ec).context("putting back " + path_to_text(path)));
    };
    if (!remove_if_there(paths.temporary)) {
        return failed(paths.temporary, last_error());
    }
    if (how == Placed::absent) {
        return {};
    }
    const auto from = look_at(paths.from);
    const auto to = look_at(paths.to);
    if (!from || !to) {
        return failed(paths.to, !from ? from.error() : to.error());
    }
    if (!*to) {
        return {};
    }
    const bool copied = how ? *how == Placed::copied : *from && is_copy_of(**to, **from);
    const bool renamed = how ? *how == Placed::renamed : !*from;
    if (copied) {
        if (!remove_if_there(paths.to)) {
            return failed(paths.to, last_error());
        }
    } else if (renamed) {
        if (auto back = base::rename_no_replace(paths.to, paths.from); !back) {
            if (back.error() == std::errc::file_exists) {
                return std::unexpected(Error(path_to_text(paths.from) + " already exists"));
            }
            return failed(paths.to, back.error());
        }
    }
    return {};
}

}  // namespace

std::string new_move_token() {
    std::array<unsigned char, 12> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    for (const unsigned char byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        token += pair;
    }
    return token;
}

std::expected<Placements, Error> place_moved_files(const FileMove& move) {
    fs::path folder = join_path(move.to_dir, move.to_name).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(io_error(ec));
    }
    Placements placed{Placed::absent, Placed::absent};
    const auto suffixes = suffixes_of(move);
    for (std::size_t at = 0; at < suffixes.size(); ++at) {
        const FilePaths paths = paths_of(move, suffixes[at]);
        if (!name_taken(paths.from)) {
            continue;
        }
        auto one = place_file(paths);
        if (!one) {
            // Only what this call placed goes back: what holds the name that failed is not ours.
            // When even that fails, the journal's entry stays and the next start tries again.
            (void)undo_file_move(move, &placed);
            return std::unexpected(std::move(one.error()));
        }
        placed[at] = *one;
    }
    return placed;
}

std::expected<void, FinishFailure> finish_file_move(const FileMove& move,
                                                    const Placements* placed) {
    bool removed_any = false;
    const auto suffixes = suffixes_of(move);
    for (std::size_t at = 0; at < suffixes.size(); ++at) {
        const FilePaths paths = paths_of(move, suffixes[at]);
        (void)remove_if_there(paths.temporary);
        const auto failure = [&](const std::error_code& ec) {
            return std::unexpected(
                FinishFailure{.error = io_error(ec).context("removing " + path_to_text(paths.from)),
                              .removed_any = removed_any});
        };
        if (placed != nullptr) {
            if ((*placed)[at] != Placed::copied) {
                continue;
            }
        } else {
            const auto from = look_at(paths.from);
            const auto to = look_at(paths.to);
            if (!from || !to) {
                return failure(!from ? from.error() : to.error());
            }
            if (!*from || !*to || !is_copy_of(**to, **from)) {
                continue;  // renamed, or not the move's to delete
            }
        }
        if (::unlink(paths.from.c_str()) != 0 && errno != ENOENT) {
            return failure(last_error());
        }
        removed_any = true;
    }
    return {};
}

std::expected<void, Error> undo_file_move(const FileMove& move, const Placements* placed) {
    std::expected<void, Error> undone;
    const auto suffixes = suffixes_of(move);
    for (std::size_t at = 0; at < suffixes.size(); ++at) {
        std::optional<Placed> how;
        if (placed != nullptr) {
            how = (*placed)[at];
        }
        auto one = undo_file(paths_of(move, suffixes[at]), how);
        if (!one && undone) {
            undone = std::move(one);
        }
    }
    return undone;
}

namespace {

// The steps of a move without a journal: place, then finish or, when an old file cannot be
// deleted before any other went, put everything back.
std::expected<void, Error> move_now(const FileMove& move) {
    auto placed = place_moved_files(move);
    if (!placed) {
        return std::unexpected(std::move(placed.error()));
    }
    if (auto finished = finish_file_move(move, &*placed); !finished) {
        if (!finished.error().removed_any) {
            (void)undo_file_move(move, &*placed);
        }
        return std::unexpected(std::move(finished.error().error));
    }
    return {};
}

FileMove move_between(const fs::path& source, const fs::path& target, bool whole_file) {
    return FileMove{.from_dir = path_to_text(source.parent_path()),
                    .from_name = path_to_text(source.filename()),
                    .to_dir = path_to_text(target.parent_path()),
                    .to_name = path_to_text(target.filename()),
                    .whole_file = whole_file,
                    .token = new_move_token()};
}

}  // namespace

std::expected<void, Error> move_file(const fs::path& source, const fs::path& target) {
    const FileMove move = move_between(source, target, true);
    const FilePaths paths = paths_of(move, "");
    auto one = place_file(paths);
    if (!one) {
        return std::unexpected(std::move(one.error()));
    }
    const Placements placed{*one, Placed::absent};
    if (auto finished = finish_file_move(move, &placed); !finished) {
        (void)undo_file_move(move, &placed);
        return std::unexpected(std::move(finished.error().error));
    }
    return {};
}

std::expected<void, Error> move_download_files(const fs::path& source, const fs::path& target,
                                               bool completed) {
    return move_now(move_between(source, target, completed));
}

}  // namespace quillmar::engine
