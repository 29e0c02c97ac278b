#pragma once
// Where a download's file goes and which files belong to it: free names in a folder, and the
// removal of a download's partial and finished files.
//
// path_taken_by_other_download and unique_file_name read the manager's records and are called
// with its state mutex held; so is plan_file_deletion. The deletions take no lock and work
// synchronously on the calling thread (callers on the engine runtime hand them to the blocking
// pool).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/files/file_identity.hpp"
#include "engine/store/file_moves.hpp"
#include "engine/store/pending_deletions.hpp"
#include "engine/store/records.hpp"
#include "engine/store/settings.hpp"

namespace quillmar::engine {

// The start of the name of the private folder a video download's tool writes in.
inline constexpr std::string_view kVideoWorkPrefix = ".qmvideo-";

// The folder for a new download of `category`: the setting `download_dir`, joined with the
// category's folder name ("Video", "Music", ...) when `sort_by_category` is on. Nothing is
// created.
std::string category_save_dir(const Settings& settings, Category category);

using DownloadRecords = std::map<std::int64_t, DownloadRecord>;

// True when `candidate` cannot be used in `folder` for download `id`: an unfinished other
// download there already has that name (compared without regard to case), or something exists
// at the path. The download's own current name (`own_name`, compared exactly) stays usable
// while its ".qmstate" lies beside the file, because that file is its own partial download.
bool path_taken_by_other_download(const DownloadRecords& records, std::int64_t id,
                                  std::string_view folder,
                                  const std::optional<std::string>& own_name,
                                  std::string_view candidate);

// `wanted` when it is free in `folder` for download `id`, else the first free
// "stem (n).ext" for n = 1, 2, ... The own name is that of the record with `id`, if any.
// Walks every record for each name it tries; FileNameIndex below does the same in constant time.
std::string unique_file_name(const DownloadRecords& records, std::int64_t id,
                             std::string_view folder, std::string_view wanted);

// The names that unfinished downloads hold, by folder, so that a name is tested without walking
// every download. Its entries are hints: each is checked against the records when it is looked
// up, and dropped when its download has gone, has finished, or holds another name or folder by
// then. Removals and completions therefore need no call; whoever gives an unfinished download
// a name or a folder (an add, a rename, a move, the restart of a finished one, a name a run
// chose) notes the record. Built from the records on first use. Used under the state mutex.
class FileNameIndex {
  public:
    // The record now holds its name in its folder (nothing for a completed one).
    void note(const DownloadRecord& record);
    // Download `id` takes `name` in `folder` (a name chosen for it, before its record shows it).
    void note(std::int64_t id, std::string_view folder, std::string_view name);
    // Forgets everything; the next use builds the index again from the records.
    void clear();
    // True when an unfinished download other than `id` holds `candidate` (without regard to
    // case) in the folder whose text is `folder` and whose normalized form is `folder_key`.
    bool held_by_other(const DownloadRecords& records, std::int64_t id, std::string_view folder,
                       const std::string& folder_key, std::string_view candidate);
    // The unfinished downloads that hold `candidate` (without regard to case) in that folder.
    std::vector<std::int64_t> holders(const DownloadRecords& records, std::string_view folder,
                                      const std::string& folder_key, std::string_view candidate);
    // Every unfinished download in that folder.
    std::vector<std::int64_t> unfinished_in(const DownloadRecords& records, std::string_view folder,
                                            const std::string& folder_key);

  private:
    // Download `holder` is unfinished and holds a name of hash `hash` in the folder.
    static bool holds(const DownloadRecords& records, std::int64_t holder, std::string_view folder,
                      const std::string& folder_key, std::size_t hash);
    void build(const DownloadRecords& records);
    void add(const std::string& folder_key, std::string_view name, std::int64_t id);

    bool built_ = false;
    // Normalized folder, then the hash of the lower-case name, to the ids that may hold it. A
    // hash that two names share only costs one more check against the records.
    std::unordered_map<std::string, std::unordered_map<std::size_t, std::vector<std::int64_t>>>
        folders_;
};

// Where the search for a free name stopped, per wanted name and folder, over a run of names
// chosen for new downloads under one hold of the state mutex. While it is held nothing the
// search passed can become free again (downloads only enter), so the next link of that name
// goes on from the last number given instead of trying every number before it: a batch of
// links that all end in "report.pdf" costs one test per link, not one per link before it.
// Lives for that one hold only; a name chosen through it must enter before the next is chosen.
class NameSearches {
  public:
    // The first number still to try for `wanted` in `folder`: 0 means the name itself.
    std::uint32_t& next(std::string_view folder, std::string_view wanted);

  private:
    std::unordered_map<std::string, std::uint32_t> next_;
};

// What folders held when they were listed. A folder is looked at before the state mutex is
// taken, so that one on a disk that stopped answering holds up the caller alone; the names are
// then chosen against the listing under the mutex. A name something takes in between is met by
// the no-replace placement of the finished file, which never overwrites.
// Blocking: look() lists the folder (metadata calls); taken() does not touch the disk.
class NamesOnDisk {
  public:
    // Lists `folder` unless it was listed already, through the walk the download's files go
    // through. A folder that is missing, cannot be listed or is reached through a link another
    // user may have put on the way holds nothing.
    void look(std::string_view folder);
    // True when `candidate` was there in `folder` (looked at before), except that the
    // download's own name (`own_name`) stays usable while its resume state lay beside it.
    bool taken(std::string_view folder, const std::optional<std::string>& own_name,
               std::string_view candidate) const;

  private:
    std::unordered_map<std::string, std::unordered_set<std::string>> folders_;
};

// unique_file_name with the same answers, testing names through `names`. With `searches`, for a
// new download (no record with `id`), the search starts where the last one of the same wanted
// name in the same folder stopped. A name `held_back` answers true for is taken too. With
// `on_disk`, the disk is not touched: the names there are those its listing found.
std::string unique_file_name(const DownloadRecords& records, FileNameIndex& names, std::int64_t id,
                             std::string_view folder, std::string_view wanted,
                             NameSearches* searches = nullptr,
                             const std::function<bool(std::string_view)>& held_back = {},
                             const NamesOnDisk* on_disk = nullptr);

// What deleting removed downloads' files takes away, decided against the downloads that stay
// (under the state mutex, while their records say what they hold) and carried out later by
// delete_planned_files, which needs no lock. Planning never looks at the disk.
//
// A name that another download holds keeps its files: its finished file when any other
// download has that name in that folder (compared as the name rules compare), its ".qmpart"
// and ".qmstate" when an unfinished one has. A download that finished holds no partial files.
// A video download's tool works in a private folder of its own: beside the placed file nothing
// in the download's folder is its, so only that file and the private folder go.
struct FileDeletion {
    // A folder whose listing finds the private work folders of video downloads that go, and the
    // cut-short resume-state temporaries of other downloads that go.
    struct LeftoverFolder {
        std::string path;
        std::unordered_set<std::string> prefixes;       // "<stem>." of the video downloads that go
        std::unordered_set<std::string> kept_prefixes;  // "<stem>." of other unfinished ones
        // "<name>.qmstate" of the downloads that go, whose cut-short temporaries go too
        std::unordered_set<std::string> state_files;
    };
    // A file to delete: a partial file goes when it is a regular file; a finished file only
    // while it is the file the download saved (is_saved_file with `mark`), or, for a deletion
    // noted by an earlier version, while it has the `identity` noted then.
    struct File {
        std::filesystem::path path;
        std::optional<FileIdentity> identity;
        bool finished = false;
        std::optional<FileMark> mark;
        // A side file goes only as try_delete_side_file_at lets it.
        std::optional<SideFile> side;
    };
    // The removed downloads whose files it deletes (their folder and name): whoever keeps new
    // downloads off those names until the files are gone needs them.
    std::vector<DownloadRecord> owners;
    std::vector<File> files;
    std::vector<LeftoverFolder> leftover_folders;
};

// What a removed download's finished file must be to go: the mark recorded when it was saved
// (none for a download finished by a version that kept no marks), or, from a deletion noted by
// such a version, the identity noted then.
struct SavedFile {
    std::optional<FileMark> mark;
    std::optional<FileIdentity> identity;
};
using FinishedFiles = std::map<std::int64_t, SavedFile>;

// The deletion of the removed downloads' partial files (".qmpart", ".qmstate" and a cut-short
// ".qmstate.tmp" for kinds file and hls; the private work folder for kind ytdlp) and, with
// `finished_files`, of the finished files of the completed ones. `records` are the downloads
// that stay (a removed id found there is skipped). Each folder is listed once and `records`
// walked once, however many go; those that go together protect nothing of each other. A
// finished file goes only as the entry `noted` holds for its id says (none there: it stays).
// With `names` (the index of `records`), the names of unfinished downloads are looked up there
// rather than by a walk over every download, unless a completed download's file is to go.
FileDeletion plan_file_deletion(std::span<const DownloadRecord> removed,
                                const DownloadRecords& records, bool finished_files,
                                const FinishedFiles* noted = nullptr,
                                FileNameIndex* names = nullptr);

// Deletes what the plan names, each folder held once (open_download_folder) and each file
// deleted through it, then flushes the folders it deleted in. A missing file, a folder or a
// link in a file's place (left alone), a folder that is gone: nothing to delete. True when every
// deletion is on the disk; false when a folder could not be reached for another reason (a link
// on the way included), a file could not be looked at or deleted, or a flush failed, so that
// the note of what is to go stays for another try.
bool delete_planned_files(const FileDeletion& plan);

// Both at once on the calling thread, for a download whose partial files go (a restart) or
// downloads removed with their files that have no marks recorded (is_saved_file without one).
void remove_partial_files(const DownloadRecord& record, const DownloadRecords& records);
void delete_download_files(const DownloadRecord& record, const DownloadRecords& records);
void delete_downloads_files(std::span<const DownloadRecord> removed,
                            const DownloadRecords& records);

}  // namespace quillmar::engine
