#pragma once
// A download's files reached through their folder, held open by the safe walk (HeldFolder): a
// folder on the way that another user swapped for a link to a private folder, or a link saved
// under a download's file name, leads nowhere, so nothing outside the download's folder is ever
// deleted in its name.
//
// Synchronous file-system calls on the calling thread; no lock.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "base/held_folder.hpp"
#include "engine/runtime_api/error.hpp"
#include "engine/store/file_moves.hpp"
#include "engine/store/pending_deletions.hpp"

struct stat;

namespace quillmar::engine {

// The folder of a download, held: the folders on the way reached by the safe walk, and the
// last one never a link at all, so that a download folder moved away and replaced by a link
// leads nowhere.
std::expected<base::HeldFolder, std::error_code> open_download_folder(const std::string& folder);

// The identity of the regular file `name` in the folder open at `folder`; none when there is
// none: nothing there, a link, a folder.
std::optional<FileIdentity> regular_file_identity_at(int folder, const std::string& name);

// The identity of the regular file at `path` (its folder reached by the safe walk).
std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path);

// Deletes the regular file `name` in the folder open at `folder` when it is the file `expected`
// names, or, without `expected`, whatever regular file is there. Anything else stays. True when
// a file was deleted. The folder is not flushed.
bool delete_regular_file_at(int folder, const std::string& name,
                            const std::optional<FileIdentity>& expected = std::nullopt);

// delete_regular_file_at telling "nothing of ours to delete" (false: nothing there, or not the
// file expected) from a failure of the disk (the error: the look or the deletion failed).
std::expected<bool, std::error_code> try_delete_regular_file_at(
    int folder, const std::string& name,
    const std::optional<FileIdentity>& expected = std::nullopt);

// The side files of an unfinished download: its partial-data file ("<name>.qmpart"), its state
// file ("<name>.qmstate") and a state temporary ("<name>.qmstate.tmp" or one with a random part).
enum class SideFile { part, state, temporary };

// Deletes the side file `name` of the folder open at `folder` only when it is the download's:
// a regular file of this user with one link, a partial-data file only while it is the one its
// state file records, a state file only while it reads as a resume record and the partial-data
// file beside it is not another file of the person's that took that name (both then stay, and
// a resume refuses the stranger). Where others can write the folder, through
// base::delete_checked_at. As try_delete_regular_file_at otherwise.
std::expected<bool, std::error_code> try_delete_side_file_at(int folder, const std::string& name,
                                                             SideFile kind);

// The same for the file at `path`, its folder reached by the safe walk and flushed after a
// deletion.
bool delete_regular_file(const std::filesystem::path& path,
                         const std::optional<FileIdentity>& expected = std::nullopt);

// Whether only this user (and root) can change the names in the folder open at `folder`: it
// belongs to this user or to root, and neither its group nor others may write it (an access
// list that lets anyone else write shows in the group bits).
bool only_user_changes_folder(int folder);

// Whether `st`, found at a finished download's name, is the download's file. In a folder only
// the person (and root) can change (`folder`, see only_user_changes_folder), the person's own
// regular file at the name is it, whatever its inode, times or links: saved anew by an editor,
// kept with a second link, restored from a copy. Where others can write the folder (or without
// `folder`), only the file the download saved: the same file (inode) as `mark`, the person's
// own, whatever its times or length; a download finished by a version that kept no marks
// (`mark` none) has any such file with one link.
bool is_saved_file(const struct stat& st, const std::optional<FileMark>& mark, int folder = -1);

// Whether `st` is the file `mark` was taken of (the same inode), never judged by its times or
// length, which the person's own tools and some file systems change.
bool same_file_as_mark(const struct stat& st, const FileMark& mark);

// The mark of `name` in the folder open at `folder` when it is a regular file of this user with
// one link (the only kind of file a download takes as its own); none otherwise.
std::optional<FileMark> own_file_mark_at(int folder, const std::string& name);

// "the file at <path> is not the one this download saved": the one refusal of a checksum,
// rename, move or removal that meets another file at a finished download's name (another
// user's, a second link, a link or a FIFO, or one reached through a link on the way).
Error not_the_saved_file(const std::filesystem::path& path);

// Deletes `name` in the folder open at `folder` while it is the file the download saved
// (is_saved_file). True when it was deleted. The folder is not flushed.
bool delete_saved_file_at(int folder, const std::string& name, const std::optional<FileMark>& mark);
// The same, telling a failure to look or to delete (other than "not found") from nothing to
// delete: a deletion note stays for another try on a failure.
std::expected<bool, std::error_code> try_delete_saved_file_at(int folder, const std::string& name,
                                                              const std::optional<FileMark>& mark);

// Folders opened by the safe walk, each once, by the text of its path: work on many downloads
// in few folders walks each folder once. A folder that cannot be opened is remembered with its
// error.
class HeldFolders {
  public:
    // The folder, or why it cannot be held (FileErrc::unsafe_link for a link another user may
    // have put on the way).
    const std::expected<base::HeldFolder, std::error_code>& open(const std::string& folder);
    // Flushes every folder that a change was noted in (touched); the first failure, if any.
    std::error_code sync_touched();
    void touch(const std::string& folder) { touched_[folder] = true; }

  private:
    std::map<std::string, std::expected<base::HeldFolder, std::error_code>> folders_;
    std::map<std::string, bool> touched_;
};

}  // namespace quillmar::engine
