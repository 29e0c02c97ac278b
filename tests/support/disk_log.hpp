#pragma once
// What a power cut leaves of some folders. A process runs with disk_log_shim.c loaded, which
// logs every change it (and every program it starts) makes beneath the folders, and every
// flush; the folders are then rebuilt as a cut at a chosen point of that log leaves them.
//
// Two models of a cut:
// - rebuild_after_cut: one flat folder; what was flushed, plus an in-order prefix of the rest.
// - strict_cut: POSIX at its strictest, over whole trees. Only what a flush that returned
//   covers survives: a file's data and length only by the file's own fsync or fdatasync, a
//   folder entry (a file or folder made, renamed, linked, unlinked, removed) only by an fsync of
//   that folder. A rename between two folders lands whole once both folders were flushed after
//   it, and not at all before.
//
//     auto before = snapshot_tree({data, downloads});   // after sync(): all on the disk
//     run_logged({child, ...}, {data, downloads}, log);
//     auto ops = read_disk_log(log);
//     for (std::size_t cut = 0; cut <= ops.size(); ++cut) check(strict_cut(before, ops, cut));
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillmar::test {

// One logged call.
struct DiskOp {
    char kind = 0;                  // C created, W written, T length set, S file flushed, D folder
                                    // flushed, R renamed, L linked, U unlinked, M folder made,
                                    // X folder removed
    std::string file;               // C, W, T, S, R, L: the file, "<device>:<inode>"
    std::uint64_t offset = 0;       // W: where; T: the length
    std::string data;               // W: the bytes
    std::filesystem::path path;     // C, U, M, X: the path; D: the folder; R, L: the old path
    std::filesystem::path to_path;  // R, L: the new path
    std::string name;               // the last part of `path`
    std::string to;                 // the last part of `to_path`
    std::uint64_t at = 0;           // where the record begins in the log
    std::uint64_t covers = 0;       // S, D: the records that begin before this byte are flushed
};

// Runs `args` (the program first) with the logging library loaded for `folders` (real paths,
// and everything beneath them), the log going to `log`. Gives the wait status.
int run_logged(const std::vector<std::string>& args,
               const std::vector<std::filesystem::path>& folders, const std::filesystem::path& log);
inline int run_logged(const std::vector<std::string>& args, const std::filesystem::path& folder,
                      const std::filesystem::path& log) {
    return run_logged(args, std::vector<std::filesystem::path>{folder}, log);
}

// Runs `args` (the program first) with every flush of `folders` failing with EIO (a real path
// each; one ending in '*' stands for every folder whose path begins with the rest), everything
// else as usual. Gives the wait status.
int run_with_folder_flush_failing(const std::vector<std::string>& args,
                                  const std::vector<std::filesystem::path>& folders);
// The same with every deletion of a file in `folders` failing with EIO instead.
int run_with_unlink_failing(const std::vector<std::string>& args,
                            const std::vector<std::filesystem::path>& folders);

std::vector<DiskOp> read_disk_log(const std::filesystem::path& log);

// Writes into `into` the folder as a power cut after the first `cut` calls of `ops` leaves it:
// the changes of the first `kept` calls, and of the later ones those that a flush covers (a
// file's data and length by its own flush, names by the folder's).
void rebuild_after_cut(const std::vector<DiskOp>& ops, std::size_t cut, std::size_t kept,
                       const std::filesystem::path& into);

// Folders and files beneath some folders, by full path.
struct DiskTree {
    struct File {
        std::string id;  // "<device>:<inode>" in the logged run
        std::string bytes;
    };
    std::vector<std::filesystem::path> roots;
    std::set<std::filesystem::path> folders;  // the roots too
    std::map<std::filesystem::path, File> files;

    const File* find(const std::filesystem::path& path) const {
        const auto it = files.find(path);
        return it == files.end() ? nullptr : &it->second;
    }
    // The paths of files with this id.
    std::vector<std::filesystem::path> names_of(const std::string& id) const;
};

// The trees under `roots` as they are now (regular files and folders; links are left out).
DiskTree snapshot_tree(const std::vector<std::filesystem::path>& roots);

// The trees as a power cut after the first `cut` calls of `ops` leaves them, from `before`
// (the trees, all of it on the disk, when the logged run began), in the strict model above.
DiskTree strict_cut(const DiskTree& before, const std::vector<DiskOp>& ops, std::size_t cut);

// Replaces what the roots of `tree` hold with the tree. The roots stay.
void write_tree(const DiskTree& tree);

}  // namespace quillmar::test
