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

#include "base/fd.hpp"
#include "base/file_io.hpp"
#include "base/private_folder.hpp"
#include "engine/files/file_identity.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/unicode_text.hpp"

namespace quillmar::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 1> kWholeFile{""};
constexpr std::array<std::string_view, 2> kSideFiles{".qmpart", ".qmstate"};
constexpr std::size_t kCopyChunk = 1 << 20;

// A step on a file that failed, with the system's reason on the same line: the window shows an
// error's first line, and "moving to /x/film.mkv" alone would not say why.
Error step_error(std::string step, const std::error_code& ec) {
    return Error(std::move(step) + ": " + os_error_text(ec));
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

// The three names of one of the move's files, each in its held folder.
struct FileNames {
    std::string from;       // in the old folder
    std::string to;         // in the new folder
    std::string temporary;  // in the new folder; empty for a move without copies
};

FileNames names_of(const FileMove& move, std::string_view suffix) {
    FileNames names{.from = move.from_name + std::string(suffix),
                    .to = move.to_name + std::string(suffix),
                    .temporary = {}};
    if (!move.token.empty()) {
        // Short, whatever the length of the name; hidden from folder listings.
        names.temporary = ".qmcopy-" + move.token + std::string(suffix);
    }
    return names;
}

std::string shown(const base::HeldFolder& folder, const std::string& name) {
    return path_to_text(folder.path_of(name));
}

// What holds `name` in the folder (never followed); none when nothing does.
std::expected<std::optional<struct stat>, std::error_code> look_at(const base::HeldFolder& folder,
                                                                   const std::string& name) {
    struct stat st {};
    if (!folder.valid()) {
        return std::nullopt;
    }
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return st;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return std::nullopt;
    }
    return std::unexpected(last_error());
}

// Whether `st`, found in `folder`, is the file `mark` names: the same regular file of this
// user, unchanged since it was marked.
bool is_marked(const base::HeldFolder& folder, const struct stat& st, const FileMark& mark) {
    return S_ISREG(st.st_mode) && base::owned_by_user(st, folder.fd()) && mark_of(st) == mark;
}

// Whether `name` in the folder is the file `mark` names.
bool carries(const base::HeldFolder& folder, const std::string& name,
             const std::optional<FileMark>& mark) {
    if (!mark || !folder.valid()) {
        return false;
    }
    const auto found = look_at(folder, name);
    return found && *found && is_marked(folder, **found, *mark);
}

// Deletes `name` when it is the file `mark` names, by what it is (base::delete_checked_at):
// never another file that takes the name in between. Whether it went, or the error of the disk.
std::expected<bool, std::error_code> remove_marked_file(const base::HeldFolder& folder,
                                                        const std::string& name,
                                                        const std::optional<FileMark>& mark) {
    if (name.empty() || !folder.valid() || !mark) {
        return false;
    }
    return base::delete_checked_at(folder.fd(), name,
                                   [&](int, const std::string&, const struct stat& st) {
                                       return is_marked(folder, st, *mark);
                                   });
}

// Deletes `name` when it carries `mark`; true when it went or was not there (or what is there
// is not the marked file, which stays).
bool remove_marked(const base::HeldFolder& folder, const std::string& name,
                   const std::optional<FileMark>& mark) {
    return remove_marked_file(folder, name, mark).has_value();
}

// After a rename by name to `to` in the new folder: the name must hold the file `mark` names.
// Another user who swapped names in the old folder between the look and the rename made it take
// their file instead: that goes back where it came from (`from_fd`/`from`), exchanged with what
// holds that name now, which may be the file wanted. True when `to` holds the marked file.
bool settle_renamed(const MoveFolders& folders, int from_fd, const std::string& from,
                    const std::string& to, const FileMark& mark) {
    for (int tries = 0; tries < 4; ++tries) {
        const auto found = look_at(folders.to, to);
        if (!found || !*found) {
            return false;
        }
        if (is_marked(folders.to, **found, mark)) {
            return true;
        }
        auto back = base::rename_no_replace_at(folders.to.fd(), to, from_fd, from);
        if (back) {
            return false;
        }
        if (back.error() != std::errc::file_exists ||
            ::renameat2(folders.to.fd(), to.c_str(), from_fd, from.c_str(), RENAME_EXCHANGE) != 0) {
            return false;
        }
    }
    return false;
}

// Flushes `folder`; the failure as an error naming it.
std::expected<void, Error> flushed(const base::HeldFolder& folder) {
    if (const auto ec = folder.sync(); ec) {
        return std::unexpected(
            step_error("flushing the folder " + path_to_text(folder.path()), ec));
    }
    return {};
}

// Flushes the new folder, and the old one too when `from_changed`.
std::expected<void, Error> flush_both(const MoveFolders& folders, bool from_changed = true) {
    if (auto to = flushed(folders.to); !to) {
        return to;
    }
    if (from_changed && !folders.one_folder) {
        return flushed(folders.from);
    }
    return {};
}

std::expected<base::HeldFolder, Error> open_folder(const std::string& text,
                                                   base::MakeMissing make) {
    const fs::path path = text.empty() ? fs::path(".") : fs::path(text);
    auto held = base::HeldFolder::open(path, make);
    if (!held) {
        return std::unexpected(Error(path_to_text(path) + ": " + os_error_text(held.error())));
    }
    return std::move(*held);
}

void compare_folders(MoveFolders& folders) {
    struct stat from {
    }, to{};
    if (::fstat(folders.from.fd(), &from) == 0 && ::fstat(folders.to.fd(), &to) == 0) {
        folders.one_file_system = from.st_dev == to.st_dev;
        folders.one_folder = folders.one_file_system && from.st_ino == to.st_ino;
    }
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

// Copies the old file (open as `in`) to the temporary name, checks and flushes the copy, and
// returns its mark. On failure the temporary file goes.
std::expected<FileMark, Error> copy_to_temporary(int in, const struct stat& source,
                                                 const MoveFolders& folders,
                                                 const FileNames& names) {
    const std::string target = shown(folders.to, names.to);
    const auto failed = [&](const std::error_code& ec) -> std::expected<FileMark, Error> {
        (void)base::remove_file_at(folders.to.fd(), names.temporary);
        return std::unexpected(step_error("copying to " + target, ec));
    };
    // Created for this copy alone: a file of that name from anywhere else makes it fail.
    auto made = base::open_file_at(folders.to.fd(), names.temporary,
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                   static_cast<unsigned>(source.st_mode & 0644));
    if (!made) {
        return std::unexpected(step_error("copying to " + target, made.error()));
    }
    base::Fd out = std::move(*made);
    const auto size = static_cast<std::uint64_t>(source.st_size);
    if (auto copied = copy_data(in, out.get(), size); !copied) {
        return failed(copied.error());
    }
    // The copy keeps the time of the original, as a rename would.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(out.get(), times) != 0) {
        return failed(last_error());
    }
    if (::fsync(out.get()) != 0) {
        return failed(last_error());
    }
    struct stat copy {};
    if (::fstat(out.get(), &copy) != 0) {
        return failed(last_error());
    }
    if (copy.st_size != source.st_size) {
        return failed(base::errno_code(EIO));
    }
    if (const int error = out.close(); error != 0) {
        return failed(base::errno_code(error));
    }
    return mark_of(copy);
}

// Puts one file back (see undo_file_move).
std::expected<void, Error> undo_file(const FileMove& move, std::size_t at,
                                     const MoveFolders& folders, const FileNames& names,
                                     Placed how) {
    const auto failed = [&](const std::string& path, const std::error_code& ec) {
        return std::unexpected(step_error("putting back " + path, ec));
    };
    if (!names.temporary.empty() && !remove_marked(folders.to, names.temporary, move.copies[at])) {
        return failed(shown(folders.to, names.temporary), last_error());
    }
    if (how == Placed::copied) {
        if (!remove_marked(folders.to, names.to, move.copies[at])) {
            return failed(shown(folders.to, names.to), last_error());
        }
    } else if (how == Placed::renamed && carries(folders.to, names.to, move.sources[at])) {
        if (auto back = base::rename_no_replace_at(folders.to.fd(), names.to, folders.from.fd(),
                                                   names.from);
            !back) {
            if (back.error() == std::errc::file_exists) {
                return std::unexpected(Error(shown(folders.from, names.from) + " already exists"));
            }
            return failed(shown(folders.to, names.to), back.error());
        }
    }
    return {};
}

// Whether a file can be made in `folder`: a download that moves there with no file yet makes
// its files there at its next start. An unnamed file is made and dropped, so that nothing is
// left should the program end in between. A file system without unnamed files answers by the
// folder's permissions.
std::error_code can_make_files_in(const base::HeldFolder& folder) {
    auto made = base::open_file_at(folder.fd(), ".", O_TMPFILE | O_WRONLY, 0600);
    if (made) {
        return {};
    }
    const std::error_code ec = made.error();
    if (ec != std::errc::operation_not_supported && ec != std::errc::is_a_directory &&
        ec != std::errc::invalid_argument) {
        return ec;
    }
    if (::faccessat(folder.fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return last_error();
    }
    return {};
}

}  // namespace

FileMark mark_of(const struct stat& st) {
    return FileMark{.inode = static_cast<std::uint64_t>(st.st_ino),
                    .size = static_cast<std::uint64_t>(st.st_size),
                    .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                st.st_mtim.tv_nsec};
}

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

std::expected<MoveFolders, Error> open_move_folders(const FileMove& move) {
    MoveFolders folders;
    auto from = open_folder(move.from_dir, base::MakeMissing::no);
    if (!from) {
        return std::unexpected(std::move(from.error()));
    }
    auto to = open_folder(move.to_dir, base::MakeMissing::yes);
    if (!to) {
        return std::unexpected(std::move(to.error()));
    }
    folders.from = std::move(*from);
    folders.to = std::move(*to);
    compare_folders(folders);
    return folders;
}

std::expected<void, Error> prepare_file_move(FileMove& move, MoveFolders& folders,
                                             std::optional<std::uint64_t> /*finished_size*/,
                                             const std::optional<FileMark>* saved) {
    move.sources = {};
    move.copies = {};
    const auto suffixes = suffixes_of(move);
    const auto drop_copies = [&] {
        for (std::size_t at = 0; at < suffixes.size(); ++at) {
            const FileNames names = names_of(move, suffixes[at]);
            (void)remove_marked(folders.to, names.temporary, move.copies[at]);
        }
        move.copies = {};
    };
    for (std::size_t at = 0; at < suffixes.size(); ++at) {
        const FileNames names = names_of(move, suffixes[at]);
        const std::string source = shown(folders.from, names.from);
        const std::string target = shown(folders.to, names.to);
        const auto refused = [&](const std::error_code& ec) -> std::expected<void, Error> {
            drop_copies();
            return std::unexpected(
                step_error((folders.one_file_system ? "moving to " : "copying to ") + target, ec));
        };
        if (!base::name_taken_at(folders.from.fd(), names.from)) {
            continue;
        }
        // Opened before it is looked at: what is copied is the file that was checked. A link,
        // a FIFO or another user's file at the name is not the download's.
        auto opened = base::open_file_at(folders.from.fd(), names.from,
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        // A socket cannot be opened at all (ENXIO): like a link, it is not the download's file.
        const bool not_a_file =
            !opened && (opened.error() == std::errc::too_many_symbolic_link_levels ||
                        opened.error() == std::errc::no_such_device_or_address);
        if (not_a_file && saved != nullptr && move.whole_file) {
            drop_copies();
            return std::unexpected(not_the_saved_file(source));
        }
        if (!opened && opened.error() == std::errc::no_such_device_or_address) {
            return refused(base::make_error_code(base::FileErrc::not_own_file));
        }
        if (!opened) {
            return refused(opened.error());
        }
        base::Fd in = std::move(*opened);
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) {
            return refused(last_error());
        }
        // A finished download's file is the one it saved: not another file (nor a folder) put
        // at its name. Its times and length are the person's to change.
        const bool judged = saved != nullptr && move.whole_file;
        if (judged && !is_saved_file(st, *saved, folders.from.fd())) {
            drop_copies();
            return std::unexpected(not_the_saved_file(source));
        }
        if (!S_ISREG(st.st_mode) || !base::owned_by_user(st, in.get()) ||
            (!judged && st.st_nlink != 1)) {
            return refused(base::make_error_code(base::FileErrc::not_own_file));
        }
        move.sources[at] = mark_of(st);
        if (folders.one_file_system) {
            continue;
        }
        if (base::name_taken_at(folders.to.fd(), names.to)) {
            drop_copies();
            return std::unexpected(Error(target + " already exists"));
        }
        auto copy = copy_to_temporary(in.get(), st, folders, names);
        if (!copy) {
            drop_copies();
            return std::unexpected(std::move(copy.error()));
        }
        move.copies[at] = *copy;
    }
    // An unfinished download with nothing to move yet would find out at its next start that it
    // cannot write there: the folder is refused now, as a move of its files would be.
    const bool nothing_moves = std::ranges::none_of(
        move.sources, [](const std::optional<FileMark>& source) { return source.has_value(); });
    if (!move.whole_file && nothing_moves) {
        if (const auto ec = can_make_files_in(folders.to)) {
            return std::unexpected(step_error("moving to " + shown(folders.to, move.to_name), ec));
        }
    }
    return {};
}

std::expected<Placements, PlaceFailure> place_moved_files(const FileMove& move,
                                                          const MoveFolders& folders) {
    Placements placed{Placed::absent, Placed::absent};
    const auto suffixes = suffixes_of(move);
    const auto failed = [&](Error error, bool needs_copy = false) {
        // Only what this call placed goes back: what holds the name that failed is not ours.
        // When even that fails, the journal's entry stays and the next start tries again.
        (void)undo_file_move(move, folders, placed);
        return std::unexpected(PlaceFailure{.error = std::move(error), .needs_copy = needs_copy});
    };
    for (std::size_t at = 0; at < suffixes.size(); ++at) {
        if (!move.sources[at]) {
            continue;
        }
        const FileNames names = names_of(move, suffixes[at]);
        const bool copied = move.copies[at].has_value();
        // The file taken must still be the one marked: not one put in its place since.
        if (copied ? !carries(folders.to, names.temporary, move.copies[at])
                   : !carries(folders.from, names.from, move.sources[at])) {
            return failed(Error(
                shown(copied ? folders.to : folders.from, copied ? names.temporary : names.from) +
                " changed while it was moved"));
        }
        const int from_fd = copied ? folders.to.fd() : folders.from.fd();
        const std::string& from = copied ? names.temporary : names.from;
        if (auto renamed = base::rename_no_replace_at(from_fd, from, folders.to.fd(), names.to);
            !renamed) {
            if (renamed.error() == std::errc::file_exists) {
                return failed(Error(shown(folders.to, names.to) + " already exists"));
            }
            // One file system mounted at two places: the rename cannot cross either.
            return failed(step_error("moving to " + shown(folders.to, names.to), renamed.error()),
                          renamed.error() == std::errc::cross_device_link);
        }
        placed[at] = copied ? Placed::copied : Placed::renamed;
        if (!settle_renamed(folders, from_fd, from, names.to,
                            copied ? *move.copies[at] : *move.sources[at])) {
            // Not ours at the new name: nothing of this file was placed.
            placed[at] = Placed::absent;
            return failed(Error(
                shown(copied ? folders.to : folders.from, copied ? names.temporary : names.from) +
                " changed while it was moved"));
        }
    }
    // On the disk before the caller records the new place.
    const bool renamed = std::ranges::any_of(placed, [](Placed p) { return p == Placed::renamed; });
    if (auto done = flush_both(folders, renamed); !done) {
        return failed(std::move(done.error()));
    }
    return placed;
}

std::expected<void, FinishFailure> finish_file_move(const FileMove& move,
                                                    const MoveFolders& folders,
                                                    const Placements& placed) {
    bool removed_any = false;
    const auto suffixes = suffixes_of(move);
    for (std::size_t at = 0; at < suffixes.size(); ++at) {
        if (placed[at] != Placed::copied) {
            continue;
        }
        const FileNames names = names_of(move, suffixes[at]);
        const auto removed = remove_marked_file(folders.from, names.from, move.sources[at]);
        if (!removed) {
            return std::unexpected(FinishFailure{
                .error = step_error("removing " + shown(folders.from, names.from), removed.error()),
                .removed_any = removed_any});
        }
        if (!*removed) {
            // Not at its name as it was copied: the old file is not left behind unsaid, and
            // whatever another user put at the name stays theirs.
            return std::unexpected(FinishFailure{
                .error = Error(shown(folders.from, names.from) + " changed while it was moved"),
                .removed_any = removed_any});
        }
        removed_any = true;
    }
    // Gone for good before the journal's entry, which would delete them again, goes.
    if (removed_any) {
        if (auto done = flushed(folders.from); !done) {
            return std::unexpected(
                FinishFailure{.error = std::move(done.error()), .removed_any = true});
        }
    }
    return {};
}

std::expected<void, Error> undo_file_move(const FileMove& move, const MoveFolders& folders,
                                          const Placements& placed) {
    std::expected<void, Error> undone;
    const auto suffixes = suffixes_of(move);
    for (std::size_t at = 0; at < suffixes.size(); ++at) {
        auto one = undo_file(move, at, folders, names_of(move, suffixes[at]), placed[at]);
        if (!one && undone) {
            undone = std::move(one);
        }
    }
    if (auto done = flush_both(folders); !done && undone) {
        undone = std::move(done);
    }
    return undone;
}

Recovery recover_file_move(const FileMove& move, bool recorded) {
    // A folder that is gone holds none of the files; one that cannot be opened safely now is
    // left for a later start.
    const auto open_or_absent = [](const std::string& text, base::HeldFolder& out) -> bool {
        auto held = base::HeldFolder::open(text.empty() ? fs::path(".") : fs::path(text));
        if (held) {
            out = std::move(*held);
            return true;
        }
        return held.error() == std::errc::no_such_file_or_directory ||
               held.error() == std::errc::not_a_directory;
    };
    MoveFolders folders;
    if (!open_or_absent(move.from_dir, folders.from) || !open_or_absent(move.to_dir, folders.to)) {
        return Recovery::unsettled;
    }
    if (folders.from.valid() && folders.to.valid()) {
        compare_folders(folders);
    }
    bool changed = false;
    bool ok = true;
    bool all_at_target = true;
    bool all_at_source = true;
    bool any = false;
    const auto suffixes = suffixes_of(move);
    for (std::size_t at = 0; at < suffixes.size(); ++at) {
        const FileNames names = names_of(move, suffixes[at]);
        const auto& source = move.sources[at];
        const auto& copy = move.copies[at];
        // A copy made before its mark was recorded: only this move makes that name.
        if (!copy && !names.temporary.empty() && folders.to.valid() &&
            base::is_own_file_at(folders.to.fd(), names.temporary)) {
            ok = !base::remove_file_at(folders.to.fd(), names.temporary) && ok;
            changed = true;
        }
        if (!move.marked) {
            if (!names.temporary.empty() || move.from_dir != move.to_dir) {
                // A move without marks (an earlier version's, or cut short before its marks
                // were recorded, when no file had its new name yet): nothing else is ours to
                // touch. Only the row may follow the file.
                const bool at_from =
                    folders.from.valid() && base::is_own_file_at(folders.from.fd(), names.from);
                const bool at_to =
                    folders.to.valid() && base::name_taken_at(folders.to.fd(), names.to);
                all_at_source = all_at_source && (at_from || !at_to);
                all_at_target = all_at_target && (at_to || !at_from);
                any = any || at_from || at_to;
                continue;
            }
            // A rename in one folder as earlier versions noted it: the old name gone and the
            // new one there is taken as the rename.
            if (!recorded && folders.to.valid() && folders.from.valid() &&
                !base::name_taken_at(folders.from.fd(), names.from) &&
                base::is_own_file_at(folders.to.fd(), names.to)) {
                const auto back = base::rename_no_replace_at(folders.to.fd(), names.to,
                                                             folders.from.fd(), names.from);
                ok = back.has_value() && ok;
                changed = true;
            }
            continue;
        }
        if (!source) {
            continue;
        }
        any = true;
        if (copy) {
            if (recorded) {
                if (!carries(folders.to, names.to, copy) &&
                    carries(folders.to, names.temporary, copy)) {
                    const auto placed = base::rename_no_replace_at(folders.to.fd(), names.temporary,
                                                                   folders.to.fd(), names.to);
                    ok = placed.has_value() && ok;
                    changed = true;
                }
                if (carries(folders.to, names.to, copy)) {
                    if (carries(folders.from, names.from, source)) {
                        ok = remove_marked(folders.from, names.from, source) && ok;
                        changed = true;
                    }
                }
            } else {
                if (carries(folders.to, names.temporary, copy) ||
                    carries(folders.to, names.to, copy)) {
                    ok = remove_marked(folders.to, names.temporary, copy) && ok;
                    ok = remove_marked(folders.to, names.to, copy) && ok;
                    changed = true;
                }
            }
        } else if (!recorded && folders.from.valid() && folders.one_file_system &&
                   carries(folders.to, names.to, source) &&
                   !base::name_taken_at(folders.from.fd(), names.from)) {
            const auto back = base::rename_no_replace_at(folders.to.fd(), names.to,
                                                         folders.from.fd(), names.from);
            ok = back.has_value() && ok;
            changed = true;
        }
        const bool at_to = carries(folders.to, names.to, copy ? copy : source);
        const bool at_from = carries(folders.from, names.from, source);
        all_at_target = all_at_target && at_to;
        all_at_source = all_at_source && at_from;
    }
    if (changed) {
        if (folders.to.valid() && folders.to.sync()) {
            ok = false;
        }
        if (folders.from.valid() && !folders.one_folder && folders.from.sync()) {
            ok = false;
        }
    }
    if (!ok) {
        return Recovery::unsettled;
    }
    // The row names files that are not there while the old place holds them whole.
    if (recorded && any && !all_at_target && all_at_source) {
        return Recovery::point_back;
    }
    return Recovery::settled;
}

namespace {

// The steps of a move without a journal: prepare, place, then finish or, when an old file
// cannot be deleted before any other went, put everything back.
std::expected<void, Error> move_now(FileMove move) {
    auto folders = open_move_folders(move);
    if (!folders) {
        return std::unexpected(std::move(folders.error()));
    }
    for (int attempt = 0;; ++attempt) {
        if (auto prepared = prepare_file_move(move, *folders, std::nullopt); !prepared) {
            return prepared;
        }
        auto placed = place_moved_files(move, *folders);
        if (!placed) {
            if (placed.error().needs_copy && attempt == 0) {
                folders->one_file_system = false;
                continue;
            }
            return std::unexpected(std::move(placed.error().error));
        }
        if (auto finished = finish_file_move(move, *folders, *placed); !finished) {
            if (!finished.error().removed_any) {
                (void)undo_file_move(move, *folders, *placed);
            }
            return std::unexpected(std::move(finished.error().error));
        }
        return {};
    }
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
    return move_now(move_between(source, target, true));
}

std::expected<void, Error> move_download_files(const fs::path& source, const fs::path& target,
                                               bool completed) {
    return move_now(move_between(source, target, completed));
}

}  // namespace quillmar::engine
