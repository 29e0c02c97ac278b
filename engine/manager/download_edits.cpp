#include "engine/manager/download_edits.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "base/held_folder.hpp"
#include "base/rename_no_replace.hpp"
#include "core/download/file_names.hpp"
#include "core/hls/hls_names.hpp"
#include "core/http/http_client.hpp"
#include "core/url/url.hpp"
#include "engine/files/file_identity.hpp"
#include "engine/files/link_rules.hpp"
#include "engine/files/move_files.hpp"
#include "engine/files/path_rules.hpp"
#include "engine/files/placement.hpp"
#include "engine/files/unicode_text.hpp"
#include "engine/manager/queue.hpp"
#include "engine/manager/removal.hpp"
#include "engine/store/download_store.hpp"
#include "engine/store/file_moves.hpp"
#include "engine/ytdlp/video_links.hpp"

namespace quillmar::engine {

namespace {

namespace fs = std::filesystem;

struct RenameFailure {
    bool clashed = false;  // a different file already has the target's name
    Error error{""};
};
using Renames = std::vector<std::pair<std::string, std::string>>;

// The file at `name` in `folder` by identity, for a file system that gives one file two
// spellings (case-insensitive ones).
bool same_file_at(int folder, const std::string& a, const std::string& b) {
    const auto first = regular_file_identity_at(folder, a);
    return first && first == regular_file_identity_at(folder, b);
}

// The marks of the download's files as they are now (none for a name nothing regular holds).
FileMarks marks_of(const base::HeldFolder& folder, const FileMove& move) {
    const std::array<std::string_view, 2> sides =
        move.whole_file ? std::array<std::string_view, 2>{"", ""}
                        : std::array<std::string_view, 2>{".qmpart", ".qmstate"};
    FileMarks marks{};
    for (std::size_t at = 0; at < (move.whole_file ? 1u : 2u); ++at) {
        const std::string name = move.from_name + std::string(sides[at]);
        struct stat st {};
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            marks[at] = mark_of(st);
        }
    }
    return marks;
}

// True when every file is back under its old name, and that is on the disk.
bool undo_renames(const base::HeldFolder& folder, const Renames& done) {
    bool undone = true;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        undone = base::rename_no_replace_at(folder.fd(), it->second, folder.fd(), it->first)
                     .has_value() &&
                 undone;
    }
    return !folder.sync() && undone;
}

// Renames the download's files that exist to the new name in its held folder: the finished file
// of a completed download, else the partial data and then the resume state. Never replaces
// another file, and takes only the file that was looked at (its identity is checked again
// under the new name). On a failure the files already renamed go back, so that partial data and
// resume state stay together under one name. The renames are flushed to the disk before this
// returns: the row that names them is written next.
std::expected<Renames, RenameFailure> rename_download_files(const base::HeldFolder& folder,
                                                            const FileMove& rename,
                                                            const std::optional<FileMark>& mark) {
    Renames wanted;
    if (rename.whole_file) {
        wanted.emplace_back(rename.from_name, rename.to_name);
    } else {
        for (const std::string_view side : {".qmpart", ".qmstate"}) {
            wanted.emplace_back(rename.from_name + std::string(side),
                                rename.to_name + std::string(side));
        }
    }
    const int fd = folder.fd();
    Renames done;
    const auto fail = [&](RenameFailure failure) -> std::unexpected<RenameFailure> {
        (void)undo_renames(folder, done);
        return std::unexpected(std::move(failure));
    };
    for (const auto& [source, target] : wanted) {
        if (!base::name_taken_at(fd, source)) {
            continue;
        }
        // One look decides and names the file: the check and the identity compared after the
        // rename are of the same file, whatever takes the name in between.
        struct stat st {};
        if (::fstatat(fd, source.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return fail(RenameFailure{.error = Error(os_error_text(base::errno_code(errno)))});
        }
        // A finished download's file is the one it saved, or the rename is refused.
        if (rename.whole_file && !is_saved_file(st, mark, fd)) {
            return fail(RenameFailure{
                .error = not_the_saved_file(join_path(rename.from_dir, rename.from_name))});
        }
        if (!S_ISREG(st.st_mode)) {
            // A link or anything else under the download's name is not its file.
            return fail(RenameFailure{.error = Error("\"" + source + "\" is not a regular file")});
        }
        if (!rename.whole_file && (st.st_nlink != 1 || !base::owned_by_user(st, fd))) {
            // Partial data or a record of another user's is theirs to name.
            return fail(RenameFailure{
                .error = Error("\"" + source + "\" is not a regular file of this user")});
        }
        const FileIdentity taken{.device = static_cast<std::uint64_t>(st.st_dev),
                                 .inode = static_cast<std::uint64_t>(st.st_ino),
                                 .size = static_cast<std::uint64_t>(st.st_size)};
        const auto same_inode = [&](const std::optional<FileIdentity>& found) {
            return found && found->device == taken.device && found->inode == taken.inode;
        };
        const bool one_file = same_file_at(fd, source, target);
        if (base::name_taken_at(fd, target) && !one_file) {
            return fail(RenameFailure{.clashed = true});
        }
        std::error_code ec;
        if (one_file) {
            // One file under two spellings.
            if (::renameat(fd, source.c_str(), fd, target.c_str()) != 0) {
                ec = base::errno_code(errno);
            }
        } else if (auto renamed = base::rename_no_replace_at(fd, source, fd, target); !renamed) {
            ec = renamed.error();
        }
        if (ec == std::errc::file_exists) {
            // Another program took the name since it was checked.
            return fail(RenameFailure{.clashed = true});
        }
        if (ec) {
            return fail(RenameFailure{.error = Error(os_error_text(ec))});
        }
        done.emplace_back(source, target);
        if (!same_inode(regular_file_identity_at(fd, target))) {
            // Swapped between the look and the rename: that file is not the download's, and
            // goes back to the name it was taken from.
            return fail(RenameFailure{.error = Error("\"" + source + "\" changed while renaming")});
        }
    }
    if (const auto flushed = folder.sync(); flushed) {
        return fail(RenameFailure{.error = Error(os_error_text(flushed))});
    }
    return done;
}

// The row's kind column, which the general row update leaves alone.
std::expected<void, Error> update_download_kind(sqlite::Connection& db, std::int64_t id,
                                                DownloadKind kind) {
    auto statement = db.prepare("UPDATE downloads SET kind = ?2 WHERE id = ?1");
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    if (auto bound = statement->bind(1, id); !bound) {
        return bound;
    }
    if (auto bound = statement->bind(2, download_kind_text(kind)); !bound) {
        return bound;
    }
    return statement->run();
}

}  // namespace

std::expected<void, Error> rename_download(Manager& manager, std::int64_t id,
                                           std::string_view name) {
    const std::string new_name = core::sanitize_file_name(trim_unicode_whitespace(name));
    // The folder is listed before the lock that decides: one that stopped answering holds up
    // this call alone. A download whose files are in use is refused before its folder is
    // looked at: that folder may be what its work waits for.
    NamesOnDisk on_disk;
    {
        std::string folder;
        {
            auto state = manager.state.lock();
            if (auto busy = state->busy_error(id, "renaming it")) {
                return std::unexpected(std::move(*busy));
            }
            if (const auto found = state->records.find(id); found != state->records.end()) {
                folder = found->second.save_dir;
            }
        }
        on_disk.look(folder);
    }
    const Error name_used("\"" + new_name + "\" is already used in this folder");
    FileMove rename;
    std::optional<FileMark> mark;  // of a finished download's file; a rename keeps it
    // 1. Decided under the lock, against the records and the listing; the files are not touched.
    {
        auto state = manager.state.lock();
        if (auto busy = state->busy_error(id, "renaming it")) {
            return std::unexpected(std::move(*busy));
        }
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        const DownloadRecord& record = found->second;
        if (record.file_name == new_name) {
            return {};
        }
        // A change of letter case only keeps the file where it is, so the name is not tested
        // against the other downloads; the file level still refuses to replace another file.
        const bool case_only = base::ascii_iequals(record.file_name, new_name);
        if (!case_only && unique_file_name(*state, id, record.save_dir, new_name, nullptr,
                                           &on_disk) != new_name) {
            return std::unexpected(name_used);
        }
        // Noted before the files change, dropped with the row's change: a crash in between
        // is undone at the next start (the row still names the old name).
        rename = FileMove{.id = id,
                          .from_dir = record.save_dir,
                          .from_name = record.file_name,
                          .to_dir = record.save_dir,
                          .to_name = new_name,
                          .whole_file = record.status == DownloadStatus::completed,
                          .token = {}};
        {
            auto db = manager.db.lock();
            if (auto noted = insert_file_move(*db, rename); !noted) {
                return std::unexpected(std::move(noted.error()).context("recording the new name"));
            }
        }
        // Until the row names the new name the files are this call's, as a move's are its
        // own: nothing starts, restarts, moves or renames the download meanwhile, a removal
        // with its files leaves the deletion to this call, and no other download takes the
        // new name.
        state->work[id].moving = true;
        state->work[id].renaming = true;
        state->names_in_work.reserve(id, rename.to_dir, rename.to_name);
        if (const auto* extra = state->find_state(id)) {
            mark = extra->finished_mark;
        }
    }

    // 2. The file work, with no lock held: a folder that stopped answering holds up this call
    // alone.
    Renames renamed;
    std::optional<base::HeldFolder> folder;
    std::optional<Error> failed;
    // A folder not made yet holds no file of the download: only the row changes.
    if (auto opened = base::HeldFolder::open(rename.from_dir); opened) {
        folder = std::move(*opened);
    } else if (rename.whole_file && (opened.error() == base::FileErrc::unsafe_link ||
                                     opened.error() == std::errc::not_a_directory)) {
        // Whatever a link on the way leads to is not where the download saved its file.
        failed = not_the_saved_file(join_path(rename.from_dir, rename.from_name));
    } else if (opened.error() != std::errc::no_such_file_or_directory) {
        failed = Error(os_error_text(opened.error())).context("opening " + rename.from_dir);
    }
    if (folder) {
        // The files are marked before any takes its new name: a crash in between is undone
        // at the next start only for the files that carry the marks.
        rename.sources = marks_of(*folder, rename);
        rename.marked = true;
        std::expected<void, Error> marked;
        {
            auto db = manager.db.lock();
            marked = mark_file_move(*db, rename);
        }
        if (!marked) {
            failed = std::move(marked.error()).context("recording the new name");
        } else if (auto done = rename_download_files(*folder, rename, mark); done) {
            renamed = std::move(*done);
        } else {
            failed = done.error().clashed ? name_used : std::move(done.error().error);
        }
    }

    // 3. The row takes the new name, dropping the journal's entry with it.
    std::expected<void, Error> result;
    bool written = false;
    bool removed = false;
    if (!failed) {
        auto state = manager.state.lock();
        if (const auto found = state->records.find(id); found == state->records.end()) {
            removed = true;
        } else {
            auto& record = found->second;
            const DownloadRecord before = record;
            record.file_name = new_name;
            record.category = category_for_file_name(new_name);
            const DownloadRecord* changed = &record;
            auto db = manager.db.lock();
            if (auto wrote = manager.write_rows(*state, *db, std::span(&changed, 1),
                                                [&] { return delete_file_move(*db, id); });
                wrote) {
                written = true;
                state->names.note(record);
                // Done in this same hold: nothing sees the download free before its row
                // names its files.
                state->work.erase(id);
                state->names_in_work.release(id);
            } else {
                // The row keeps the old name: the files go back to it, or the stored download
                // would point at files that are not there.
                record = before;
                result = std::unexpected(std::move(wrote.error()));
            }
        }
    }
    // Where the files are now, when they could not go back to the old name.
    bool files_renamed = false;
    if (!written) {
        // A failure undid its renames already; a refused row or a removal meanwhile undoes
        // them here, still without the lock.
        bool settled = true;
        if (!failed) {
            settled = !folder || undo_renames(*folder, renamed);
            files_renamed = !settled;
        }
        if (failed) {
            result = std::unexpected(std::move(*failed));
        } else if (removed) {
            result = std::unexpected(Error(
                settled ? "the download was removed while it was renamed; its files keep the "
                          "name " +
                              rename.from_name
                        : "the download was removed while it was renamed, and giving its files "
                          "their old name back failed; they are named " +
                              new_name));
        }
        // A refused row may have landed all the same: the entry stays unless the files are
        // back, and the next start settles it by what the row says.
        if (settled) {
            auto db = manager.db.lock();
            (void)delete_file_move(*db, id);
        }
        FileDeletion deletion;
        std::vector<std::int64_t> deleted;
        {
            auto state = manager.state.lock();
            auto work = state->work.extract(id);
            state->names_in_work.release(id);
            if (!work.empty() && work.mapped().pending_removal) {
                // Removed with its files meanwhile: they go from where they are now.
                auto& gone = *work.mapped().pending_removal;
                if (files_renamed) {
                    gone.file_name = new_name;
                }
                // A rename keeps the file's mark; a file that was not the saved one stays.
                FinishedFiles saved;
                saved.emplace(id, SavedFile{.mark = work.mapped().removed_mark});
                deletion = plan_deletion(*state, std::span(&gone, 1), &saved);
                deleted.push_back(id);
                if (!files_renamed) {
                    result = {};  // removed with its files, as asked
                }
            }
        }
        if (!deleted.empty()) {
            carry_out_deletion(manager, deletion, deleted);
        }
    }
    pump_queue(manager);
    manager.notify_downloads_changed();
    return result;
}

std::expected<void, Error> set_download_url(Manager& manager, std::int64_t id,
                                            std::string_view url) {
    auto link = parse_http_url(url);
    if (!link) {
        return std::unexpected(std::move(link.error()));
    }
    bool written_and_changed = false;
    std::expected<void, Error> outcome;
    {
        auto state = manager.state.lock();
        // One told to stop keeps its old address to its end; the record's is for the next run.
        if (state->is_running(id) && !state->is_stopping(id)) {
            return std::unexpected(Error("pause the download before changing its address"));
        }
        const auto found = state->records.find(id);
        if (found == state->records.end()) {
            return std::unexpected(no_download(id));
        }
        auto& record = found->second;
        if (record.status == DownloadStatus::completed) {
            return std::unexpected(Error("the download has already finished"));
        }
        // Stored headers (cookies above all) go only to the origin they came from: another
        // scheme or port is another origin, even on the same host.
        const bool same_origin = core::url_origin(record.url) == core::url_origin(*link);
        const DownloadRecord before = record;
        record.url = *link;
        if (ytdlp::video_site_of(*link)) {
            record.kind = DownloadKind::ytdlp;
        } else if (core::hls::is_hls_link(*link, std::nullopt)) {
            record.kind = DownloadKind::hls;
        }
        record.error.reset();
        if (record.status == DownloadStatus::failed) {
            record.status = DownloadStatus::paused;
        }
        auto* extra = state->find_state(id);
        const bool withheld_before = extra != nullptr && extra->headers_withheld;
        auto db = manager.db.lock();
        // The row and its kind change together or not at all: a row with the new link and the
        // old kind would start the wrong runner.
        const DownloadRecord* changed = &record;
        auto written = manager.write_rows(*state, *db, std::span(&changed, 1), [&] {
            return update_download_kind(*db, id, record.kind);
        });
        if (!written) {
            record = before;  // memory stays what the row holds
            if (extra != nullptr) {
                extra->headers_withheld = withheld_before;
            }
            return written;
        }
        written_and_changed = true;
        if (!same_origin) {
            const bool had_headers = extra != nullptr && extra->headers.has_value();
            if (extra != nullptr) {
                extra->headers_withheld = false;
                extra->headers.reset();
            }
            if (had_headers) {
                if (auto cleared = update_download_headers(*db, id, {}, manager.protection);
                    !cleared) {
                    outcome = std::unexpected(std::move(cleared.error()));
                }
            }
        }
        state->clear_retry(id, true);
    }
    if (written_and_changed) {
        manager.notify_downloads_changed();
    }
    return outcome;
}

}  // namespace quillmar::engine
